"""Sequences do work in proportion to what they touch: packed edits write the
records they change and the pages those are on, repeat views compare by
structure, a list circuit read while its last read is held copies no gates,
and gates nested as deep as the engine runs copy and pickle."""
import copy
import pickle
import random
import weakref

import numpy as np
import pytest

import quorvex.backend.opchain.packed as packed_module
import quorvex.core._gate_cache as cache_module
from quorvex.backend.gate.morlith import QuantumGate
from quorvex.backend.opchain.opchain import Opchain
from quorvex.backend.opchain.packed import OpchainPacked
from quorvex.core import Circuit

PAGE = 16384  # records on a page of the store


def numbered(k):
    """A gate that says which one it is."""
    return QuantumGate("rz", (k % 3,), parameter=(float(k),))


def number(gate):
    return int(gate.parameter[0])


def packed_of(count):
    seq = OpchainPacked(3)
    for k in range(count):
        seq.add_gate(numbered(k))
    return seq


def numbers(seq):
    return [int(seq._native.components(i)[4][0]) for i in range(len(seq))]


# --- packed edits write what they touch ---------------------------------------

G = numbered(-1)

EDITS = [
    ("pop", lambda d: d.pop()),
    ("pop loop", lambda d: [d.pop() for _ in range(1000)]),
    ("delete the last", lambda d: d.__delitem__(-1)),
    ("delete a tail slice", lambda d: d.__delitem__(slice(-300, None))),
    ("delete the first", lambda d: d.__delitem__(0)),
    ("delete a head slice", lambda d: d.__delitem__(slice(0, 300))),
    ("extended delete", lambda d: d.__delitem__(slice(-1, -40, -3))),
    ("set the last", lambda d: d.__setitem__(-1, G)),
    ("set one in the middle", lambda d: d.__setitem__(PAGE + 7, G)),
    ("extended assignment", lambda d: d.__setitem__(slice(PAGE, PAGE + 40, 2), [G] * 20)),
    ("slice assignment", lambda d: d.__setitem__(slice(PAGE + 5, PAGE + 9), [G, G])),
    ("insert in the middle", lambda d: d.insert(PAGE + 3, G)),
    ("insert at the front", lambda d: d.insert(0, G)),
    ("append", lambda d: d.append(G)),
]


@pytest.mark.parametrize("edit", [e[1] for e in EDITS], ids=[e[0] for e in EDITS])
def test_an_edit_through_the_view_leaves_the_pages_it_does_not_touch_shared(edit):
    # Three pages, all shared with a copy: an edit writes one of them at most
    # (a rewrite of the sequence would share none).
    seq = packed_of(2 * PAGE + 500)
    kept = seq.copy()
    want = list(range(len(seq)))
    version = seq.version
    edit(seq.data())
    edit(want)
    assert kept.storage_breakdown["shared_record_pages"] >= 2
    assert numbers(seq) == [number(k) if isinstance(k, QuantumGate) else k for k in want]
    assert numbers(kept) == list(range(2 * PAGE + 500))
    assert seq.version > version


def test_edits_in_a_row_match_a_list_and_leave_few_slices():
    rng = random.Random(51)
    seq = packed_of(3 * PAGE)
    want = list(range(3 * PAGE))
    copies = []
    fresh = 10 ** 6
    for step in range(400):
        if step % 50 == 0:
            copies.append((seq.copy(), list(want)))
        data = seq.data()
        position = rng.randrange(len(want))
        kind = rng.randrange(6)
        if kind == 0:
            data[position] = want[position] = numbered(fresh)
        elif kind == 1:
            del data[position]
            del want[position]
        elif kind == 2:
            data.insert(position, numbered(fresh))
            want.insert(position, numbered(fresh))
        elif kind == 3:
            stop = position + rng.randrange(1, 2000)
            del data[position:stop]
            del want[position:stop]
        elif kind == 4:
            run = [numbered(fresh + i) for i in range(rng.randrange(0, 3000))]
            data[position:position + 5] = run
            want[position:position + 5] = run
        else:
            for k in range(position, min(position + 300, len(want)), 7):
                data[k] = want[k] = numbered(fresh + k)
        fresh += 10 ** 4
    as_numbers = [w if type(w) is int else number(w) for w in want]
    assert numbers(seq) == as_numbers
    for kept, kept_want in copies:
        assert numbers(kept) == [w if type(w) is int else number(w) for w in kept_want]
    # single edits in a row gather into pages, not a slice per edited record
    assert seq.storage_breakdown["record_slices"] < 400


def test_edits_let_the_python_objects_of_what_they_dropped_go():
    seq = OpchainPacked(1)
    for _ in range(10):
        seq.add_gate(QuantumGate("x", (0,)))
    first = np.eye(2, dtype=complex)
    seen = weakref.ref(first)
    seq.data()[-1] = QuantumGate("unitary", (0,), matrix=first)
    del first
    for _ in range(300):
        seq.data()[-1] = QuantumGate("unitary", (0,), matrix=np.eye(2, dtype=complex))
    assert seen() is None
    assert seq.storage_breakdown["resource_count"] <= 2 * 10 + 64
    assert [g.id for g in seq.data()] == ["x"] * 9 + ["unitary"]


