"""OpenQASM 2.0 export of gate sequences: the minimal platform layer.

Gates are written with the names of ``qelib1.inc``; the vendor half
rotations and the square root of Y get gate definitions of their own.
OpenQASM 2.0 has no global phase, so those definitions drop it and a
global-phase gate is written as an empty gate (or, under one control, as
the phase it puts on that control). Open controls are written by flipping
the control qubit around the gate. A barrier under controls, and the vendor
barrier ``b``, are written as a barrier on all the qubits they name. A gate that qelib1.inc cannot express
with its controls is refused with ValueError rather than written wrongly.
Import of OpenQASM 2.0 text is ``gate_sequence_from_qasm`` in ``qasm``.
"""
import math

from ..gate.matrix import _current_values
from .writing import (
    _BARRIER_IDS,
    _HALF_ROTATIONS,
    _NAMES,
    _barrier_line,
    _base_id,
    _call_line,
    _check_register_name,
    _program,
    _qubit,
    _sequence_layout,
)

_QASM2_NAMES = {**_NAMES, "sqrtx_dag": "sxdg", "p": "u1", "u": "u3"}
# (base id, number of controls) -> (name, extra leading parameters)
_CONTROLLED = {
    ("x", 1): ("cx", ()), ("x", 2): ("ccx", ()), ("x", 3): ("c3x", ()), ("x", 4): ("c4x", ()),
    ("y", 1): ("cy", ()), ("z", 1): ("cz", ()), ("h", 1): ("ch", ()),
    ("p", 1): ("cu1", ()), ("rx", 1): ("crx", ()), ("ry", 1): ("cry", ()), ("rz", 1): ("crz", ()),
    ("u", 1): ("cu3", ()), ("swap", 1): ("cswap", ()), ("sqrtx", 1): ("csx", ()),
    ("s", 1): ("cu1", (math.pi / 2,)), ("s_dag", 1): ("cu1", (-math.pi / 2,)),
    ("t", 1): ("cu1", (math.pi / 4,)), ("t_dag", 1): ("cu1", (-math.pi / 4,)),
}
_DEFINITIONS = {
    **_HALF_ROTATIONS,
    "sqrty": "gate sqrty a { ry(pi/2) a; }",
    "sqrty_dag": "gate sqrty_dag a { ry(-pi/2) a; }",
    "gp": "gate gp(theta) a { }",
}


def _gate_lines(gate, qreg, creg, used):
    gate_id = gate.id
    if gate_id == "measure":
        return ["measure " + _qubit(qreg, t) + " -> " + _qubit(creg, b) + ";"
                for t, b in zip(gate.target, gate.classical_target)]
    if gate_id in _BARRIER_IDS:
        return [_barrier_line(gate, qreg)]
    base = _base_id(gate, _QASM2_NAMES, "OpenQASM 2.0", "OpenQASM 2.0")
    params = _current_values(tuple(gate.parameter or ()))  # a tensor angle is written as its value
    controls = tuple(gate.control)
    states = tuple(gate.control_state)
    targets = tuple(gate.target)

    if base == "gp":
        if not controls:
            used.add("gp")
            return [_call_line("gp", (params[0],), (targets[0] if targets else 0,), qreg)]
        if len(controls) != 1:
            raise ValueError("A global phase under several controls has no OpenQASM 2.0 form.")
        # e^{i theta} on the controlled subspace is a phase gate on the control.
        name, targets, controls, extra = "u1", controls, (), ()
    elif controls:
        key = (base, len(controls))
        if key not in _CONTROLLED:
            raise ValueError("Gate " + gate_id + " with " + str(len(controls))
                             + " controls has no OpenQASM 2.0 form.")
        name, extra = _CONTROLLED[key]
    else:
        name, extra = _QASM2_NAMES[base], ()
        if base in _DEFINITIONS:
            used.add(base)

    line = _call_line(name, extra + params, controls + targets, qreg)
    # Open controls: flip the control qubit before and after.
    flips = ["x " + _qubit(qreg, c) + ";" for c, s in zip(gate.control, states) if s != 1]
    return flips + [line] + flips


def gate_sequence_to_qasm2(sequence, qreg_name="q", creg_name="c"):
    """Write ``sequence`` as a complete OpenQASM 2.0 program."""
    for name, what in ((qreg_name, "register"), (creg_name, "classical register")):
        _check_register_name(name, what, "2.0", "OpenQASM 2.0")
    if qreg_name == creg_name:
        raise ValueError("The quantum and classical registers need different names.")
    num_qubits, gates, num_bits = _sequence_layout(sequence)
    used = set()
    body = []
    for gate in gates:
        body.extend(_gate_lines(gate, qreg_name, creg_name, used))
    return _program("2.0", "qelib1.inc", (_DEFINITIONS[name] for name in sorted(used)),
                    (("qreg " + qreg_name + "[" + str(num_qubits) + "];", num_qubits),
                     ("creg " + creg_name + "[" + str(num_bits) + "];", num_bits)), body)
