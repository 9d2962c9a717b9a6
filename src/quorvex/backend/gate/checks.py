"""What every path checks of a gate where it enters: the minimal platform layer.

A circuit's `add_gate` (either storage), `Opchain.append`, the additions
and setters of `OpchainPacked`, the GPU executor and a block's `matrix`
refuse a gate here, in the same words, before any of
them keeps or runs it: names that the gate store cannot hold, indices that
are not integers or do not fit its 32-bit fields, control states other than
0 and 1, parameters that are not finite real numbers or not as many as the id
takes, positions outside the enclosing block, and a gate that no executor can
run for its shape or whose stored matrix is not unitary (`check_gate_shape`);
`check_gate_tree` walks a gate's blocks.

A `QuantumGate` has been through its constructor, which normalises and
checks most of this already; a gate of any other class (a caller's own,
read through the same attributes) is checked field by field.

What the shape check reads lives here too: how the executors read a gate
(`NAMED_IDS`, `NO_OP_IDS`, `runs_stored_matrix`), the ids with a standard
matrix and the angles they take, and the unitarity bound that the circuit
layer and the compiler passes apply to stored matrices, so that all reach the
same verdict, with the memo of matrices found unitary (`_checked_unitaries`):
a matrix is checked once per array object wherever it enters, as
`Circuit.unitary`'s argument or as the stored matrix of a gate. `matrix`
builds on this module and `morlith` (the records) on both; the walks over
blocks are `blocks`'.
"""
import operator
import sys
import threading
import weakref
from collections import OrderedDict

import numpy as np

from .blocks import _DONE, _block_identity, _enter_block
from .validation import tensor_angle, validate_gate_parameters  # noqa: F401  (tensor_angle: for the other doors)

# Largest max|M M^dagger - I| of a matrix taken as unitary, applied to its
# complex128 copy. Entries rounded to complex64 are off by about 6e-8, and
# double-precision matrices from solvers or products carry errors of that
# order, so this bound accepts both with room and still refuses a matrix that
# is not unitary. The text is the one messages quote.
UNITARY_TOLERANCE_TEXT = "1e-6"
UNITARY_TOLERANCE = float(UNITARY_TOLERANCE_TEXT)


class _MatrixMemo:
    """Recently derived read-only matrices, keyed by the identity of the array they came from.

    Solvers hand the same few arrays to `unitary` thousands of times; a hit
    (the same live object with the same content, compared in O(N^2)) skips
    the copy and the O(N^3) unitarity check, and every gate then shares one
    frozen copy. An entry refers to its source only weakly, so it never keeps
    a caller's array (or the array a view looks into) alive; what it holds,
    the result and the snapshot, is what its size counts, bookkeeping
    included. Least recently used entries go first.
    """

    # Bytes of one entry besides its arrays' data: the array headers, the
    # weak reference, the tuple, the key and the ordered dict's node.
    _OVERHEAD = 512

    def __init__(self, budget_bytes, max_entries):
        self._budget = budget_bytes
        self._max_entries = max_entries
        self._entries = OrderedDict()
        self._bytes = 0
        self._lock = threading.Lock()

    def get(self, source):
        with self._lock:
            entry = self._entries.get(id(source))
            if entry is None or entry[0]() is not source:
                return None
            self._entries.move_to_end(id(source))
        if entry[2] is not None and not np.array_equal(source, entry[2]):
            return None
        return entry[1]

    def put(self, source, result, snapshot):
        size = result.nbytes + self._OVERHEAD
        if snapshot is not None and snapshot is not result:
            size += snapshot.nbytes
        if size > self._budget // 4:
            return
        entry = (weakref.ref(source), result, snapshot, size)
        with self._lock:
            old = self._entries.pop(id(source), None)
            if old is not None:
                self._bytes -= old[3]
            self._entries[id(source)] = entry
            self._bytes += size
            while self._bytes > self._budget or len(self._entries) > self._max_entries:
                _, dropped = self._entries.popitem(last=False)
                self._bytes -= dropped[3]


