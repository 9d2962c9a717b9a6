"""Limits on what reading an OpenQASM program may cost, checked before any gate is made."""

# Bytes that each gate of an imported program takes while it is read, its
# operation and its gate record together, with a margin over what they
# take, so that a program that cannot fit is refused before it is read.
_BYTES_PER_IMPORTED_GATE = 512
# Bytes that each qubit of a barrier or a measurement adds to its operation
# and its gate record, with the same margin: a register's qubits are listed.
_BYTES_PER_OPERAND = 192

# How many terms of angle expressions (numbers, names, operators, functions)
# the calls of a program's definitions may evaluate, every angle counted at
# every call, so that a program's reading time is known before any gate is
# made: a chain of definitions that computes its angle anew at each level
# evaluates calls x depth terms from a text of calls + depth lines. What a
# program writes out it may evaluate, and what the gates it makes ask for:
# a term takes a character of the text at least, so one a character admits
# any program whose definitions are each called about once; sixteen a gate
# made admit the angles a gate computes through an ordinary nesting of
# definitions, at a small part of what reading and making the gate costs.
# The floor admits short programs their chains (a chain 1000 deep computing
# t/2 at every level, called 100 times); floor and length together keep the
# time of a program that computes the most it may in line with the time of
# an ordinary program of its length (docs/performance.md).
_TERMS_FLOOR = 300_000
_TERMS_PER_BYTE = 1
_TERMS_PER_GATE = 16

# Calls of a definition with the same angles make the same gates: the first
# call of each binding (the definition and its angles' exact bits) is placed
# and kept, its terms counted once, and the later calls take its gates, moved
# onto their qubits. What is kept is bounded by the gates it holds, over the
# whole program; a binding past the bound is placed, and counted, at each call.
_KEPT_GATES = 1 << 16


def _terms_allowed(size, gates):
    """How many terms of angle expressions a program of ``size`` characters
    that makes ``gates`` gates may have its definitions' calls evaluate."""
    return _TERMS_FLOOR + _TERMS_PER_BYTE * size + _TERMS_PER_GATE * gates
