"""The checks the solvers share: of their arguments (types, sizes, finite
entries), of their answers (against numpy.linalg.solve, with the warning
that says so), and the norms, unit vectors and powers of two of vectors of
any finite magnitude that those checks and the scaling take.

A solver accepts every finite nonzero b. Its Euclidean norm squares the
entries, which underflow below about 1e-154 and overflow above 1e154, and
NumPy divides a complex array by a real number through that number's
reciprocal, which is infinite for a subnormal norm. Ordinary magnitudes take
the plain NumPy operations, so their results keep their bits.
"""
import os
import sys
import warnings

import numpy as np

_TINY = np.finfo(float).tiny

# A solver's answer counts as off, and it warns, when its relative residual
# ||A x - b|| / ||b|| or its relative distance ||x - x_ref|| / ||x_ref|| to
# numpy.linalg.solve's solution exceeds this.
OFF_BOUND = 0.1

# Frames of this package (the `solve` entry point) are passed over when a
# warning names the line that called a solver.
_PACKAGE_PREFIX = os.path.dirname(os.path.abspath(__file__)) + os.sep


def norm(v):
    """Euclidean norm of ``v``, measured on the moduli scaled by the largest
    one where the squares would under- or overflow."""
    with np.errstate(over="ignore", under="ignore"):
        size = np.linalg.norm(v)
    if v.size and not 1e-150 < float(size) < 1e150 and np.all(np.isfinite(v)):
        moduli = np.abs(v)
        peak = np.max(moduli)
        if peak > 0:
            with np.errstate(over="ignore"):
                size = peak * np.linalg.norm(moduli / peak)
    return size


def unit(v):
    """``v / norm(v)``."""
    size = norm(v)
    if size == np.inf and np.all(np.isfinite(v)):
        # Entries near the largest double have no representable norm: the
        # largest modulus is brought near 1 first, by a power of two (exact).
        v = v * 2.0 ** -_exponent(np.max(np.abs(v)))
        size = norm(v)
    elif 0 < size < _TINY:
        # Scaling by a power of two is exact and lifts a subnormal norm into
        # the range where its reciprocal is finite.
        v = v * 2.0 ** 600
        size = norm(v)
    return v / size


def _exponent(size):
    return int(np.frexp(size)[1])


def exponent(v):
    """Power of two that brings ``v`` near unit size, or 0 where its norm is
    ordinary (between 2**-500 and 2**500).

    A solver divides b by 2**e, solves, and multiplies the solution by 2**e
    (``rescaled``): exact, and no factor formed from ||b|| along the way can
    overflow unless the solution itself does.
    """
    size = norm(v)
    if 2.0 ** -500 <= size <= 2.0 ** 500:
        return 0
    if size == np.inf:
        size = np.max(np.abs(v))
    return _exponent(size)


def rescaled(x, e):
    """``x * 2**e``, in two steps: 2**e alone overflows from e = 1024 and is
    zero below e = -1074, while the product may well be representable."""
    if e == 0:
        return x
    half = e // 2
    # An overflow here is a solution beyond the range, which the solvers
    # refuse on their own.
    with np.errstate(over="ignore"):
        return x * 2.0 ** half * 2.0 ** (e - half)


def require_finite(x, scaled=None, e=0):
    """Raise ValueError unless every entry of the solution ``x`` is finite, and, given the ``scaled``
    solution that ``x`` is ``rescaled(scaled, e)`` of, unless ``x`` lies within the range.

    A solution below the smallest double (A = 1e200 [[2, .5], [.5, 1]],
    b = 1e-200 [1, 1]: x about 1e-400) would come back as zeros. One whose
    largest entry is a subnormal is returned with the digits it keeps.
    """
    if not np.all(np.isfinite(x)):
        raise ValueError("The solution is not finite: an entry lies beyond the floating-point range "
                         f"(largest double {np.finfo(float).max:.6g}) or is undefined; no result is "
                         "returned.")
    if scaled is not None and x.size:
        peak = float(np.max(np.abs(scaled)))
        if peak > 0 and not float(np.max(np.abs(x))) > 0:
            size = np.log10(peak) + e * np.log10(2.0)
            lift = int(np.ceil(np.log10(_TINY) - size)) + 1
            raise ValueError(f"The solution lies below the floating-point range: its largest entry, about "
                             f"1e{size:.0f}, is below the smallest double ({np.nextafter(0.0, 1.0):.6g}) and would "
                             f"read as 0; no result is returned. The solution scales as b / A: b times 1e{lift} (or A "
                             f"divided by it) brings it into the range.")
    return x