# Matrices found unitary, each a read-only complex128 copy of its source
# (the copy doubles as the snapshot a hit is compared with). A few hundred
# entries cover the arrays a solver passes again and again.
_checked_unitaries = _MatrixMemo(32 << 20, 256)


# Read-only copies of the matrices gates were given, by the caller's array:
# gates made from one unchanged array share one copy, which the memo above
# then finds unitary once.
_frozen_matrices = _MatrixMemo(32 << 20, 256)

_NUMERIC_KINDS = frozenset("biufc")


def _is_frozen(array):
    """Whether nothing can write ``array``: read-only, and owning its data (a view may see a writable base)."""
    return not array.flags.writeable and array.base is None


def checked_copy(source, array, memo):
    """Remember in ``memo`` ``array``, the read-only complex128 copy of ``source`` found unitary, under both."""
    memo.put(source, array, array)
    memo.put(array, array, None)


def known_unitary_copy(source, memo):
    """The read-only complex128 copy of the array ``source`` that ``memo`` found unitary before, directly or as
    the matrix a gate copied from it, while ``source`` is unchanged; else None."""
    known = memo.get(source)
    if known is None:
        frozen = _frozen_matrices.get(source)
        if frozen is not None and frozen.dtype == np.complex128:
            known = memo.get(frozen)
    return known


def frozen_matrix(matrix):
    """A gate's matrix as the gate keeps it: a read-only copy of a numeric one, made where it enters.

    What runs is then what was checked, whatever the caller writes into its
    array afterwards. A read-only array that owns its data (such a copy, read
    back from a gate or a store) is kept as it is; anything that is no
    numeric array (an object that does not convert, or converts to objects)
    stays as given, and is refused where a gate would run it.
    """
    if type(matrix) is np.ndarray:
        if _is_frozen(matrix):
            return matrix
        known = _frozen_matrices.get(matrix)
        if known is None and matrix.dtype == np.complex128:
            # `Circuit.unitary`'s checked copy of the same array serves as well.
            known = _checked_unitaries.get(matrix)
        if known is not None:
            return known
    try:
        array = np.array(matrix)
    except (TypeError, ValueError, RuntimeError, OverflowError):
        return matrix
    if array.dtype.kind not in _NUMERIC_KINDS:
        return matrix
    array.setflags(write=False)
    if type(matrix) is np.ndarray:
        _frozen_matrices.put(matrix, array, array)
    return array


def same_matrix(first, second):
    """Whether two stored matrices are equal as values: shape, kind of number and every element."""
    if first is second:
        return True
    if isinstance(first, np.ndarray) and isinstance(second, np.ndarray):
        return (first.shape == second.shape and first.dtype.kind == second.dtype.kind
                and bool(np.array_equal(first, second)))
    if isinstance(first, np.ndarray) or isinstance(second, np.ndarray):
        return False
    try:
        return bool(first == second)
    except (TypeError, ValueError):
        return False


def check_unitary(array, what):
    """Refuse with ValueError a complex128 ``array`` that is not unitary within the bound, naming it ``what``."""
    deviation = unitary_deviation(array)
    if not deviation <= UNITARY_TOLERANCE:
        raise ValueError(what + " is not unitary: max |M M^dagger - I| = " + format(deviation, ".3g")
                         + " exceeds " + UNITARY_TOLERANCE_TEXT + ".")