# --- repeat views: structure first, any other walk counted ---------------------

@pytest.fixture
def reads_counted(monkeypatch):
    """Fails a test at the 1000th gate read back from a packed store."""
    reads = [0]

    def counting(original):
        def read(*args):
            reads[0] += 1
            assert reads[0] < 1000, "a walk read the gates one by one"
            return original(*args)
        return read

    monkeypatch.setattr(packed_module, "_gate_fields", counting(packed_module._gate_fields))
    monkeypatch.setattr(OpchainPacked, "_snapshot_native", staticmethod(counting(OpchainPacked._snapshot_native)))
    return reads


def repeated(times, gate_id="x"):
    base = OpchainPacked(1)
    base.add_gate(QuantumGate(gate_id, (0,)))
    return base, base.repeat(times)


def block_over(sequence):
    return QuantumGate("block", (0,), block_gate_sequence=sequence.data())


def test_views_with_equal_structure_compare_equal_at_once(reads_counted):
    base, a = repeated(2 ** 40)
    b = base.repeat(2 ** 40)
    assert a.data() == b.data()
    assert block_over(a) == block_over(b)
    assert a.repeat(2).data() == base.repeat(2 ** 41).data()
    assert not a.data() == base.repeat(2 ** 39).data()  # lengths differ
    copied = packed_of(3 * PAGE)
    assert copied.data() == copied.copy().data()


def test_other_walks_over_huge_views_are_refused_with_their_count(reads_counted):
    _, a = repeated(2 ** 40)
    _, other = repeated(2 ** 40)
    for compare in (lambda: a.data() == other.data(), lambda: block_over(a) == block_over(other)):
        with pytest.raises(MemoryError, match=r"compare them would make 1099511627776 gates"):
            compare()
    with pytest.raises(MemoryError, match="Reading a slice"):
        a.data()[:]
    assert [g.id for g in a.data()[:3]] == ["x"] * 3
    # equal gates on other pages, few enough to read: compared gate by gate
    _, small = repeated(200)
    _, also = repeated(200)
    assert small.data() == also.data()


def test_a_whole_view_replaced_through_its_list_view_as_through_the_setter(reads_counted):
    h = QuantumGate("h", (0,))
    _, by_slice = repeated(2 ** 40)
    _, by_setter = repeated(2 ** 40)
    by_slice.data()[:] = [h]
    by_setter._data = [h]
    assert len(by_slice) == len(by_setter) == 1 and by_slice.data() == by_setter.data()
    _, cleared = repeated(2 ** 40)
    del cleared.data()[:]
    assert len(cleared) == 0
    _, view = repeated(2 ** 40)
    with pytest.raises(MemoryError, match="Writing out the repeated sequence"):
        view.data()[1:] = [h]


# --- a list circuit read while its last read is held ---------------------------

@pytest.fixture
def listed_copies(monkeypatch):
    """How many records the sequence lists of list-storage circuits were made with."""
    copied = [0]
    original = cache_module._CountingList

    class Counted(original):
        __slots__ = ()

        def __init__(self, items=()):
            super().__init__(items)
            copied[0] += len(self)

    monkeypatch.setattr(cache_module, "_CountingList", Counted)
    return copied


@pytest.mark.parametrize("keep", [True, False], ids=["read kept", "read dropped"])
def test_reading_and_adding_copies_no_gates(listed_copies, keep):
    c = Circuit(4)
    held = []
    for i in range(400):
        s = c.gate_sequence
        if keep and i in (0, 150):
            held.append(s)
        del s
        c.h(i % 4)
    assert listed_copies[0] < 400  # one copy per read would make 80,000
    assert len(c.gate_sequence.data()) == 400
    # a held read is the circuit's: it shows every gate, and its edits count
    for s in held:
        assert s is c.gate_sequence and len(s.data()) == 400
    c.gate_sequence.data().append(QuantumGate("x", (0,)))
    assert len(c.gate_sequence.data()) == 401
    np.testing.assert_allclose(np.abs(c.execute().state), np.eye(16)[1], atol=1e-12)


HOLDERS = [
    ("the list", lambda s: s.data()),
    ("an edited list", lambda s: s.data().append(QuantumGate("z", (1,))) or s.data()),
    ("another list", lambda s: setattr(s, "_data", [QuantumGate("z", (1,))]) or s.data()),
]


