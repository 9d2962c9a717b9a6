"""The pickled form of OpchainPackedNative: written out gate by gate, loaded equal, bad data refused."""
import copy
import pickle

import numpy as np
import pytest

from quorvex.backend.gate.morlith import QuantumGate
from quorvex.backend.opchain.packed import _PackedBlockView
from quorvex.backend.pelmor.strovane import OpchainPackedNative, execute_gate_sequence_packed

MATRIX = np.array([[0, 1], [1, 0]], dtype=complex)


def round_trip(store):
    return pickle.loads(pickle.dumps(store))


def written(store):
    """Everything a store reads back as, blocks and matrices included, in comparable form."""
    gates = []
    for index in range(len(store)):
        fields = list(store.components(index))
        if fields[6] is not None:
            fields[6] = (fields[6].shape, fields[6].dtype.str, fields[6].tobytes())
        if fields[7] is not None:
            fields[7] = written(fields[7])
        gates.append(tuple(fields))
    return gates


def same(first, second):
    return written(first) == written(second)


def run(store, n=3):
    state = (np.arange(2 ** n) + 1j * np.arange(2 ** n)[::-1]).astype(np.complex128)
    state /= np.linalg.norm(state)
    return execute_gate_sequence_packed(n, state, store)[0]


def block_of(*gates):
    block = OpchainPackedNative()
    for gate in gates:
        block.append_gate(gate)
    return block


def plain():
    s = OpchainPackedNative()
    s.append_fields("h", (0,), (), (), None, None, None, None, None)
    s.append_fields("rx", (1,), (0,), (0,), (0.25,), None, None, None, None)
    s.append_fields("u", (2,), (0, 1), (1, 0), (0.1, 0.2, 0.3), "my u", None, None, None)
    s.append_fields("unitary", (1,), (), (), None, None, MATRIX, None, None)
    s.append_fields("my_gate", (2,), (), (), (), None, MATRIX, None, None)
    s.append_fields("global_phase", (), (), (), (0.5,), None, None, None, None)
    return s


def with_shared_block():
    inner = block_of(QuantumGate("h", 0), QuantumGate("cx", 1, control=0))
    s = OpchainPackedNative()
    for targets in [(0, 1), (1, 2), (0, 1)]:
        s.append_fields("pair", targets, (), (), None, None, None, _PackedBlockView(inner), None)
    return s


def nested_blocks(depth):
    s = block_of(QuantumGate("x", 0))
    for _ in range(depth):
        outer = OpchainPackedNative()
        outer.append_fields("level", (0, 1), (), (), None, None, None, _PackedBlockView(s), None)
        outer.append_fields("level", (1, 0), (), (), None, None, None, _PackedBlockView(s), None)
        s = outer
    return s


def view_of_view():
    return with_shared_block().repeat(3).repeat(2)


def a_block_snapshot():
    return with_shared_block().components(0)[7]


STORES = [
    ("empty", OpchainPackedNative),
    ("plain gates", plain),
    ("a block shared by three gates", with_shared_block),
    ("blocks of blocks", lambda: nested_blocks(6)),
    ("a repeat view of a repeat view", view_of_view),
    ("a block snapshot", a_block_snapshot),
]


@pytest.mark.parametrize("make", [s[1] for s in STORES], ids=[s[0] for s in STORES])
@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
def test_a_store_loads_equal_and_runs_the_same(make, protocol):
    store = make()
    again = pickle.loads(pickle.dumps(store, protocol=protocol))
    assert type(again) is OpchainPackedNative and again is not store
    assert len(again) == len(store) and same(again, store)
    assert again.is_repeat_view == store.is_repeat_view
    assert again.resource_count == store.resource_count
    assert again.block_resource_count == store.block_resource_count
    assert again.has_measurement() == store.has_measurement()
    np.testing.assert_array_equal(run(again), run(store))
    # The copy stands apart from the original.
    if not store.is_repeat_view and len(store) and make is not a_block_snapshot:
        again.erase(0)
        assert len(store) == len(again) + 1