def check_stored_unitary(gate_id, matrix):
    """Refuse the stored matrix a gate runs unless it is finite and unitary, as `Circuit.unitary` refuses one.

    Once per array object: a matrix found unitary before (here or by
    `Circuit.unitary`) and unchanged since costs a comparison.
    """
    memo = isinstance(matrix, np.ndarray)
    if memo and _checked_unitaries.get(matrix) is not None:
        return
    what = "The matrix of gate '" + gate_id + "'"
    frozen = memo and _is_frozen(matrix) and matrix.dtype == np.complex128
    try:
        array = matrix if frozen else np.array(matrix, dtype=np.complex128)
    except (TypeError, ValueError):
        raise TypeError(what + " must be numeric.") from None
    if not np.all(np.isfinite(array)):
        raise ValueError(what + " must be finite.")
    check_unitary(array, what)
    if memo:
        array.setflags(write=False)
        # A gate's own read-only copy cannot change: no snapshot to compare.
        _checked_unitaries.put(matrix, array, None if frozen else array)


# How every executor reads a gate (the packed executor, the device add-on,
# which shares its dispatch, and the PyTorch path), and so how the compiler
# must read it too: the name decides before a stored matrix.
#
# Ids that only order the gates around them: they do nothing, a stored
# matrix included.
NO_OP_IDS = frozenset({"barrier", "b"})
# Ids with a row in the packed executor's dispatch: such a gate runs by its
# name, and a stored matrix it carries is ignored. A gate of any other id
# (but a measurement or an ordering-only gate) runs its stored matrix.
NAMED_IDS = frozenset({
    "i", "x", "y", "z", "h", "s", "s_dag", "t", "t_dag", "sqrtx", "sqrtx_dag", "sqrty", "sqrty_dag",
    "p", "gp", "gphase", "global_phase", "rx", "ry", "rz", "u", "swap", "rzz",
    "cx", "cnot", "cy", "cz", "ch", "cs", "ct", "cp", "crx", "cry", "crz",
    "mcx", "mcy", "mcz", "mch", "mcs", "mct", "mcp", "mcrx", "mcry", "mcrz",
})
_NAME_DECIDES = NAMED_IDS | NO_OP_IDS | {"measure"}

# Controlled spellings share the matrix of the gate they control.
_ALIASES = {
    "cx": "x", "cnot": "x", "mcx": "x",
    "cy": "y", "mcy": "y",
    "cz": "z", "mcz": "z",
    "ch": "h", "mch": "h",
    "cs": "s", "mcs": "s",
    "ct": "t", "mct": "t",
    "cp": "p", "mcp": "p",
    "crx": "rx", "mcrx": "rx",
    "cry": "ry", "mcry": "ry",
    "crz": "rz", "mcrz": "rz",
    "gphase": "gp", "global_phase": "gp",
}


# The ids with a standard matrix of their own (without angles, on one target
# but "swap"), and the number of angles each id with an angled matrix takes;
# `matrix` holds the matrices.
_FIXED_IDS = frozenset({"i", "x", "y", "z", "h", "s", "s_dag", "t", "t_dag", "sqrtx", "sqrtx_dag", "sqrty",
                        "sqrty_dag", "x2p", "x2m", "y2p", "y2m", "swap"})
_PARAMETER_COUNTS = {"rx": 1, "ry": 1, "rz": 1, "p": 1, "u": 3, "rzz": 1, "rxy": 2, "xyarb": 2}
_TWO_QUBIT = frozenset({"swap", "rzz"})


def _expected_targets(gate_id):
    """The number of targets a gate of ``gate_id`` (lower case) acts on, or None when any number fits."""
    base = _ALIASES.get(gate_id, gate_id)
    if base in _TWO_QUBIT:
        return 2
    if base in _FIXED_IDS or base in _PARAMETER_COUNTS:
        return 1
    return None


def _check_target_count(gate_id, num_targets):
    expected = _expected_targets(gate_id)
    if expected is not None and num_targets != expected:
        raise ValueError("Gate '" + gate_id + "' acts on " + str(expected)
                         + " target(s), got " + str(num_targets) + ".")


def runs_stored_matrix(gate_id, stored_matrix):
    """Whether the executors apply a gate's stored matrix rather than what its name says."""
    return stored_matrix is not None and gate_id not in _NAME_DECIDES