@pytest.mark.parametrize("keep", [True, False], ids=["sequence kept", "list alone kept"])
@pytest.mark.parametrize("hold", [h[1] for h in HOLDERS], ids=[h[0] for h in HOLDERS])
def test_a_held_read_follows_the_circuit_both_ways(hold, keep):
    c = Circuit(2)
    c.h(0)
    first = c.gate_sequence
    seen = hold(first)
    if not keep:
        del first
    before = [g.id for g in seen]
    c.x(1)
    assert [g.id for g in seen] == before + ["x"]
    assert [g.id for g in c.gate_sequence.data()] == before + ["x"]
    seen.append(QuantumGate("h", (1,)))
    c.h(0)
    assert [g.id for g in seen] == [g.id for g in c.gate_sequence.data()] == before + ["x", "h", "h"]
    if keep:
        assert c.gate_sequence is first


@pytest.mark.parametrize("round_trip", [copy.deepcopy, lambda o: pickle.loads(pickle.dumps(o))],
                         ids=["deepcopy", "pickle"])
def test_held_reads_round_trip(round_trip):
    c = Circuit(2)
    c.h(0)
    s = c.gate_sequence
    c.x(1)
    s.data().append(QuantumGate("z", (0,)))
    other = round_trip(c)  # takes the edit, not the sequence
    assert [g.id for g in round_trip(s).data()] == ["h", "x", "z"]
    assert [g.id for g in other.gate_sequence.data()] == ["h", "x", "z"]
    other.h(0)
    assert [g.id for g in other.gate_sequence.data()] == ["h", "x", "z", "h"]
    assert [g.id for g in s.data()] == ["h", "x", "z"]
    s.data().pop(0)
    assert [g.id for g in c.gate_sequence.data()] == ["x", "z"]
    assert [g.id for g in other.gate_sequence.data()] == ["h", "x", "z", "h"]


# --- copies and pickles of deep nesting -----------------------------------------

DEPTH = 1000  # as deep as the engine runs


def nested(depth):
    """A gate nested depth levels, its block shared twice at every level."""
    gate = QuantumGate("unitary", (0,), matrix=np.eye(2, dtype=complex), name="leaf")
    for _ in range(depth):
        gate = QuantumGate("block", (0, 1), block_gate_sequence=(QuantumGate("h", (1,)), gate, gate))
    return gate


def levels(gate):
    """The depth of gate and the leaf at the bottom; each level's two inner gates must be one object."""
    depth = 0
    while gate.block_gate_sequence is not None:
        _, first, second = gate.block_gate_sequence
        assert first is second
        gate, depth = first, depth + 1
    return depth, gate


def in_list_circuit(gate):
    c = Circuit(2)
    c.add_gate(gate)
    c.h(0)
    return c


def of_list_circuit(c):
    return c.gate_sequence.data()[0]


def in_opchain(gate):
    seq = Opchain(2)
    seq.add_gate(gate)
    return seq


HOLDERS_OF_DEEP = [
    ("gate", lambda g: g, lambda g: g),
    ("block", lambda g: g.block_gate_sequence, lambda b: QuantumGate("block", (0, 1), block_gate_sequence=b)),
    ("opchain", in_opchain, lambda s: s.data()[0]),
    ("list circuit", in_list_circuit, of_list_circuit),
]


@pytest.mark.parametrize("round_trip", [copy.deepcopy, lambda o: pickle.loads(pickle.dumps(o))],
                         ids=["deepcopy", "pickle"])
@pytest.mark.parametrize("wrap, unwrap", [h[1:] for h in HOLDERS_OF_DEEP], ids=[h[0] for h in HOLDERS_OF_DEEP])
def test_nesting_as_deep_as_the_engine_runs_copies_and_pickles(round_trip, wrap, unwrap):
    gate = nested(DEPTH)
    again = unwrap(round_trip(wrap(gate)))
    assert levels(again)[0] == DEPTH
    leaf = levels(again)[1]
    assert leaf.name == "leaf" and leaf.stored_matrix is not levels(gate)[1].stored_matrix
    np.testing.assert_array_equal(leaf.stored_matrix, np.eye(2))


def test_a_deep_copy_keeps_what_was_shared_shared():
    gate = nested(300)
    memo = {}
    pair = copy.deepcopy([gate, gate.block_gate_sequence[1]], memo)
    assert pair[0].block_gate_sequence[1] is pair[1]
    assert copy.deepcopy(gate, memo) is pair[0]
    restored = pickle.loads(pickle.dumps([gate, gate.block_gate_sequence[1]]))
    assert levels(restored[0])[0] == 300 and levels(restored[1])[0] == 299


def test_a_gate_read_from_a_packed_sequence_deep_copies():
    # Its block is a view over a native store, which pickling refuses.
    seq = OpchainPacked(2)
    seq.add_gate(QuantumGate("pair", (0, 1), block_gate_sequence=[QuantumGate("h", 0), QuantumGate("x", 1)]))
    gate = seq[0]
    again = copy.deepcopy(gate)
    assert again == gate and again.block_gate_sequence is not gate.block_gate_sequence
    c = Circuit(2)
    c.add_gate(gate)
    np.testing.assert_array_equal(copy.deepcopy(c).execute().state, c.execute().state)