def test_what_recurs_stays_shared_and_a_view_stays_a_view():
    store = with_shared_block()
    store.append_fields("unitary", (0,), (), (), None, None, MATRIX, None, None)
    store.append_fields("unitary", (2,), (), (), None, None, MATRIX, None, None)
    again = round_trip(store)
    # One block entry for the three gates.
    assert again.block_resource_count == 1
    assert again.components(3)[6] is again.components(4)[6]
    np.testing.assert_array_equal(again.components(3)[6], MATRIX)
    # A repeat view of 2**40 gates is written as the view, not gate by gate.
    huge = store.repeat(2 ** 40)
    assert len(pickle.dumps(huge)) < 4 * len(pickle.dumps(store))
    loaded = round_trip(huge)
    assert loaded.is_repeat_view and len(loaded) == len(huge)
    assert loaded.components(len(huge) - 1)[6] is not None


def test_a_snapshot_loads_read_only_and_an_ordinary_store_writable():
    snapshot = round_trip(a_block_snapshot())
    with pytest.raises(TypeError, match="read-only"):
        snapshot.append_gate(QuantumGate("h", 0))
    writable = round_trip(plain())
    writable.append_gate(QuantumGate("h", 0))
    with pytest.raises(TypeError, match="read-only"):
        snapshot.__setstate__(writable.__reduce__()[2])


def test_blocks_nested_as_deep_as_a_store_holds_them_pickle_and_deepcopy():
    store = OpchainPackedNative()
    store.append_gate(QuantumGate("x", 0))
    for _ in range(999):
        outer = OpchainPackedNative()
        outer.append_fields("level", (0,), (), (), None, None, None, _PackedBlockView(store), None)
        store = outer
    for again in (round_trip(store), copy.deepcopy(store)):
        assert chain(again) == (999, "x")
        np.testing.assert_array_equal(run(again, 1), run(store, 1))


def chain(store):
    """The depth of a chain of one-gate blocks, and the id at its bottom."""
    depth = 0
    while store.components(0)[7] is not None:
        store, depth = store.components(0)[7], depth + 1
    return depth, store.components(0)[0]


def test_copy_protocols_give_an_equal_separate_store():
    store = with_shared_block()
    for again in (copy.copy(store), copy.deepcopy(store)):
        assert again is not store and same(again, store)
        again.clear()
        assert len(store) == 3


# --- refused states -------------------------------------------------------


def state_of(store):
    return store.__reduce__()[2]


def good():
    """A state with a repeat view over a store with a block: every field kind."""
    store = OpchainPackedNative()
    store.append_fields("pair", (0, 1), (), (), None, None, None, _PackedBlockView(block_of(QuantumGate("h", 0))),
                        None)
    store.append_fields("rx", (1,), (0,), (1,), (0.5,), None, None, None, None)
    return state_of(store.repeat(2))


def replaced(value, path, new):
    """``value`` with the item at ``path`` (indices into nested tuples) replaced by ``new``."""
    if not path:
        return new
    items = list(value)
    items[path[0]] = replaced(items[path[0]], path[1:], new)
    return tuple(items)


def with_gate(fields):
    """A state of one store holding one gate of these nine fields."""
    return (1, False, ((None, 0, (fields,)),))


H = ("h", (0,), (), (), None, None, None, None, None)