def _shape(matrix):
    """The shape of a stored matrix as a tuple: its own, or that of its content."""
    try:
        shape = matrix.shape
    except AttributeError:
        shape = None
    if shape is None:
        shape = np.shape(matrix)
    return tuple(shape)


_UNKNOWN = object()


def check_gate_shape(gate_id, num_targets, stored_matrix, parameters=_UNKNOWN):
    """Refuse, with ValueError, a gate that no executor can run for its shape.

    A gate run by its name needs the targets of that name, whatever matrix it
    carries; a gate that runs its stored matrix needs a 2**t x 2**t matrix
    for its t targets; any other gate runs the standard matrix of its id,
    which needs such an id with the targets and ``parameters`` (None or a
    tuple; not looked at when not given) it takes. A stored matrix that runs
    must be unitary (`check_stored_unitary`). ``gate_id`` is in lower case;
    children of a composite gate are not looked at.
    """
    if gate_id in NO_OP_IDS or gate_id == "measure":
        return
    if stored_matrix is None or gate_id in NAMED_IDS:
        _check_target_count(gate_id, num_targets)
        if stored_matrix is None and gate_id not in NAMED_IDS:
            base = _ALIASES.get(gate_id, gate_id)
            if base in _PARAMETER_COUNTS:
                count = _PARAMETER_COUNTS[base]
                if parameters is not _UNKNOWN and len(parameters or ()) != count:
                    raise ValueError("Gate '" + gate_id + "' needs " + str(count) + " parameter(s).")
            elif base not in _FIXED_IDS:
                raise ValueError("Gate '" + gate_id + "' has no standard matrix; give it a matrix.")
        return
    shape = _shape(stored_matrix)
    if num_targets == 0:
        raise ValueError("Gate '" + gate_id + "' runs its stored matrix, which needs at least one target.")
    expected = (2 ** num_targets, 2 ** num_targets)
    if shape != expected:
        raise ValueError("Gate '" + gate_id + "' runs its stored matrix on " + str(num_targets)
                         + " target(s), which needs shape " + str(expected) + "; got " + str(shape) + ".")
    check_stored_unitary(gate_id, stored_matrix)


def check_kept_matrix(gate_id, num_targets, stored_matrix):
    """Refuse a stored matrix that a gate would run, of its shape, that is not unitary.

    What a gate sequence checks of a matrix where a gate enters it: a
    sequence may hold a gate that no executor runs as it is (its shape is
    refused where it is run), never a matrix that would run and is not
    unitary.
    """
    if not runs_stored_matrix(gate_id, stored_matrix) or num_targets == 0:
        return
    if _shape(stored_matrix) == (2 ** num_targets, 2 ** num_targets):
        check_stored_unitary(gate_id, stored_matrix)


def unitary_deviation(matrix):
    """max |M M^dagger - I| of a square matrix, computed in complex128 (NaN for non-finite entries)."""
    array = np.asarray(matrix, dtype=np.complex128)
    return float(np.abs(array @ array.conj().T - np.eye(array.shape[0])).max())


# The record class (`morlith.QuantumGate`), whose constructor has normalised
# and checked most of a gate's fields. The records sit above the checks
# (their matrices are checked through here), so the record module names its
# class here as it defines it: no record exists before.
_RECORD_TYPE = None


def register_record_type(cls):
    global _RECORD_TYPE
    _RECORD_TYPE = cls


def _tensor_parameters(parameter, tensor):
    if parameter is not None:
        for value in parameter:
            if type(value) is not float and isinstance(value, tensor):
                return True
    return False


