"""Gate records: the immutable ``QuantumGate`` and its inversion and expansion rules."""
# Compiled only: its source refuses to be imported (see quorvex._compiled),
# and the module keeps no name of the check.
from quorvex._compiled import refuse_source

refuse_source(__file__)
del refuse_source

import copy
import sys
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np

from ..expansion import PYTHON_GATE_BYTES, check_expansion

# Looked up at each read of a record's matrix.
from . import matrix as _matrices

# The walks are read from here too.
from .blocks import _DONE, _block_identity, _decomposed_count, _enter_block, _fold_blocks, _leaf_count, _walk_blocks  # noqa: F401
from .checks import SET_OF_QUBITS_MESSAGE, duplicate_qubits_message, frozen_matrix, register_record_type, same_matrix
from .validation import validate_gate_parameters

_BOOL_INDEX_MESSAGE = "Qubit indices must be integers, not bool."


def _is_tensor(value):
    torch = sys.modules.get("torch")
    return torch is not None and isinstance(value, torch.Tensor)
_FIELDS_MESSAGE = ("QuantumGate needs a gate id (str); its fields: id, target=(), control=None, control_state=None, "
                   "name=None, parameter=None, block_gate_sequence=None, matrix=None, classical_target=None.")


def _to_int_tuple(value):
    """Normalise qubit indices (targets, controls, control states, classical bits) to a tuple of ints."""
    if value is None:
        return ()
    # bool is an int subclass; a stray True must not silently mean qubit 1.
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(_BOOL_INDEX_MESSAGE)
    if isinstance(value, (int, np.integer)):
        return (int(value),)
    if isinstance(value, (list, tuple, range)):
        for item in value:
            if isinstance(item, (bool, np.bool_)):
                raise TypeError(_BOOL_INDEX_MESSAGE)
        converted = []
        try:
            for item in value:
                converted.append(int(item))
        except (TypeError, ValueError) as exc:
            raise TypeError("Qubit indices must be integers.") from exc
        return tuple(converted)
    if isinstance(value, (set, frozenset)):
        raise TypeError(SET_OF_QUBITS_MESSAGE + repr(value) + ".")
    raise TypeError("Expected int/list/tuple/range, got " + type(value).__name__)


def _normalize_gate_sequence(value):
    """Children of a composite gate: a tuple, or a read-only sequence kept by reference."""
    if value is None:
        return None
    if type(value) is tuple:
        return value
    if isinstance(value, (list, tuple)):
        return tuple(value)
    # Lazy views over a packed store are kept as they are; copying them
    # would materialise every nested gate.
    if isinstance(value, Sequence):
        return value
    raise TypeError("block_gate_sequence must be a list, tuple, or read-only gate sequence")


# --------------------------------------------------------------------------
# Inversion tables
# --------------------------------------------------------------------------

_DAG_SUFFIX = "_dag"

_SELF_INVERSE_IDS = frozenset({
    "x", "y", "z", "h", "ch", "cx", "cy", "cz", "i", "cnot", "swap",
    "mcx", "mcy", "mcz", "mch",
})

# The controlled phase gates invert to the uncontrolled inverse id: the
# controls travel with the record, so the result stays controlled.
_INVERSE_IDS = {
    "s": "s_dag",
    "s_dag": "s",
    "t": "t_dag",
    "t_dag": "t",
    "sqrtx": "sqrtx_dag",
    "sqrtx_dag": "sqrtx",
    "sqrty": "sqrty_dag",
    "sqrty_dag": "sqrty",
    "x2p": "x2m",
    "x2m": "x2p",
    "y2p": "y2m",
    "y2m": "y2p",
    "cs": "s_dag",
    "mcs": "s_dag",
    "ct": "t_dag",
    "mct": "t_dag",
}

_ANGLE_NEGATION_IDS = frozenset({
    "rx", "ry", "rz", "rzz", "p", "gp", "gphase", "global_phase",
    "crx", "cry", "crz", "cp", "mcrx", "mcry", "mcrz", "mcp",
})