def require_finite_input(v, name):
    """Raise ValueError naming ``name`` (A or b) unless every entry of ``v`` is finite."""
    bad = int(v.size - np.count_nonzero(np.isfinite(v)))
    if bad:
        raise ValueError(f"{name} must be finite: {bad} of its {v.size} entries "
                         f"{'is' if bad == 1 else 'are'} NaN or infinite.")


def real_if_real(x, real):
    """``x`` with its imaginary part set to zero where the system was real.

    The solution of a real system is real: what the simulated amplitudes
    carry beyond it is rounding (or approximation) and only blurs the result;
    dropping it cannot move x away from the solution. The element type stays.
    """
    if not real or not np.iscomplexobj(x):
        return x
    return x.real.astype(x.dtype)


def number_array(value, name, dtype=None):
    """``value`` as a NumPy array (of ``dtype``), its conversion failures naming ``name`` (A or b).

    A string, dict or set is no array of numbers (NumPy reads "abc" as a 0-d
    array and fails later with "complex() arg is a malformed string"); an
    int entry beyond the floating-point range (10**400) is refused as beyond
    it, where NumPy says only "int too large to convert to float"; any other
    failure keeps NumPy's words after the name.
    """
    if value is None:
        # NumPy reads None as a 0-d array of NaN, which the checks after would
        # call a size mismatch rather than what it is.
        raise TypeError(f"{name} is missing: got None where {'the matrix' if name == 'A' else 'the right-hand side'} "
                        f"belongs.")
    if isinstance(value, (str, bytes, dict, set, frozenset)):
        raise TypeError(f"{name} must be an array of numbers (a NumPy array or nested lists), got "
                        f"{type_name(value)}")
    try:
        return np.asarray(value, dtype=dtype)
    except OverflowError:
        raise ValueError(f"{name} has an entry too large: an int beyond the floating-point range (largest "
                         f"double {sys.float_info.max:.6g}).") from None
    except (TypeError, ValueError) as error:
        raise type(error)(f"{name} must be an array of numbers: {error}") from None


def real_number(value, name, none_allowed=False):
    """``value`` converted as a parameter typed float is, its failures naming ``name``.

    Any real number is taken as its float; another type raises the
    interpreter's TypeError for typed parameters (which named no argument for
    a str or dict: "must be real number, not str"), and an int beyond the
    floating-point range the ValueError of `refuse_beyond_float`.
    """
    if none_allowed and value is None:
        return value
    if isinstance(value, int):
        return float(refuse_beyond_float(value, name))
    if isinstance(value, (str, bytes, complex)) or not hasattr(type(value), "__float__"):
        raise TypeError(f"Argument '{name}' has incorrect type (expected float, got {type_name(value)})")
    try:
        return float(value)
    except (TypeError, ValueError):
        raise TypeError(f"Argument '{name}' has incorrect type (expected float, got {type_name(value)})") from None


def real_array(x, name):
    """``x`` as a float64 array; ValueError naming ``name`` where an entry has
    a nonzero imaginary part, which a real solver would silently drop."""
    x = number_array(x, name)
    if np.iscomplexobj(x):
        if np.any(x.imag != 0):
            raise ValueError(f"{name} has entries with a nonzero imaginary part; this solver is real "
                             f"(TiberqSolver solves real systems only): pass the real system [[Re A, -Im A], "
                             f"[Im A, Re A]] [Re x, Im x] = [Re b, Im b] instead.")
        x = x.real
    return number_array(x, name, float)