def holds_tensor_angles(record):
    """Whether ``record``, or a gate of its blocks, holds a torch tensor as an angle.

    Only blocks kept as tuples are looked into, each once: a view over a
    packed store holds floats.
    """
    torch = sys.modules.get("torch")
    if torch is None:
        return False
    tensor = torch.Tensor
    parameter = record.parameter
    if parameter is not None:
        for value in parameter:
            if type(value) is not float and isinstance(value, tensor):
                return True
    children = record.block_gate_sequence
    if type(children) is not tuple:
        return False
    seen = {id(children)}
    pending = [children]  # the blocks still to look at, each kept so that its id stays its own
    held = []
    while pending:
        block = pending.pop()
        held.append(block)
        for gate in block:
            if _tensor_parameters(getattr(gate, "parameter", None), tensor):
                return True
            inner = getattr(gate, "block_gate_sequence", None)
            if type(inner) is tuple and id(inner) not in seen:
                seen.add(id(inner))
                pending.append(inner)
    return False


TENSOR_IN_PACKED_MESSAGE = ("OpchainPacked stores gate angles as floats, so a tensor angle would lose its gradient "
                            "there: keep gates with tensor angles in an Opchain or a Circuit (either storage), or "
                            "give float(angle).")


# Wherever qubits are given: a set has no order, and the order of the
# qubits is the order of a gate's targets and controls.
SET_OF_QUBITS_MESSAGE = "Qubits are given in order, as a list or tuple; a set has no order, got "


def duplicate_qubits_message(targets, controls):
    """What is wrong with ``targets`` and ``controls`` that name a qubit twice, in the words every door uses."""
    if len(set(targets)) != len(targets):
        return "Duplicate target qubits: " + str(list(targets)) + "."
    if len(set(controls)) != len(controls):
        return "Duplicate control qubits: " + str(list(controls)) + "."
    return ("A qubit is both a target and a control: targets " + str(list(targets)) + ", controls "
            + str(list(controls)) + ".")


# Indices a packed store holds: 32-bit signed integers.
MAX_STORED_INDEX = 2**31 - 1


class BlockPositionError(ValueError, IndexError):
    """A position inside a block that names none of its targets.

    A ValueError, as every refusal of a gate's values is; also an IndexError,
    which expanding such a block has always raised (the position indexes the
    block's targets).
    """


def check_text(text, what):
    """Refuse a name the gate store cannot hold, as the store itself does: anything but text (str, or
    bytes of UTF-8), and text without a UTF-8 form (a lone surrogate).

    Children of a block may be any objects with a gate's fields, so their
    id and name are not always str.
    """
    if isinstance(text, (bytes, bytearray)):
        try:
            text.decode("utf-8")
        except UnicodeDecodeError:
            raise ValueError(what + " " + repr(text) + " is not valid UTF-8: gate storage holds names as UTF-8 "
                             "text.") from None
        return
    if not isinstance(text, str):
        raise TypeError(what + " must be text (str), got " + type(text).__name__ + ".")
    if not text.isascii():
        try:
            text.encode("utf-8")
        except UnicodeEncodeError:
            raise ValueError(what + " " + repr(text) + " is not valid Unicode text: gate storage holds "
                             "names as UTF-8, which a lone surrogate does not have.") from None


def check_stored_values(values, what, gate_id):
    """Refuse indices outside the 32-bit signed integers the gate store holds."""
    for value in values:
        if value > MAX_STORED_INDEX or value < -MAX_STORED_INDEX - 1:
            raise ValueError(what + " " + str(value) + " of gate '" + gate_id + "' is beyond what gate storage "
                             "holds: indices from -2**31 to 2**31 - 1 = " + str(MAX_STORED_INDEX) + ".")


def _counted(count, noun):
    return str(count) + " " + noun + ("" if count == 1 else "s")


def _width_text(width):
    return _counted(width, "target")


