"""Circuits and registers: the minimal platform layer.

`Circuit` is the circuit class the rest of the package builds, maps, executes
and compiles; `Register` names a run of consecutive qubits of one circuit.
Qubit q is bit q of an amplitude index throughout.
"""
from .register import Register
from .circuit import Circuit, CircuitResult, CompiledCircuit
# The engine is loaded now, not at the first execute: a QUORVEX_SIMD or
# QUORVEX_WALK it refuses fails this import with its message.
from ..backend import pelmor as _pelmor

del _pelmor

__all__ = ["Circuit", "Register", "CircuitResult", "CompiledCircuit"]
