"""Circuits and registers: the minimal platform layer.

`Circuit` is the circuit class the rest of the package builds, maps, executes
and compiles; `Register` names a run of consecutive qubits of one circuit.
Qubit q is bit q of an amplitude index throughout.
"""
from .circuit import Circuit, CircuitResult, CompiledCircuit
from .register import Register

# The engine is loaded now, not at the first execute: a QUORVEX_SIMD or
# QUORVEX_WALK it refuses fails this import with its message. After the
# circuit layer: from an unbuilt source tree, the refusal then names the
# first compiled module of that layer.
# isort: split
from ..backend import pelmor as _pelmor

del _pelmor

__all__ = ["Circuit", "Register", "CircuitResult", "CompiledCircuit"]
