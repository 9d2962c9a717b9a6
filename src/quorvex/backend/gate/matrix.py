"""Standard gate matrices: the minimal platform layer.

``resolve_numpy_base_matrix`` gives the matrix a gate applies to its own
targets; controls never enter it. Qubit order is little-endian: the first
target is the least significant bit of the row and column index. The
definitions agree with the state-vector kernels (half angles for the
rotations, U3 as [[c, -e^{il} s], [e^{ip} s, e^{i(p+l)} c]]).
A stored matrix is returned exactly as it was given.

The ids and their shapes, how the executors read a gate (`NAMED_IDS`,
`NO_OP_IDS`, `runs_stored_matrix`), the unitarity bound and the shape check
of a gate are what `checks` says of a gate where it enters; they are read
from here as well. The walks over blocks are `blocks`'. So the imports run
one way: blocks <- checks <- matrix <- morlith (the records).
"""
import cmath
import functools
import math
import sys

import numpy as np

from .blocks import _block_identity, _fold_blocks

# The reading rules, the unitarity bound and the shape check are the checks'; they are read from here too.
from .checks import (  # noqa: F401
    _ALIASES,
    _PARAMETER_COUNTS,
    NAMED_IDS,
    NO_OP_IDS,
    UNITARY_TOLERANCE,
    UNITARY_TOLERANCE_TEXT,
    _check_target_count,
    check_gate_fields,
    check_gate_shape,
    runs_stored_matrix,
    unitary_deviation,
)

_R = 1.0 / math.sqrt(2.0)
_HALF_P = 0.5 + 0.5j
_HALF_M = 0.5 - 0.5j

_FIXED = {
    "i": [[1, 0], [0, 1]],
    "x": [[0, 1], [1, 0]],
    "y": [[0, -1j], [1j, 0]],
    "z": [[1, 0], [0, -1]],
    "h": [[_R, _R], [_R, -_R]],
    "s": [[1, 0], [0, 1j]],
    "s_dag": [[1, 0], [0, -1j]],
    "t": [[1, 0], [0, cmath.exp(0.25j * math.pi)]],
    "t_dag": [[1, 0], [0, cmath.exp(-0.25j * math.pi)]],
    "sqrtx": [[_HALF_P, _HALF_M], [_HALF_M, _HALF_P]],
    "sqrtx_dag": [[_HALF_M, _HALF_P], [_HALF_P, _HALF_M]],
    "sqrty": [[_HALF_P, -_HALF_P], [_HALF_P, _HALF_P]],
    "sqrty_dag": [[_HALF_M, _HALF_M], [-_HALF_M, _HALF_M]],
    # Vendor half rotations: RX(+-pi/2) and RY(+-pi/2), no global phase.
    "x2p": [[_R, -1j * _R], [-1j * _R, _R]],
    "x2m": [[_R, 1j * _R], [1j * _R, _R]],
    "y2p": [[_R, -_R], [_R, _R]],
    "y2m": [[_R, _R], [-_R, _R]],
    "swap": [[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]],
}


def _rx(theta):
    c, s = math.cos(theta * 0.5), math.sin(theta * 0.5)
    return [[c, -1j * s], [-1j * s, c]]


def _ry(theta):
    c, s = math.cos(theta * 0.5), math.sin(theta * 0.5)
    return [[c, -s], [s, c]]


def _rz(theta):
    return [[cmath.exp(-0.5j * theta), 0], [0, cmath.exp(0.5j * theta)]]


def _p(phi):
    return [[1, 0], [0, cmath.exp(1j * phi)]]


def _u(theta, phi, lam):
    c, s = math.cos(theta * 0.5), math.sin(theta * 0.5)
    return [[c, -cmath.exp(1j * lam) * s],
            [cmath.exp(1j * phi) * s, cmath.exp(1j * (phi + lam)) * c]]


def _rxy(phi, theta):
    """exp(-i theta/2 (cos phi X + sin phi Y)): the vendor's rotation about an axis in the XY plane."""
    c, s = math.cos(theta * 0.5), math.sin(theta * 0.5)
    return [[c, -1j * s * cmath.exp(-1j * phi)], [-1j * s * cmath.exp(1j * phi), c]]


def _rzz(theta):
    a, b = cmath.exp(-0.5j * theta), cmath.exp(0.5j * theta)
    return np.diag([a, b, b, a])


# The matrix of each id that takes angles, with as many angles as _PARAMETER_COUNTS says.
_PARAMETRIC = {name: (build, _PARAMETER_COUNTS[name]) for name, build in (
    ("rx", _rx), ("ry", _ry), ("rz", _rz), ("p", _p), ("u", _u), ("rzz", _rzz), ("rxy", _rxy), ("xyarb", _rxy))}


def _embed(op, targets, controls, states, num_qubits, dtype):
    """Matrix on ``num_qubits`` little-endian qubits of ``op`` on ``targets`` under controls."""
    dim = 1 << num_qubits
    full = np.zeros((dim, dim), dtype=dtype)
    sub_dim = 1 << len(targets)
    target_mask = 0
    for t in targets:
        target_mask |= 1 << t
    for col in range(dim):
        if any(((col >> c) & 1) != (1 if s == 1 else 0) for c, s in zip(controls, states)):
            full[col, col] = 1
            continue
        sub_col = 0
        for j, t in enumerate(targets):
            sub_col |= ((col >> t) & 1) << j
        base = col & ~target_mask
        for sub_row in range(sub_dim):
            row = base
            for j, t in enumerate(targets):
                row |= ((sub_row >> j) & 1) << t
            full[row, col] = op[sub_row, sub_col]
    return full