# The vendor rotation (phi, theta) about an axis in the XY plane: its inverse
# turns back about the same axis, so only theta changes sign. Negating phi too
# would mirror the axis and give another gate.
_AXIS_ROTATION_IDS = frozenset({"rxy", "xyarb"})

# Gates that act on the whole register (or only record results) may have no target.
_TARGETLESS_IDS = frozenset({"gp", "gphase", "global_phase", "barrier", "measure"})


def _dagger_name(name: str) -> str:
    """Toggle the inverse suffix on a display name."""
    if name.endswith(_DAG_SUFFIX):
        return name[:-4]
    return name + _DAG_SUFFIX


def _negate_parameter_value(value):
    if value is None:
        return None
    if isinstance(value, tuple):
        return tuple([-item for item in value])
    return -value


def _negated_u(theta: float, phi: float, lam: float):
    # Typed as doubles so that only real numbers convert (float() would parse a str).
    return (-theta, -lam, -phi)


def _dagger_parameter(gate_id: str, parameter: Optional[tuple]) -> Optional[tuple]:
    """Parameters of the inverse gate."""
    if parameter is None:
        return None
    base_id = gate_id.lower().replace(_DAG_SUFFIX, "")
    if base_id in _ANGLE_NEGATION_IDS:
        return _negate_parameter_value(parameter)
    if base_id == "u":
        # U3(theta, phi, lambda)^dagger == U3(-theta, -lambda, -phi).
        theta, phi, lam = parameter
        if _is_tensor(theta) or _is_tensor(phi) or _is_tensor(lam):
            # A tensor angle stays a tensor, so that its gradient flows.
            return (-theta, -lam, -phi)
        return _negated_u(theta, phi, lam)
        return (-theta, -lam, -phi)
    if base_id in _AXIS_ROTATION_IDS and len(parameter) == 2:
        phi, theta = parameter
        return (phi, -theta)
    return parameter


def _dagger_frame(gate, open_blocks):
    """[gate, its children, their inverses so far, children last first, key]."""
    children = gate.block_gate_sequence
    if children is None:
        return [gate, None, [], iter(()), None]
    return [gate, children, [], iter(reversed(children)), _enter_block(children, open_blocks)]


def _is_own_inverse(gate):
    # A self-inverse id says nothing about children or a stored matrix.
    return (gate.id in _SELF_INVERSE_IDS and gate.block_gate_sequence is None
            and not gate.has_stored_matrix)


def _inverted_with(gate, new_children):
    """The inverse of gate, given the inverses of its children."""
    gate_id = gate.id
    if gate.has_stored_matrix:
        new_matrix = np.conj(np.asarray(gate.stored_matrix)).T
    else:
        new_matrix = None

    if gate_id in _INVERSE_IDS:
        new_id = _INVERSE_IDS[gate_id]
    elif gate_id.endswith(_DAG_SUFFIX):
        new_id = gate_id[:-4]
    else:
        new_id = gate_id

    return type(gate)(
        id=new_id,
        target=gate.target,
        control=gate.control,
        control_state=gate.control_state,
        name=_dagger_name(gate.name),
        parameter=_dagger_parameter(gate_id, gate.parameter),
        block_gate_sequence=new_children,
        matrix=new_matrix,
        classical_target=gate.classical_target,
    )


def _inverts_by_these_rules(gate):
    """Whether a child can be inverted in the parent's loop instead of by its own dagger()."""
    return isinstance(gate, QuantumGate) and type(gate).dagger is QuantumGate.dagger


def _walked_alike(block):
    """Whether a block is compared here child by child: a tuple, or a view over a packed store."""
    return type(block) is tuple or hasattr(block, "_packed_store_native")


