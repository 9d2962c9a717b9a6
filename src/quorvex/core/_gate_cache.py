"""What a circuit derives from its gate list, in one place: `GateCache`.

The circuit's gate list (`Circuit._gates`) is the truth. From it the circuit
derives, on demand:

- the sequence `gate_sequence` hands out (an `Opchain` or `OpchainPacked`),
  which stays bound to the circuit while anyone holds it: edits made through
  it are taken back at the circuit's next use, and gates the circuit adds
  are added to it too, so the two never part;
- for list storage, the `QuantumGate` records of the gates, made once each;
- for list storage, the packed store the native executor walks (packed
  storage walks its own).

Whether anyone besides the circuit holds the bound sequence is asked of
reference counts, in `_held_elsewhere` alone.
"""
import operator
import sys
from typing import NamedTuple

from ._arguments import _check_qubits
from ._packed import _encode, _native_store_type
from ._records import _check_record, _from_record, _to_record

_TENSOR_EDIT = ("The packed gate sequence of a circuit with tensor angles was edited; its records hold the angles "
                "as floats, so the edit cannot be taken back without losing them. Add gates through the circuit, "
                "or assign gate_sequence.")


class _CountingList(list):
    """The list of a circuit's `Opchain`: it counts the changes made through
    it, so that the circuit sees at once whether a caller edited the
    sequence, without comparing every record at every add."""

    __slots__ = ("edits",)

    def __init__(self, items=()):
        super().__init__(items)
        self.edits = 0

    def __reduce__(self):
        # Unpickling a list puts its items in through append or extend,
        # which count, before a slot could be set: rebuilt with its count.
        return (_counting_list, (list(self), self.edits))


def _counting_list(items, edits):
    made = _CountingList(items)
    made.edits = edits
    return made


def _counted_change(name):
    change = getattr(list, name)

    def counted(self, *args, **kwargs):
        self.edits += 1
        return change(self, *args, **kwargs)

    counted.__name__ = counted.__qualname__ = name
    return counted


for _name in ("append", "extend", "insert", "pop", "remove", "clear", "sort", "reverse", "__setitem__",
              "__delitem__", "__iadd__", "__imul__"):
    setattr(_CountingList, _name, _counted_change(_name))
del _name


def _held_elsewhere(obj, kept):
    """Whether anything besides the circuit's ``kept`` references to ``obj`` holds it.

    Pass ``obj`` straight from the attribute that keeps it, never through a
    local name: `sys.getrefcount` counts its own argument and this
    function's parameter, and nothing else of the caller's may. Weak
    references need not count: let go, the object is gone. Asked when the
    circuit adds gates while a sequence is bound: one that no one else can
    reach is let go instead of being kept in step, since making a record
    per added gate costs several times the add itself. A reference counted
    in excess (a debugger's frame, a cycle not yet collected) only keeps a
    sequence in step that could have been let go.
    """
    return sys.getrefcount(obj) - 2 > kept


def _same_items(listed, records):
    return len(listed) == len(records) and all(map(operator.is_, listed, records))


class _BuiltStore(NamedTuple):
    """A packed store made for the native executor from the first ``length`` gates of the list ``source``.

    Never written once built, so copies of the circuit share it; replaced
    as a whole, so that a thread reading it sees one consistent triple.
    """

    store: object
    length: int
    source: list


