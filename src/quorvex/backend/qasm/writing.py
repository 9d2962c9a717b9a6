"""What the OpenQASM 3.0 and 2.0 writers share.

Both write a sequence's gates flattened (composite gates expanded), with a
float in the form both versions read, on one quantum register and one
classical register; the names of the gates and the form of the program
around them differ only where the versions do.
"""
import re

from ..gate.blocks import _flat_gates


def _real(value):
    """A float literal that both OpenQASM versions accept (always with a decimal point)."""
    text = repr(float(value))
    mantissa, sep, exponent = text.partition("e")
    if "." not in mantissa:
        mantissa += ".0"
    return mantissa + sep + exponent


# What each version takes as a register's name.
_REGISTER_NAME = {"3.0": re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z"), "2.0": re.compile(r"[a-z][A-Za-z0-9_]*\Z")}


def _check_register_name(name, what, version, language):
    """Refuse a register name that ``version`` cannot declare; ``language`` names it in the message."""
    if not _REGISTER_NAME[version].match(name):
        raise ValueError("Invalid " + language + " " + what + " name: " + repr(name) + ".")


# The barrier and the vendor's barrier: both do nothing, under any controls.
_BARRIER_IDS = frozenset({"barrier", "b"})


def _barrier_qubits(gate):
    """The qubits a barrier is written on: its controls and targets (a barrier
    does nothing under controls as well, so they are only more qubits it
    orders), or none for a barrier on every qubit."""
    return tuple(gate.control) + tuple(gate.target) if gate.target else ()


def _qubit(register, index):
    return register + "[" + str(index) + "]"


def _barrier_line(gate, qreg):
    return "barrier " + (", ".join(_qubit(qreg, t) for t in _barrier_qubits(gate)) or qreg) + ";"


def _sequence_layout(sequence):
    """Return (num_qubits, flattened gates, number of classical bits), checking qubit indices."""
    num_qubits = int(sequence._num_qubits)
    gates = list(_flat_gates(sequence.data(), "Writing the sequence as OpenQASM"))
    num_bits = 0
    for gate in gates:
        for q in tuple(gate.target) + tuple(gate.control):
            if q < 0 or q >= num_qubits:
                raise ValueError("Gate " + gate.id + " addresses qubit " + str(q)
                                 + " outside a sequence of " + str(num_qubits) + " qubits.")
        if gate.id == "measure":
            if gate.control:
                raise ValueError("A controlled measurement cannot be written in OpenQASM.")
            bits = gate.classical_target
            if bits is None or len(bits) != len(gate.target):
                raise ValueError("Measurement targets and classical targets must match.")
            for bit in bits:
                if bit < 0:
                    raise ValueError("Classical bit indices must be non-negative.")
                num_bits = max(num_bits, bit + 1)
    return num_qubits, gates, num_bits


# The ids written as their uncontrolled base gate, under controls.
_BASE_ID = {
    "cx": "x", "cnot": "x", "mcx": "x", "cy": "y", "mcy": "y", "cz": "z", "mcz": "z",
    "ch": "h", "mch": "h", "cs": "s", "mcs": "s", "ct": "t", "mct": "t",
    "cp": "p", "mcp": "p", "crx": "rx", "mcrx": "rx", "cry": "ry", "mcry": "ry",
    "crz": "rz", "mcrz": "rz", "gphase": "gp", "global_phase": "gp",
}
# The names both versions give a base id; each version adds or changes a few.
_NAMES = {
    "i": "id", "x": "x", "y": "y", "z": "z", "h": "h", "s": "s", "s_dag": "sdg",
    "t": "t", "t_dag": "tdg", "sqrtx": "sx", "rx": "rx", "ry": "ry", "rz": "rz", "swap": "swap",
    "sqrty": "sqrty", "sqrty_dag": "sqrty_dag", "x2p": "x2p", "x2m": "x2m",
    "y2p": "y2p", "y2m": "y2m", "rzz": "rzz", "gp": "gp",
}
# Definitions of the vendor's half rotations, alike in both versions.
_HALF_ROTATIONS = {
    "x2p": "gate x2p a { rx(pi/2) a; }",
    "x2m": "gate x2m a { rx(-pi/2) a; }",
    "y2p": "gate y2p a { ry(pi/2) a; }",
    "y2m": "gate y2m a { ry(-pi/2) a; }",
}


def _base_id(gate, names, matrix_language, language):
    """The base id under which a writer with ``names`` writes ``gate``,
    refusing a gate that it cannot name (the languages name the version in
    the messages)."""
    if gate.has_stored_matrix:
        raise ValueError("Gate " + gate.id + " with a stored matrix cannot be written in " + matrix_language + ".")
    base = _BASE_ID.get(gate.id, gate.id)
    if base not in names:
        raise ValueError("Gate " + gate.id + " has no " + language + " form.")
    return base


def _call_line(name, values, qubits, qreg):
    """A gate call: its name, its angles if any, its qubits."""
    if values:
        name += "(" + ", ".join(_real(v) for v in values) + ")"
    return name + " " + ", ".join(_qubit(qreg, i) for i in qubits) + ";"


def _program(version, library, definitions, declarations, body):
    """A program's text: its header, the definitions its gates use, the
    declarations of the registers that hold anything (a (line, size) pair
    each), and its body."""
    lines = ["OPENQASM " + version + ";", 'include "' + library + '";']
    lines.extend(definitions)
    lines.extend(line for line, size in declarations if size > 0)
    lines.extend(body)
    return "\n".join(lines) + "\n"