def _records_equal(left, right):
    """``left == right`` for two gates of one class whose equality is the record's own.

    The dataclass rule (id, target, parameter, then the metadata key by key,
    each value by identity first, then by value), with blocks compared on a
    list of pairs rather than by recursion, so that any nesting fits. A pair
    of blocks is compared once: two blocks shared by reference at k levels,
    built apart, cost k comparisons, not 2**k. A pair met again while it is
    compared (a block that contains itself) adds nothing to decide.
    """
    cls = type(left)
    compared = {}  # (id, id) of two blocks -> the two, kept so that their ids stay their own
    read = 0  # gates read from packed views
    pending = [(left, right)]
    while pending:
        a, b = pending.pop()
        if a is b:
            continue
        for x, y in ((a.id, b.id), (a.target, b.target), (a.parameter, b.parameter)):
            if x is not y and not x == y:
                return False
        extra_a, extra_b = a._extra, b._extra
        if extra_a is extra_b:
            continue
        if extra_a is None or extra_b is None or len(extra_a) != len(extra_b):
            return False
        for key, x in extra_a.items():
            if key not in extra_b:
                return False
            y = extra_b[key]
            if x is y:
                continue
            if key == "matrix":
                if not same_matrix(x, y):
                    return False
                continue
            if key != "block_gate_sequence" or not (_walked_alike(x) and _walked_alike(y)):
                if not x == y:
                    return False
                continue
            kx, ky = _block_identity(x), _block_identity(y)
            if kx is ky or (id(kx), id(ky)) in compared:
                continue
            compared[(id(kx), id(ky))] = (kx, ky)
            if len(x) != len(y):
                return False
            if kx is not x or ky is not y:
                # Two views over stores on the same pages are equal, however
                # many gates they stand for; other views are read gate by
                # gate, counted first (a repeat view may stand for 2**40).
                if kx is not x and ky is not y and kx._same_records(ky):
                    continue
                read += len(x)
                check_expansion("Reading both blocks gate by gate to compare them", read, PYTHON_GATE_BYTES)
            for child_x, child_y in zip(x, y):
                if child_x is child_y:
                    continue
                if type(child_x) is cls and type(child_y) is cls:
                    pending.append((child_x, child_y))
                elif not child_x == child_y:
                    return False
    return True


# A gate's text form stops after this many characters: a block shared by
# reference at k levels would otherwise print 2**k gates.
_REPR_LIMIT = 10000


def _record_repr(gate):
    """The dataclass form of ``gate``, its blocks written out in place, cut after `_REPR_LIMIT` characters.

    Written from a list of piece makers rather than by recursion, so that
    any nesting fits, and only as far as the bound: a block of millions of
    gates costs its first few. Only tuples of gates of the record's own text
    form are written out here, anything else by its own repr.
    """
    own_repr = type(gate).__repr__
    parts = []
    size = 0
    pending = [_gate_pieces(gate, own_repr)]
    while pending:
        piece = next(pending[-1], None)
        if piece is None:
            pending.pop()
        elif type(piece) is str:
            parts.append(piece)
            size += len(piece)
            if size > _REPR_LIMIT:
                return "".join(parts)[:_REPR_LIMIT] + "..."
        elif type(piece) is tuple:
            pending.append(_block_pieces(piece, own_repr))
        else:
            pending.append(_gate_pieces(piece, own_repr))
    return "".join(parts)


def _gate_pieces(gate, own_repr):
    """The text of ``gate``: strings, and for a block of children the tuple of them, still to write."""
    yield (type(gate).__qualname__ + "(id=" + repr(gate.id) + ", target=" + repr(gate.target) + ", parameter="
           + repr(gate.parameter) + ", _extra=")
    extra = gate._extra
    if extra is None:
        yield "None)"
        return
    yield "{"
    for index, (key, value) in enumerate(extra.items()):
        yield (", " if index else "") + repr(key) + ": "
        yield value if key == "block_gate_sequence" and type(value) is tuple else repr(value)
    yield "})"


def _block_pieces(children, own_repr):
    """The text of a tuple of children: strings, and the children of the record's own text form, still to write."""
    yield "("
    for index, child in enumerate(children):
        if index:
            yield ", "
        yield child if type(child).__repr__ is own_repr else repr(child)
    yield ",)" if len(children) == 1 else ")"


