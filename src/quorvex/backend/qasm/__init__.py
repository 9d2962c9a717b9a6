"""OpenQASM text to and from gate sequences.

Callers import ``qasm`` (the 3.0 writer and the reader's entry point) and
``qasm2`` (the 2.0 writer). Behind them: ``writing`` (what both writers
share), ``tokens`` (statements and tokens of a program's text),
``expressions`` (angle expressions), ``definitions`` (gate definitions read
and expanded), ``costs`` (what reading may cost) and ``reader`` (the
two-pass reader).
"""