def check_block_positions(positions, gate_id, width):
    """Refuse positions that do not name distinct targets of the enclosing block of ``width`` targets.

    A position -k .. -1 counts from the block's last target (as k - j for
    -j); the store resolves it so when it takes the block, and every other
    path reads it so. Anything outside -k .. k - 1, or two positions that
    resolve to one target, no path could run the same way. Returns whether a
    position counts from the end.
    """
    seen = {}
    for q in positions:
        if q < -width or q >= width:
            raise BlockPositionError("Block position " + str(q) + " of gate '" + gate_id + "' is outside its block of "
                                     + _width_text(width) + ": positions run from " + str(-width) + " to "
                                     + str(width - 1) + ".")
        r = q + width if q < 0 else q
        if r in seen:
            raise BlockPositionError("Block positions " + str(seen[r]) + " and " + str(q) + " of gate '" + gate_id
                                     + "' are one target, position " + str(r) + " of its block of "
                                     + _width_text(width) + " (-j counts from the end, as " + str(width)
                                     + " - j).")
        seen[r] = q
    return any(q < 0 for q in positions)


def _indices(values, what, gate_id):
    """``values`` as a tuple of ints, refused as the store refuses them: floats are not truncated."""
    if values is None:
        return ()
    if isinstance(values, (str, bytes, bytearray)) or not hasattr(values, "__iter__"):
        raise TypeError(what + "s of gate '" + gate_id + "' must be a tuple of integers, got "
                        + type(values).__name__ + ".")
    indices = []
    for value in values:
        if isinstance(value, (bool, np.bool_, float, np.floating)):
            raise TypeError(what + " " + repr(value) + " of gate '" + gate_id + "' is not an integer ("
                            + type(value).__name__ + ").")
        try:
            indices.append(operator.index(value))
        except TypeError:
            raise TypeError(what + " " + repr(value) + " of gate '" + gate_id + "' is not an integer ("
                            + type(value).__name__ + ").") from None
    check_stored_values(indices, what, gate_id)
    return tuple(indices)


def _field(gate, name, optional):
    """``gate.name``; with ``optional``, None for a field the gate leaves out."""
    return getattr(gate, name, None) if optional else getattr(gate, name)


def _check_foreign_fields(gate, gate_id, width, optional):
    """The fields of a gate that is not a `QuantumGate`, checked as its constructor would have."""
    position = "Block position" if width is not None else None
    targets = _indices(gate.target, position or "Target", gate_id)
    controls = _indices(gate.control, position or "Control", gate_id)
    states = _field(gate, "control_state", optional)
    states = (1,) * len(controls) if states is None and optional else _indices(states, "Control state", gate_id)
    for state in states:
        if state != 0 and state != 1:
            raise ValueError("Control state " + str(state) + " of gate '" + gate_id + "' is neither 0 nor 1.")
    if len(states) != len(controls):
        raise ValueError("Gate '" + gate_id + "' has " + _counted(len(states), "control state") + " for "
                         + _counted(len(controls), "control") + ".")
    if width is None and len(set(targets + controls)) != len(targets) + len(controls):
        raise ValueError(duplicate_qubits_message(targets, controls))
    parameter = _field(gate, "parameter", optional)
    if parameter is not None and not isinstance(parameter, (tuple, list)):
        raise TypeError("Parameters of gate '" + gate_id + "' must be None or a tuple of real numbers, got "
                        + type(parameter).__name__ + ".")
    # The values and their count, as the gate record's constructor takes them.
    validate_gate_parameters(gate_id, parameter)
    return targets, controls