# --------------------------------------------------------------------------
# Copies and pickles of nested records
# --------------------------------------------------------------------------
#
# copy and pickle recurse once per level of a nested object, a few C stack
# frames a level, and give up (RecursionError) a few hundred levels down,
# while the engine runs 1,000. A record is therefore copied and pickled
# from a list of the records with children inside its tuple blocks, walked
# children first, as the other walks of blocks are.

# Nesting up to this depth is pickled as before, gate by gate: a few frames a
# level stays well within the interpreter's limit.
_PICKLED_BY_LEVEL = 32


def _tuple_block(gate):
    """The children of ``gate`` when they are a tuple, else None."""
    extra = gate._extra
    if extra is None:
        return None
    block = extra.get("block_gate_sequence")
    return block if type(block) is tuple else None


def _nested_records(gate):
    """The records of ``gate``'s class with a tuple block inside ``gate``, at any depth, each once, every
    one after those inside it, ``gate`` itself last."""
    cls = type(gate)
    order = []
    seen = {id(gate)}
    stack = [(gate, iter(_tuple_block(gate) or ()))]
    while stack:
        child = next(stack[-1][1], _DONE)
        if child is _DONE:
            order.append(stack.pop()[0])
            continue
        if type(child) is not cls or id(child) in seen:
            continue
        children = _tuple_block(child)
        if children is None:
            continue
        seen.add(id(child))
        stack.append((child, iter(children)))
    return order


def _nested_deeper_than(gate, levels):
    """Whether records with tuple blocks lie more than ``levels`` levels deep inside ``gate``."""
    cls = type(gate)
    level = [gate]
    for _ in range(levels):
        below = {}
        for record in level:
            for child in _tuple_block(record):
                if type(child) is cls and _tuple_block(child) is not None:
                    below[id(child)] = child
        if not below:
            return False
        level = list(below.values())
    return True


def _flat_nesting(gate):
    """``gate`` and the records with tuple blocks inside it as flat lists that refer to each other by position.

    Each record is (class, id, target, parameter, metadata without the
    block, position of its block); each block is (children, links): the
    children with None at a record of the list, which links pairs with its
    position. Gates without children stay as they are: pickling them
    nests no further.
    """
    order = _nested_records(gate)
    position = {id(record): index for index, record in enumerate(order)}
    blocks = []
    block_position = {}
    records = []
    for record in order:
        children = _tuple_block(record)
        at = block_position.get(id(children))
        if at is None:
            links = []
            kept = []
            for index, child in enumerate(children):
                linked = position.get(id(child))
                if linked is not None and child is order[linked]:
                    links.append((index, linked))
                    kept.append(None)
                else:
                    kept.append(child)
            at = block_position[id(children)] = len(blocks)
            blocks.append((tuple(kept), tuple(links)))
        extra = {key: value for key, value in record._extra.items() if key != "block_gate_sequence"}
        records.append((type(record), record.id, record.target, record.parameter, extra, at))
    return records, blocks


def _from_flat_nesting(records, blocks):
    """The record that `_flat_nesting` laid out: the last of ``records``, rebuilt first to last."""
    made = []
    made_blocks = {}
    for cls, gate_id, target, parameter, extra, at in records:
        block = made_blocks.get(at)
        if block is None:
            children, links = blocks[at]
            children = list(children)
            for index, linked in links:
                children[index] = made[linked]
            block = made_blocks[at] = tuple(children)
        gate = object.__new__(cls)
        extra = _refrozen(dict(extra))
        extra["block_gate_sequence"] = block
        object.__setattr__(gate, "id", gate_id)
        object.__setattr__(gate, "target", target)
        object.__setattr__(gate, "parameter", parameter)
        object.__setattr__(gate, "_extra", extra)
        made.append(gate)
    return made[-1]


def _refrozen(extra):
    """``extra`` of a record read back from a pickle, its matrix (a new, writable array) frozen again."""
    if type(extra.get("matrix")) is np.ndarray:
        extra["matrix"] = frozen_matrix(extra["matrix"])
    return extra