class GateCache:
    """The derived state of one circuit; a copy of the circuit gets its own.

    Fields, empty until first needed:

    - ``sequence``: the sequence handed out by `gate_sequence`, bound to the
      circuit (see the module docstring) until it is let go.
    - ``listed`` (list storage): the bound sequence's list; after the
      sequence is let go, the list the next read hands out, extended then
      with the records of the gates added meanwhile.
    - ``edits`` (list storage): ``listed.edits`` when the circuit last took
      the sequence's gates; unused when a caller put a list of its own in
      place, which is compared item by item with ``records`` instead.
    - ``records``, ``source`` (list storage): the records of the first
      gates of the gate list ``source``, one per gate, as they were when
      the circuit last took them: an edit leaves in place the records that
      stand for the circuit's gates, tensor angles included.
    - ``native``, ``version`` (packed storage): the bound sequence's store
      and its version when the circuit last took its gates.
    - ``built`` (list storage): the `_BuiltStore` the native executor
      last walked.
    """

    __slots__ = ("sequence", "listed", "edits", "records", "source", "native", "version", "built")

    def __init__(self):
        self.sequence = None
        self.listed = None
        self.edits = 0
        self.records = None
        self.source = None
        self.native = None
        self.version = 0
        self.built = None

    # ------------------------------------------------------------------
    # The bound sequence

    def edited_gates(self, circuit):
        """The gates of the bound sequence if a caller edited it, else None; changes nothing."""
        sequence = self.sequence
        if sequence is None:
            return None
        if self.native is not None:
            if sequence._native is self.native and self.native.version == self.version:
                return None
            if circuit._tensor_gates:
                raise TypeError(_TENSOR_EDIT)
            return circuit._gates_of_sequence(sequence, int(sequence._num_qubits))
        data = sequence._data
        if data is self.listed and (data.edits == self.edits if type(data) is _CountingList
                                    else _same_items(data, self.records)):
            return None
        width = int(sequence._num_qubits)
        # Records the caller left in place stand for the gates they came
        # from, tensor angles included.
        known = {id(record): gate for record, gate in zip(self.records, circuit._gates)}
        items = list(sequence.data())
        gates = []
        for item, record in zip(items, circuit._records_of(sequence)):
            gate = known.get(id(item))
            if gate is None:
                gate = _from_record(_check_record(record, width))
            else:
                _check_qubits(tuple(record.target), tuple(record.control), width)
            gates.append(gate)
        return gates

    def took_edits(self, circuit):
        """Called once the circuit made the bound sequence's edited gates its own: it stays bound."""
        self.built = None
        self._bind(circuit, self.sequence)
        if self.native is None:
            self.records, self.source = list(self.listed), circuit._gates

    def _bind(self, circuit, sequence):
        """Bind ``sequence``, whose gates are the circuit's now (``records`` stands for them, list storage)."""
        self.sequence = sequence
        if circuit._storage == "packed":
            self.native = sequence._native
            self.version = self.native.version
            return
        listed = sequence._data
        self.listed = listed
        self.edits = listed.edits if type(listed) is _CountingList else 0

    def held(self):
        """Whether anyone besides the circuit holds the bound sequence (or, list storage, its list)."""
        if self.native is not None:
            return _held_elsewhere(self.sequence, 1)
        # The sequence keeps its list too.
        return _held_elsewhere(self.sequence, 1) or _held_elsewhere(self.listed, 2)

    def rebind(self, circuit, sequence):
        """Bind ``sequence`` to ``circuit`` again, the two loaded from one pickle (or deep copy), in which the
        circuit's gates were the sequence's."""
        self._bind(circuit, sequence)
        if self.native is None:
            self.records, self.source = list(self.listed), circuit._gates

    def read(self, circuit):
        """The bound sequence, bound first if there is none."""
        if self.sequence is not None:
            try:
                circuit._sync()
            except (TypeError, ValueError):
                # A bad edit: hand the sequence back so that it can be
                # repaired; the circuit refuses to use it until then.
                pass
            return self.sequence
        if circuit._storage == "packed":
            from ..backend.opchain.packed import OpchainPacked
            sequence = OpchainPacked(circuit._num_qubits, circuit.name, _native=circuit._gates.sequence_store())
        else:
            from ..backend.opchain.opchain import Opchain
            listed = self._records_listed(circuit)
            sequence = Opchain(circuit._num_qubits, circuit.name)
            sequence._data = listed
        if self.sequence is not None:  # bound meanwhile, by a read this one met: one sequence is the circuit's
            return self.sequence
        self._bind(circuit, sequence)
        return sequence

    def _records_listed(self, circuit):
        """The list a new list-storage sequence hands out: the records of every gate."""
        gates = circuit._gates
        if circuit._tensor_gates:
            # Tensor angles are read as their current floats at every read.
            self.source, self.records = gates, [_to_record(gate) for gate in gates]
            self.listed = _CountingList(self.records)
            return self.listed
        records, listed = self.records, self.listed
        # A list a caller put in place is compared item by item at every use
        # while it is bound: once no one else holds it, a counting one.
        if (self.source is not gates or records is None or type(listed) is not _CountingList
                or len(records) > len(gates) or len(listed) != len(records)):
            records, listed = [], _CountingList()
            self.source, self.records, self.listed = gates, records, listed
        start = len(records)
        if start < len(gates):
            added = [_to_record(gate) for gate in gates[start:]]
            # One step each, after the records are made: a read that met
            # this one meanwhile is overwritten with the same gates, not
            # followed by them a second time. The list's own method: the
            # circuit's change is not a caller's edit.
            records[start:] = added
            list.__setitem__(listed, slice(start, None), added)
        return listed

    def before_change(self, circuit):
        """Called before the circuit adds gates while a sequence is bound.

        Takes the sequence's edits (a bad one refuses the change), then lets
        the sequence go when no one else holds it. Returns the gate count
        from which `after_change` adds the new gates to a sequence still
        bound, or None.
        """
        circuit._sync()
        if self.held():
            return len(circuit._gates)
        self.sequence = None
        self.native = None
        if circuit._tensor_gates:
            self.listed = None
        return None

    def after_change(self, circuit, start):
        """Add the circuit's gates from ``start`` on to the bound sequence."""
        if self.native is not None:
            circuit._gates.write_to(self.native, start)
            self.version = self.native.version
            return
        added = [_to_record(gate) for gate in circuit._gates[start:]]
        self.records.extend(added)
        list.extend(self.listed, added)

    # ------------------------------------------------------------------
    # The store the native executor walks

    def native_store(self, gates):
        """The packed store of ``gates`` (list storage), extended from the last one built."""
        built = self.built
        if built is not None and built.source is gates and built.length <= len(gates):
            if built.length == len(gates):
                return built.store
            # A private copy (pages are shared until written), so a store
            # another thread is running stays as it was.
            store = built.store.copy()
            _encode(store, gates[built.length:])
        else:
            store = _native_store_type()()
            _encode(store, gates)
        self.built = _BuiltStore(store, len(gates), gates)
        return store

    def share_store(self, other, gates, copied):
        """Give ``other``, the cache of a copy whose gates ``copied`` copy ``gates``, the store built here."""
        built = self.built
        if built is not None and built.source is gates and built.length <= len(gates):
            other.built = _BuiltStore(built.store, built.length, copied)