def check_gate_fields(gate, width=None, *, optional=False, runnable=True):
    """Refuse, before anything keeps or runs it, a gate that the store or an executor cannot take.

    ``width``: the target count of the enclosing block, or None for a gate
    of the circuit itself (whose qubits its caller checks against the
    circuit). A gate with children is checked as a gate; its children are
    its caller's to walk. With ``optional``, a gate of another class may
    leave out its control states, parameters, name, matrix and classical
    targets, which then take their defaults (the GPU executor reads no
    more of a gate). Without ``runnable`` (a gate sequence's additions),
    a gate no executor can run for its shape passes, but not a stored matrix
    that would run and is not unitary. Returns whether the gate names a
    block position counting from the end.
    """
    gate_id = gate.id
    if type(gate_id) is not str and not isinstance(gate_id, str):
        # Bytes would pass the store, which reads them as UTF-8, and fail on
        # every other path: each reads the id as text.
        raise TypeError("Gate id must be text (str), got " + type(gate_id).__name__ + ".")
    if not gate_id.isascii():
        check_text(gate_id, "Gate id")
    if type(gate) is _RECORD_TYPE:
        if gate._extra is None:
            # The common record: an id, targets and angles, and nothing else to look at.
            if runnable:
                check_gate_shape(gate_id, len(gate.target), None, gate.parameter)
            if width is not None:
                check_stored_values(gate.target, "Block position", gate_id)
                return check_block_positions(gate.target, gate_id, width)
            return False
        targets, controls = gate.target, gate.control
        if width is not None:
            # Positions in the enclosing block's targets: the circuit's width
            # says nothing about them, the store's integers and the block's do.
            check_stored_values(targets, "Block position", gate_id)
            check_stored_values(controls, "Block position", gate_id)
    else:
        targets, controls = _check_foreign_fields(gate, gate_id.lower(), width, optional)
    name = _field(gate, "name", optional)
    if name is not None:  # the store names such a gate by its id
        check_text(name, "Gate name")
    classical = _field(gate, "classical_target", optional)
    if classical is not None:
        _indices(classical, "Classical bit", gate_id)
    negative = False if width is None else check_block_positions(tuple(targets) + tuple(controls), gate_id, width)
    if gate.block_gate_sequence is None:
        if runnable:
            check_gate_shape(gate_id.lower(), len(targets), _field(gate, "stored_matrix", optional),
                             _field(gate, "parameter", optional))
        else:
            check_kept_matrix(gate_id.lower(), len(targets), _field(gate, "stored_matrix", optional))
    return negative


def _kept_by_a_store(children):
    """Whether ``children`` is a view over a packed store, whose gates were checked where they entered it
    (a repeat view may stand for far more gates than could be walked)."""
    return hasattr(children, "_packed_store_native")


def check_gate_tree(gate, runnable=True):
    """`check_gate_fields` for ``gate`` and every gate of its blocks, at any depth, before anything keeps it.

    A block's children are looked at once however many gates share them
    (a lazy view over a packed store stands for that store; the owner's
    width is part of the key, since positions from the end in one block
    object mean different targets under owners of different widths), on an
    explicit stack, so that any nesting fits; a block met again inside
    itself is refused. ``runnable``: as `check_gate_fields` takes it; without
    it, a block that is a view over a packed store is not walked again.
    Returns whether a gate of a block names a position counting from the end.
    """
    check_gate_fields(gate, None, runnable=runnable)
    children = gate.block_gate_sequence
    if children is None or (not runnable and _kept_by_a_store(children)):
        return False
    negative = False
    key = _block_identity(children)
    width = len(gate.target)
    seen = {(id(key), width)}
    held = [key]  # keeps every seen object, and so its id, alive
    # The blocks being walked, by identity: one met again inside itself
    # would make a gate without end, which no path can run.
    open_blocks = set()
    pending = [(iter(children), width, _enter_block(children, open_blocks))]
    while pending:
        items, width, _ = pending[-1]
        child = next(items, _DONE)
        if child is _DONE:
            open_blocks.discard(pending.pop()[2])
            continue
        if check_gate_fields(child, width, runnable=runnable):
            negative = True
        grandchildren = child.block_gate_sequence
        if grandchildren is not None and (runnable or not _kept_by_a_store(grandchildren)):
            if id(grandchildren) in open_blocks:
                _enter_block(grandchildren, open_blocks)  # refuses it
            key = _block_identity(grandchildren)
            inner = len(child.target)
            if (id(key), inner) not in seen:
                seen.add((id(key), inner))
                held.append(key)
                pending.append((iter(grandchildren), inner, _enter_block(grandchildren, open_blocks)))
    return negative