def _record_from_fields(gate_id, target, parameter, extra):
    """A record of the class itself with a matrix, read back from a pickle: what runs is still a read-only copy."""
    gate = object.__new__(QuantumGate)
    object.__setattr__(gate, "id", gate_id)
    object.__setattr__(gate, "target", target)
    object.__setattr__(gate, "parameter", parameter)
    object.__setattr__(gate, "_extra", _refrozen(dict(extra)))
    return gate


def _deep_copy_record(gate, memo):
    """``copy.deepcopy`` of a record of the class itself: the records with tuple blocks inside it copied
    children first, each once, every other value by ``copy.deepcopy``; ``memo`` keeps what is shared, shared."""
    kept = memo.setdefault(id(memo), [])  # the originals, so that no id in memo is taken by another object
    for record in _nested_records(gate):
        if id(record) in memo:
            continue
        extra = record._extra
        copied = {}
        if extra is not None:
            for key, value in extra.items():
                if key == "block_gate_sequence" and type(value) is tuple:
                    block = memo.get(id(value))
                    if block is None:
                        # The records among the children are in memo already.
                        block = tuple([copy.deepcopy(child, memo) for child in value])
                        memo[id(value)] = block
                        kept.append(value)
                    copied[key] = block
                elif key == "matrix" and isinstance(value, np.ndarray) and frozen_matrix(value) is value:
                    # The copy stays read-only, as the matrix a record keeps is.
                    matrix = copy.deepcopy(value, memo)
                    matrix.setflags(write=False)
                    copied[key] = matrix
                else:
                    copied[key] = copy.deepcopy(value, memo)
        made = object.__new__(type(record))
        object.__setattr__(made, "id", copy.deepcopy(record.id, memo))
        object.__setattr__(made, "target", copy.deepcopy(record.target, memo))
        object.__setattr__(made, "parameter", copy.deepcopy(record.parameter, memo))
        object.__setattr__(made, "_extra", copied if extra is not None else None)
        memo[id(record)] = made
        kept.append(record)
    return memo[id(gate)]


# --------------------------------------------------------------------------
# The record
# --------------------------------------------------------------------------