# (case, bad state, error)
BAD_STATES = [
    ("not a tuple", [1, False, ()], ValueError),
    ("too short", (1, False), ValueError),
    ("another format", lambda: replaced(good(), (0,), 2), ValueError),
    ("a format that is no int", lambda: replaced(good(), (0,), "1"), ValueError),
    ("a read-only flag that is no bool", lambda: replaced(good(), (1,), 1), ValueError),
    ("no stores", (1, False, ()), ValueError),
    ("stores in a list", lambda: replaced(good(), (2,), list(good()[2])), ValueError),
    ("a store of two fields", lambda: replaced(good(), (2, 0), (None, 0)), ValueError),
    ("a view of itself", lambda: replaced(good(), (2, 2, 0), 2), ValueError),
    ("a view of a later store", lambda: replaced(good(), (2, 0, 0), 1), ValueError),
    ("a view of a negative position", lambda: replaced(good(), (2, 2, 0), -1), ValueError),
    ("a view of a huge position", lambda: replaced(good(), (2, 2, 0), 2 ** 70), ValueError),
    ("a view by a store object", lambda: replaced(good(), (2, 2, 0), OpchainPackedNative()), ValueError),
    ("a view repeated no times", lambda: replaced(good(), (2, 2, 1), 0), ValueError),
    ("a view repeated a negative count", lambda: replaced(good(), (2, 2, 1), -2), ValueError),
    ("a view repeated beyond any length", lambda: replaced(good(), (2, 2, 1), 2 ** 63), OverflowError),
    ("a view with gates", lambda: replaced(good(), (2, 2, 2), (H,)), ValueError),
    ("a repeat count without a view", lambda: replaced(good(), (2, 1, 1), 3), ValueError),
    ("gates in a list", lambda: replaced(good(), (2, 1, 2), list(good()[2][1][2])), ValueError),
    ("a gate of eight fields", with_gate(H[:8]), ValueError),
    ("a gate id that is no str", with_gate(replaced(H, (0,), b"h")), ValueError),
    ("a block in itself", lambda: replaced(good(), (2, 1, 2, 0, 7), 1), ValueError),
    ("a block that is a store object", with_gate(replaced(H, (7,), OpchainPackedNative())), ValueError),
    ("a block that is a float", with_gate(replaced(H, (7,), 0.0)), ValueError),
    ("a target that is no int", with_gate(replaced(H, (1,), ("a",))), TypeError),
    ("a target beyond 32 bits", with_gate(replaced(H, (1,), (2 ** 40,))), ValueError),
    ("targets that cannot be iterated", with_gate(replaced(H, (1,), 5)), TypeError),
    ("a parameter that is no number", with_gate(replaced(H, (4,), ("x",))), TypeError),
    ("a name that is no text", with_gate(replaced(H, (5,), 7)), TypeError),
]


@pytest.mark.parametrize("bad, error", [c[1:] for c in BAD_STATES], ids=[c[0] for c in BAD_STATES])
def test_a_bad_state_is_refused_and_changes_nothing(bad, error):
    bad = bad() if callable(bad) else bad
    store = plain()
    before = [store.components(i) for i in range(len(store))]
    with pytest.raises(error):
        store.__setstate__(bad)
    assert len(store) == len(before) and same(store, plain())
    np.testing.assert_array_equal(run(store), run(plain()))

    class Crafted:
        def __reduce__(self):
            return OpchainPackedNative, (), bad

    with pytest.raises(error):
        pickle.loads(pickle.dumps(Crafted()))


def test_blocks_nested_beyond_what_a_store_holds_are_refused():
    # As deep as the store's own insertions go ...
    store, depth = block_of(QuantumGate("h", 0)), 0
    while True:
        outer = OpchainPackedNative()
        try:
            outer.append_fields("level", (0,), (), (), None, None, None, _PackedBlockView(store), None)
        except RecursionError:
            break
        store, depth = outer, depth + 1
    stores = [(None, 0, (H,))]
    for level in range(depth):
        stores.append((None, 0, (("level", (0,), (), (), None, None, None, level, None),)))
    again = OpchainPackedNative()
    again.__setstate__((1, False, tuple(stores)))
    assert chain(again) == chain(store) == (depth, "h")
    # ... and not one level deeper.
    stores.append((None, 0, (("level", (0,), (), (), None, None, None, depth, None),)))
    with pytest.raises(RecursionError):
        OpchainPackedNative().__setstate__((1, False, tuple(stores)))


def ladder(depth):
    """Each level names the two below it as blocks: a block is named at two depths."""
    below, last = block_of(QuantumGate("x", 0)), block_of(QuantumGate("h", 0))
    for _ in range(depth):
        level = OpchainPackedNative()
        level.append_fields("upper", (0,), (), (), None, None, None, _PackedBlockView(last), None)
        level.append_fields("lower", (0,), (), (), None, None, None, _PackedBlockView(below), None)
        below, last = last, level
    return last


@pytest.mark.parametrize("depth", [2, 16])
def test_a_block_named_at_two_depths_loads_as_one_and_pickles_the_same_again(depth):
    store = ladder(depth)
    loaded = round_trip(store)
    state = state_of(loaded)
    # Each store written once, as held in memory, not once per path to it:
    # what loads pickles as it was loaded, however often it travels.
    assert len(state[2]) == len(state_of(store)[2]) <= 2 * depth + 3
    for _ in range(4):
        loaded = round_trip(loaded)
        assert state_of(loaded) == state
    assert same(loaded, store)
    np.testing.assert_array_equal(run(loaded, 1), run(store, 1))