def _identity(num_targets, dtype):
    return np.eye(1 << num_targets, dtype=dtype)


def _leaf_matrix(gate, dtype):
    """The matrix a gate without children applies to its targets, as every executor reads it.

    The name decides before a stored matrix: an ordering-only gate is the
    identity, a gate with a row of its own runs that row, a measurement has
    no matrix; any other gate runs its stored matrix, given as it is, or the
    standard matrix of its id.
    """
    gate_id = gate.id
    if gate_id in NO_OP_IDS:
        return _identity(len(gate.target), dtype)
    if gate_id == "measure":
        raise ValueError("Gate 'measure' has no matrix: a measurement is not a unitary operation.")
    stored = gate.stored_matrix
    if stored is not None and gate_id not in NAMED_IDS:
        return stored
    return _standard_matrix(gate_id, len(gate.target), gate.parameter or (), dtype)


def _check_child(child, width):
    """The positions of ``child`` in its block of ``width`` targets, resolved, or a ValueError.

    The check every path makes where a block is added, so that a block the
    circuit refuses has no matrix either; with it the product stays unitary
    (two positions naming one target would not).
    """
    check_gate_fields(child, width)
    targets = tuple([q + width if q < 0 else q for q in child.target])
    controls = tuple([q + width if q < 0 else q for q in child.control])
    return targets, controls


def _block_matrix(gate, dtype):
    """The matrix of a composite gate: the product of what its children run, placed by position.

    Each block object is multiplied out once per width of its owner
    (negative positions resolve by it): a block shared by reference at k
    levels (2**k gates) costs k products, not 2**k. Any nesting fits, and a
    block met again inside itself is refused.
    """
    stored = []  # whether a child runs a stored matrix, which alone can make the product not unitary

    def start(owner, block):
        return _identity(len(owner.target), dtype)

    def add(product, owner, child, inner):
        width = len(owner.target)
        targets, controls = _check_child(child, width)
        if inner is None:
            if not stored and runs_stored_matrix(child.id, child.stored_matrix):
                stored.append(child)
            inner = np.asarray(_leaf_matrix(child, dtype), dtype=dtype)
        return _embed(inner, targets, controls, tuple(child.control_state), width, dtype) @ product

    def key(owner, block):
        return (id(_block_identity(block)), len(owner.target))

    product = _fold_blocks(gate, gate.block_gate_sequence, start, add, key=key)
    if stored:
        deviation = unitary_deviation(product)
        if not deviation <= UNITARY_TOLERANCE:
            raise ValueError("The matrix of gate " + repr(gate.name) + " is not unitary: max |M M^dagger - I| = "
                             + format(deviation, ".3g") + " exceeds " + UNITARY_TOLERANCE_TEXT
                             + "; a stored matrix among its gates is not unitary.")
    return product


def _current_values(parameters):
    """``parameters`` with every tensor angle read as its current float: a NumPy matrix holds numbers."""
    torch = sys.modules.get("torch")
    if torch is None or not any(isinstance(value, torch.Tensor) for value in parameters):
        return parameters
    return tuple([float(value.detach()) if isinstance(value, torch.Tensor) else value for value in parameters])


def _standard_matrix(gate_id, num_targets, parameters, dtype):
    """The matrix of ``gate_id`` (lower case) on ``num_targets`` targets with ``parameters``."""
    parameters = _current_values(parameters)
    base = _ALIASES.get(gate_id, gate_id)
    if base == "gp":
        if len(parameters) != 1:
            raise ValueError("Gate '" + gate_id + "' needs 1 parameter(s).")
        return _identity(num_targets, dtype) * cmath.exp(1j * parameters[0])
    _check_target_count(gate_id, num_targets)
    if base in _FIXED:
        return np.array(_FIXED[base], dtype=dtype)
    if base in _PARAMETRIC:
        build, count = _PARAMETRIC[base]
        if len(parameters) != count:
            raise ValueError("Gate '" + gate_id + "' needs " + str(count) + " parameter(s).")
        return np.array(build(*parameters), dtype=dtype)
    raise ValueError("Gate '" + gate_id + "' has no standard matrix; give it a matrix.")


@functools.lru_cache(maxsize=1024)
def _shared_standard_matrix(gate_id, num_targets, parameters):
    matrix = np.asarray(_standard_matrix(gate_id, num_targets, parameters or (), np.complex128))
    matrix.setflags(write=False)
    return matrix


def standard_matrix(gate_id, num_targets, parameters):
    """The standard complex128 matrix of ``gate_id`` (lower case), read-only, one array per distinct gate.

    Gates that run the matrix of their id (the vendor gates) reach the
    native executor with it as a stored matrix; equal gates sharing one
    array make a store keep one matrix for all of them.
    """
    if parameters is not None:
        parameters = _current_values(tuple(parameters))
    return _shared_standard_matrix(gate_id, num_targets, parameters)


def resolve_numpy_base_matrix(gate, dtype=np.complex128):
    """Return the matrix that ``gate`` applies to its targets, as the executors run it.

    A composite gate applies what its children run, whatever it carries
    itself; any other gate is read by the rule of `_leaf_matrix`.
    """
    if gate.block_gate_sequence is not None:
        return _block_matrix(gate, dtype)
    return _leaf_matrix(gate, dtype)