def type_name(value):
    """The name of ``value``'s type as the interpreter's argument errors show
    it: a type defined in C carries its module ("numpy.int64"), a class
    defined in Python not."""
    kind = type(value)
    shown = kind.__name__
    if not kind.__flags__ & (1 << 9) and kind.__module__ != "builtins":
        shown = kind.__module__ + "." + shown
    return shown


def whole_number(value, name, none_allowed=False):
    """``value`` converted as a parameter typed int is: int() of any number.

    An argument of another type raises the interpreter's TypeError for typed
    parameters; NaN and the infinities, which int() cannot convert, a
    ValueError that names the parameter.
    """
    if none_allowed and value is None:
        return value
    if type(value) is int:
        return refuse_beyond_float(value, name)
    kind = type(value)
    if not any(hasattr(kind, slot) for slot in ("__index__", "__int__", "__float__")) \
            and not isinstance(value, complex):
        raise TypeError(f"Argument '{name}' has incorrect type (expected int, got {type_name(value)})")
    try:
        value = int(value)
    except (ValueError, OverflowError):
        raise ValueError(f"{name} must be a whole number, got {value!r}") from None
    return refuse_beyond_float(value, name)


def warn(message):
    """``warnings.warn(message)`` (a UserWarning) attributed to the line that called the solver.

    The solvers are compiled and run no Python frame of their own, so the
    frame beneath this function's is the caller's, unless it is `solve` of
    this package, which is passed over too.
    """
    warnings.warn(message, UserWarning, stacklevel=2, skip_file_prefixes=(_PACKAGE_PREFIX,))


def misfit(A, b, x, reference):
    """(relative residual ||A x - b|| / ||b||, relative error ||x - reference|| / ||reference||)."""
    with np.errstate(over="ignore", invalid="ignore"):
        return float(norm(A @ x - b) / norm(b)), float(norm(x - reference) / norm(reference))


def is_off(residual, error):
    """Whether an answer of this `misfit` is off (an undefined figure counts as off)."""
    return not (residual <= OFF_BOUND and error <= OFF_BOUND)


def describe_misfit(residual, error):
    """The figures of an answer that is off, as its warning states them."""
    return (f"its relative residual ||Ax - b||/||b|| is {residual:.3g} and its relative error against "
            f"numpy.linalg.solve's solution {error:.3g} (a solution counts as off above {OFF_BOUND:g})")


def is_hermitian(A):
    """Whether A equals its conjugate transpose to NumPy's default tolerances, taken on A divided
    by its largest modulus, so that the verdict does not depend on A's scale."""
    peak = float(np.max(np.abs(A))) if A.size else 0.0
    if not 0 < peak < np.inf:
        return bool(np.allclose(A, A.conj().T))
    scaled = A / peak
    return bool(np.allclose(scaled, scaled.conj().T))


def dense(value, name):
    """Refuse a sparse matrix for ``name`` (A or b) with one sentence; the solvers work on dense arrays."""
    sparse = sys.modules.get("scipy.sparse")
    if sparse is not None and sparse.issparse(value):
        raise TypeError(f"{name} must be a dense array (a NumPy array or nested lists), got a sparse "
                        f"{type(value).__name__}: pass {name}.toarray().")
    return value


def refuse_empty(N):
    """Raise ValueError for an empty (0 x 0) system."""
    if N == 0:
        raise ValueError("A is empty (0 x 0): there is no system to solve.")


def refuse_beyond_float(value, name):
    """Raise ValueError naming ``name`` for an int beyond the floating-point range (10**400):
    no estimate or formula of the solvers can take it."""
    if abs(value) > sys.float_info.max:
        raise ValueError(f"{name} is too large: a number of {len(str(abs(value)))} digits, beyond the "
                         f"floating-point range (largest double {sys.float_info.max:.6g}).")
    return value