class QuantumGate:
    """Compact immutable record describing a primitive or composite gate.

    Only ``id``, ``target`` and ``parameter`` are stored for a common gate;
    controls, a non-default control state, a custom display name, an explicit
    matrix, the children of a composite gate and classical result bits live in
    ``_extra``, which exists only when one of them differs from its default.
    """

    id: str
    target: tuple[int, ...]
    parameter: tuple[float, ...] | None
    _extra: Optional[dict[str, Any]]

    def __init__(self, id: str = None, target=(), control=None, control_state=None,
                 name: str = None, parameter=None, block_gate_sequence=None,
                 matrix=None, classical_target=None, *, _extra: dict = None):
        if id is None:
            raise TypeError(_FIELDS_MESSAGE)
        gate_id = id.lower()
        targets = _to_int_tuple(target)
        controls = _to_int_tuple(control)
        parameter = validate_gate_parameters(gate_id, parameter)
        block = _normalize_gate_sequence(block_gate_sequence)
        classical = None if classical_target is None else _to_int_tuple(classical_target)
        if control_state is None:
            states = (1,) * len(controls)
        else:
            states = _to_int_tuple(control_state)

        if not targets and gate_id not in _TARGETLESS_IDS:
            raise ValueError("QuantumGate must have at least one target qubit.")

        if gate_id == "unitary" and matrix is not None:
            try:
                shape = matrix.shape
            except AttributeError:
                shape = None
            if shape is None:
                # np.shape would read the None attribute again; the array
                # conversion goes by the object's content instead.
                shape = np.asarray(matrix).shape
            shape = tuple(shape)
            num_targets = len(targets)
            expected = (2 ** num_targets, 2 ** num_targets)
            if shape != expected:
                label = "target qubit" if num_targets == 1 else "target qubits"
                raise ValueError(
                    "Unitary matrix must have shape " + str(expected) + " for "
                    + str(num_targets) + " " + label + "; got " + str(shape) + ".")

        qubits = targets + controls
        if len(set(qubits)) != len(qubits):
            raise ValueError(duplicate_qubits_message(targets, controls))
        if len(states) != len(controls):
            raise ValueError("control_state length must equal number of control qubits.")
        for state in states:
            if state != 0 and state != 1:
                raise ValueError("control_state must contain only 0 or 1.")

        extra = dict(_extra) if _extra else {}
        if controls:
            extra["control"] = controls
        if states != (1,) * len(states):
            extra["control_state"] = states
        default_name = gate_id.upper()
        display_name = default_name if name is None else name
        if display_name != default_name:
            extra["name"] = display_name
        if matrix is not None:
            # A copy, read-only: what runs is what was checked where it entered.
            extra["matrix"] = frozen_matrix(matrix)
        if block is not None:
            extra["block_gate_sequence"] = block
        if classical is not None:
            extra["classical_target"] = classical

        object.__setattr__(self, "id", gate_id)
        object.__setattr__(self, "target", targets)
        object.__setattr__(self, "parameter", parameter)
        object.__setattr__(self, "_extra", extra if extra else None)

    @property
    def control(self) -> tuple:
        extra = self._extra
        if extra is None:
            return ()
        return extra.get("control", ())

    @property
    def control_state(self) -> tuple:
        extra = self._extra
        if extra is not None and "control_state" in extra:
            return extra["control_state"]
        return (1,) * len(self.control)

    @property
    def name(self) -> str:
        extra = self._extra
        if extra is None:
            return self.id.upper()
        return extra.get("name", self.id.upper())

    @property
    def block_gate_sequence(self):
        extra = self._extra
        if extra is None:
            return None
        return extra.get("block_gate_sequence")

    @property
    def classical_target(self) -> Optional[tuple]:
        extra = self._extra
        if extra is None:
            return None
        return extra.get("classical_target")

    @property
    def has_stored_matrix(self):
        extra = self._extra
        return extra is not None and extra.get("matrix") is not None

    @property
    def stored_matrix(self):
        extra = self._extra
        if extra is None:
            return None
        return extra.get("matrix")

    @property
    def matrix(self):
        return _matrices.resolve_numpy_base_matrix(self, dtype=np.complex128)

    @property
    def qubits(self) -> tuple:
        return self.control + self.target

    def __eq__(self, other):
        if other.__class__ is not self.__class__:
            return NotImplemented
        extra, other_extra = self._extra, other._extra
        if ((extra is None or ("block_gate_sequence" not in extra and "matrix" not in extra))
                and (other_extra is None or ("block_gate_sequence" not in other_extra
                                             and "matrix" not in other_extra))):
            # Without blocks and matrices the dataclass rule itself is the walk.
            return (self.id, self.target, self.parameter, extra) == (other.id, other.target, other.parameter,
                                                                     other_extra)
        return _records_equal(self, other)

    def __hash__(self):
        # The dataclass rule; a tensor angle's value may change after the
        # gate is hashed, and equal gates would hash apart by its identity.
        parameter = self.parameter
        if parameter is not None:
            for value in parameter:
                if type(value) is not float and _is_tensor(value):
                    raise TypeError("unhashable QuantumGate: it holds a tensor angle, whose value may change.")
        return hash((self.id, self.target, parameter, self._extra))

    def __repr__(self):
        return _record_repr(self)

    def replace(self, **changes):
        """Return a new gate of the same class with some fields changed."""
        fields = {
            "id": self.id,
            "target": self.target,
            "control": self.control,
            "control_state": self.control_state,
            "name": self.name,
            "parameter": self.parameter,
            "block_gate_sequence": self.block_gate_sequence,
            "matrix": self.stored_matrix,
            "classical_target": self.classical_target,
        }
        unknown = sorted([key for key in changes if key not in fields])
        if unknown:
            raise TypeError("Unknown QuantumGate field(s): " + ", ".join(unknown))
        fields.update(changes)
        return type(self)(**fields)

    def __deepcopy__(self, memo):
        if type(self) is not QuantumGate:
            # A class of the caller's may keep more than the four fields.
            return copy._reconstruct(self, memo, *self.__reduce_ex__(4))
        return _deep_copy_record(self, memo)

    def __reduce_ex__(self, protocol):
        # The four fields, restored without the constructor; a record nested
        # deeper than pickling gate by gate can go is laid out flat.
        if type(self) is QuantumGate and _tuple_block(self) is not None \
                and _nested_deeper_than(self, _PICKLED_BY_LEVEL):
            return (_from_flat_nesting, _flat_nesting(self))
        extra = self._extra
        if type(self) is QuantumGate and extra is not None and "matrix" in extra:
            return (_record_from_fields, (self.id, self.target, self.parameter, extra))
        return object.__reduce_ex__(self, protocol)

    def __str__(self):
        parts = [str(self.name)]
        if self.parameter is not None:
            parts.append("params=" + str(self.parameter))
        parts.append("targets=" + str(self.target))
        control = self.control
        if control:
            parts.append("controls=" + str(control))
        control_state = self.control_state
        if control_state:
            parts.append("ctrl_state=" + str(control_state))
        return "QuantumGate(" + ", ".join(parts) + ")"

    def dagger(self):
        """Return the inverse gate (the receiver itself for a plain self-inverse gate).

        A composite gate's children are inverted bottom-up with an explicit
        stack rather than by recursion, so that any depth of nesting fits
        in the C stack. Each gate object, and each block object, is inverted
        once: a block shared by reference at k levels costs k inversions,
        not 2**k, and its inverse is shared as the block was.
        """
        if _is_own_inverse(self):
            return self
        open_blocks = set()
        # id -> (the gate or block, kept so that its id stays its own, its
        # inverse or the inverses of its children)
        inverted_gates = {}
        inverted_blocks = {}
        stack = [_dagger_frame(self, open_blocks)]
        while True:
            frame = stack[-1]
            child = next(frame[3], _DONE)
            if child is _DONE:
                stack.pop()
                open_blocks.discard(frame[4])
                block = frame[1]
                if block is None:
                    children = None
                else:
                    children = tuple(frame[2])
                    identity = _block_identity(block)
                    inverted_blocks[id(identity)] = (identity, children)
                inverted = _inverted_with(frame[0], children)
                if not stack:
                    return inverted
                inverted_gates[id(frame[0])] = (frame[0], inverted)
                stack[-1][2].append(inverted)
            elif _inverts_by_these_rules(child) and not _is_own_inverse(child):
                known = inverted_gates.get(id(child))
                if known is None:
                    block = child.block_gate_sequence
                    known_block = None if block is None else inverted_blocks.get(id(_block_identity(block)))
                    if known_block is None:
                        stack.append(_dagger_frame(child, open_blocks))
                        continue
                    known = (child, _inverted_with(child, known_block[1]))
                    inverted_gates[id(child)] = known
                frame[2].append(known[1])
            else:
                frame[2].append(child.dagger())

    def decompose(self, name=None):
        """Expand a composite gate by one level onto the circuit's qubits."""
        children = self.block_gate_sequence
        if children is None:
            return [self]
        if len(children) == 0:
            return []
        if name is not None:
            selection = [name] if isinstance(name, str) else name
            if self.name not in selection:
                return [self]

        targets = self.target
        controls = self.control
        states = self.control_state
        cls = type(self)
        placed = []
        for child in children:
            placed.append(cls(
                id=child.id,
                target=tuple([targets[q] for q in child.target]),
                control=controls + tuple([targets[q] for q in child.control]),
                control_state=states + tuple(child.control_state),
                name=child.name,
                parameter=child.parameter,
                block_gate_sequence=child.block_gate_sequence,
                matrix=child.stored_matrix,
                classical_target=child.classical_target,
            ))
        return placed


QuantumGate = dataclass(frozen=True, slots=True, init=False)(QuantumGate)
register_record_type(QuantumGate)


def replace_gate(gate, **changes):
    """Return ``gate`` with the given fields replaced."""
    return gate.replace(**changes)
