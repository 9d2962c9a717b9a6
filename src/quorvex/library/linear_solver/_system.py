"""The steps the solvers share: a system brought to the form a solver's method
takes (checked, scaled by powers of two, made Hermitian), and its answer
brought back to the caller's system and checked against numpy.linalg.solve.

A system far from unit size is solved as A / 2^ea and b / 2^eb, both exact:
the eigenvalues, norms, scale factors and reference solution of such a
system would over- or underflow, while x = 2^(eb - ea) (A / 2^ea)^-1 (b / 2^eb)
need not. A non-Hermitian A is replaced by its Hermitian dilation
[[0, A], [A^H, 0]] [y, x] = [b, 0], whose solution holds x in its second half.
"""
import time

import numpy as np

from ._checks import (
    describe_misfit,
    exponent,
    is_hermitian,
    is_off,
    misfit,
    real_if_real,
    refuse_empty,
    require_finite,
    require_finite_input,
    rescaled,
    warn,
)


def _hermitian_dilate_system(A: "np.ndarray", b: "np.ndarray") -> "tuple[np.ndarray, np.ndarray]":
    """Embed A x = b in the Hermitian system [[0, A], [A^H, 0]] [y, x] = [b, 0]."""
    zero = np.zeros_like(A)
    A_dilated = np.block([[zero, A], [A.conj().T, zero]])
    b_dilated = np.concatenate([b, np.zeros_like(b)])
    return A_dilated, b_dilated


def require_square(A, b, power_of_two=True):
    """N of a square N x N A with b of N values (flattened); ValueError otherwise, the shape first, then
    the size (a power of two where ``power_of_two``), then b's length."""
    # A 0-d array has no shape[0]; it is as much "not square" as a vector.
    if A.ndim != 2 or A.shape[0] != A.shape[1]:
        raise ValueError("A must be a square matrix.")
    N = A.shape[0]
    refuse_empty(N)
    if power_of_two and (N & (N - 1)) != 0:
        raise ValueError("Dimension N must be a power of 2.")
    if b.size != N:
        raise ValueError("Dimension of b does not match A.")
    return N


class PreparedSystem:
    """A system as a solver's method takes it, and what brings its answer back to the caller's.

    ``A`` and ``b``: scaled, and dilated where ``dilated``; ``original_A`` and
    ``original_b``: scaled, not dilated; ``original_dimension``: the caller's
    N; ``real``: whether the caller's system was real; ``a_exponent`` and
    ``b_exponent``: the powers of two A and b were divided by.
    """

    __slots__ = ("A", "b", "original_A", "original_b", "original_dimension", "dilated", "real", "a_exponent",
                 "b_exponent")

    def __init__(self, A, b, original_dimension, dilated, real, a_exponent, b_exponent, original_A, original_b):
        self.A, self.b = A, b
        self.original_A, self.original_b = original_A, original_b
        self.original_dimension, self.dilated, self.real = original_dimension, dilated, real
        self.a_exponent, self.b_exponent = a_exponent, b_exponent

    @property
    def x_exponent(self):
        """The power of two the solution of the scaled system is multiplied by: x = 2^(eb - ea) x_scaled."""
        return self.b_exponent - self.a_exponent

    def answer(self, x_scaled, real=True):
        """(x_scaled, x): the solution of the scaled system cut to the caller's (the second half of a
        dilated one), real for a real system where ``real``, and multiplied back to the caller's scale.
        A solution beyond the floating-point range is refused, never returned as infinities or zeros."""
        if self.dilated:
            x_scaled = x_scaled[self.original_dimension:]
        if real:
            # The solution of a real system is real: the imaginary rounding of
            # the simulation is not part of it.
            x_scaled = real_if_real(x_scaled, self.real)
        return x_scaled, unscaled(x_scaled, self.x_exponent)


def prepare_hermitian(A, b, require_size, log):
    """The `PreparedSystem` of a complex square A and b that passed `require_square`.

    ``require_size(n)`` refuses a run on a 2**n x 2**n system that cannot fit
    or finish; it is called for the caller's size before A is read, and for
    the dilation's once the Hermitian test has decided on one, which ``log``
    then reports.
    """
    N = A.shape[0]
    require_size(N.bit_length() - 1)
    require_finite_input(A, "A")
    require_finite_input(b, "b")
    real = not (np.any(A.imag) or np.any(b.imag))
    b_exponent = exponent(b)
    b = rescaled(b, -b_exponent)
    a_exponent = exponent(A.ravel())
    A = rescaled(A, -a_exponent)
    original_A, original_b = A.copy(), b.copy()
    dilated = not is_hermitian(A)
    if dilated:
        require_size(N.bit_length())
        A, b = _hermitian_dilate_system(A, b)
        log(f"  - Non-Hermitian input detected; applied Hermitian dilation ({N} -> {A.shape[0]}).")
    return PreparedSystem(A, b, N, dilated, real, a_exponent, b_exponent, original_A, original_b)


def simulated(circuit, backend, device, dtype, state_dtype):
    """(state as a flat ``state_dtype`` array, seconds) of ``circuit`` run from |0...0>."""
    started = time.time()
    state = circuit.execute(backend=backend, device=device, dtype=dtype).state
    state = np.asarray(state, dtype=state_dtype).reshape(-1)
    return state, time.time() - started


def unscaled(x_scaled, e):
    """``x_scaled * 2**e``, refused where it leaves the floating-point range."""
    x = rescaled(x_scaled, e)
    require_finite(x, x_scaled, e)
    return x


def warn_if_off(solver, A, b, x, reference, rest):
    """Warn at the caller's line when ``x`` is off the ``reference`` solution of A x = b; ``rest(residual,
    error)`` gives what the warning says after the figures (the solver's own figures and what to change).
    Returns whether it warned."""
    residual, error = misfit(A, b, x, reference)
    if is_off(residual, error):
        warn(f"{solver}'s solution is off: {describe_misfit(residual, error)}{rest(residual, error)}")
        return True
    return False
