"""OpenQASM 3.0 export and OpenQASM 2.0/3.0 import of gate sequences: the minimal platform layer.

The converters reach a sequence only through the gate-sequence interface
(``_num_qubits``, ``data()``, ``get_name()``), so list-backed and packed
sequences convert alike. Composite gates are expanded before writing.
Export covers the standard gates, controls (through ``ctrl``/``negctrl``
modifiers), measurements and barriers; a barrier under controls, and the
vendor barrier ``b``, are written as a barrier on all the qubits they name
(a barrier does nothing, controlled or not); a gate that OpenQASM cannot name
(a stored matrix, a custom id) is refused with ValueError rather than
written wrongly. Import reads the declarations, gate calls with modifiers,
user gate definitions, measurements and barriers of either version, and
refuses classical control flow and other statements it does not model.
A program is read whole, and the gates it makes counted, before any of
them is made: one that cannot fit in memory is refused at once. The text is
read by tokens, in time linear in its length whatever it holds; a gate
definition is expanded once, at its first call, and every call of it is
placed from that expansion, so that a chain of definitions costs its length
once and a call the gates it makes. An angle that a definition computes
from its parameters is compiled once and evaluated at each call; the terms
so evaluated are counted with the gates, and a program whose definitions
would compute more than its length and its gates allow is refused before
any gate is made. Calls of a definition with the same angles (bit for bit)
compute them once: the later calls take the first one's gates, and cost no
terms.
A measurement of several qubits is written, and read back, as one
measurement per qubit; global phases are read back with the id ``gp``.
"""

from ..gate.matrix import _current_values
from .reader import gate_sequence_from_qasm  # noqa: F401 (callers import the reader from here)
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
    _real,
    _sequence_layout,
)

# OpenQASM 3.0 names (stdgates.inc and builtins) of the ids, before controls.
_QASM3_NAMES = {**_NAMES, "sqrtx_dag": "inv @ sx", "p": "p", "u": "U"}
# Single positive control spelled with the standard library's controlled gate.
_QASM3_CONTROLLED = {"x": "cx", "y": "cy", "z": "cz", "h": "ch", "p": "cp",
                     "rx": "crx", "ry": "cry", "rz": "crz", "swap": "cswap"}
_QASM3_DEFINITIONS = {
    **_HALF_ROTATIONS,
    "sqrty": "gate sqrty a { gphase(pi/4); ry(pi/2) a; }",
    "sqrty_dag": "gate sqrty_dag a { gphase(-pi/4); ry(-pi/2) a; }",
    "rzz": "gate rzz(theta) a, b { cx a, b; rz(theta) b; cx a, b; }",
    "gp": "gate gp(theta) a { gphase(theta); }",
}


def _modifiers(states):
    """ctrl/negctrl modifiers for the control states, runs of equal states grouped."""
    parts = []
    i = 0
    while i < len(states):
        j = i
        while j < len(states) and (states[j] == 1) == (states[i] == 1):
            j += 1
        word = "ctrl" if states[i] == 1 else "negctrl"
        parts.append(word + ("(" + str(j - i) + ")" if j - i > 1 else "") + " @ ")
        i = j
    return "".join(parts)


def _qasm3_gate_line(gate, qreg, creg, used):
    gate_id = gate.id
    if gate_id == "measure":
        return "\n".join(_qubit(creg, b) + " = measure " + _qubit(qreg, t) + ";"
                         for t, b in zip(gate.target, gate.classical_target))
    if gate_id in _BARRIER_IDS:
        return _barrier_line(gate, qreg)
    base = _base_id(gate, _QASM3_NAMES, "OpenQASM", "OpenQASM 3.0")
    params = _current_values(tuple(gate.parameter or ()))  # a tensor angle is written as its value
    controls = tuple(gate.control)
    states = tuple(gate.control_state)
    if base == "gp" and not gate.target:
        text = _modifiers(states) + "gphase(" + _real(params[0]) + ")"
        return text + (" " + ", ".join(_qubit(qreg, c) for c in controls) if controls else "") + ";"
    targets = tuple(gate.target)
    if base == "gp":
        # The phase does not depend on the qubit it is written on.
        targets = targets[:1]
    if len(controls) == 1 and states == (1,) and base in _QASM3_CONTROLLED:
        name = _QASM3_CONTROLLED[base]
        prefix = ""
    else:
        name = _QASM3_NAMES[base]
        prefix = _modifiers(states)
    if base in _QASM3_DEFINITIONS:
        used.add(base)
    return _call_line(prefix + name, params, controls + targets, qreg)


def gate_sequence_to_qasm(sequence, qreg_name="q"):
    """Write ``sequence`` as a complete OpenQASM 3.0 program."""
    _check_register_name(qreg_name, "register", "3.0", "OpenQASM")
    num_qubits, gates, num_bits = _sequence_layout(sequence)
    creg = "c" if qreg_name != "c" else "c_bits"
    used = set()
    body = [_qasm3_gate_line(gate, qreg_name, creg, used) for gate in gates]
    return _program("3.0", "stdgates.inc", (_QASM3_DEFINITIONS[name] for name in sorted(used)),
                    (("qubit[" + str(num_qubits) + "] " + qreg_name + ";", num_qubits),
                     ("bit[" + str(num_bits) + "] " + creg + ";", num_bits)), body)
