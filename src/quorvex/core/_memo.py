"""The unitary memo of the circuit layer: the minimal platform layer.

`Circuit.unitary` checks and freezes a caller's matrix once per array
object: `_unitary_matrix` looks the array up in `_checked_unitaries` before
it copies and checks it. The inverse of each stored matrix that
`Circuit.dagger` makes is kept in `_inverted_unitaries`. Both are bounded
`_MatrixMemo`s that refer to their sources only weakly; the first is the
gate layer's, shared with the check of a gate's stored matrix.
"""
import numpy as np

from ..backend.gate.checks import _checked_unitaries, _MatrixMemo, checked_copy, known_unitary_copy
from ._arguments import _checked_unitary_copy

# The memo of matrices found unitary is the gate layer's, which checks the
# stored matrices of gates against it where they enter.
_inverted_unitaries = _MatrixMemo(32 << 20, 256)


def _unitary_matrix(matrix, num_targets):
    """A read-only complex128 copy of ``matrix``, checked to be a 2**k unitary."""
    dim = 1 << num_targets
    memo = isinstance(matrix, np.ndarray) and matrix.shape == (dim, dim)
    if memo:
        known = known_unitary_copy(matrix, _checked_unitaries)
        if known is not None:
            return known
    array = _checked_unitary_copy(matrix, num_targets)
    if memo:
        # The frozen copy doubles as the snapshot the next hit is compared with.
        checked_copy(matrix, array, _checked_unitaries)
    return array
