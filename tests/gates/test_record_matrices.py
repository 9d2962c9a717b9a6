"""A matrix entering a gate record is kept as a read-only copy, so that what runs is what was checked; gates with
matrices compare by value (shape, kind of number, elements) wherever gates are compared."""
import numpy as np
import pytest

from quorvex.backend.gate.morlith import QuantumGate
from quorvex.backend.opchain.opchain import Opchain
from quorvex.backend.opchain.packed import OpchainPacked
from quorvex.core import Circuit

X = np.array([[0, 1], [1, 0]], dtype=complex)
STORAGES = ["list", "packed"]


def ry(theta):
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    return np.array([[c, -s], [s, c]], dtype=complex)


@pytest.mark.parametrize("storage", STORAGES)
def test_one_array_reused_for_two_angles_runs_both(storage):
    M = np.empty((2, 2), complex)
    c = Circuit(1, gate_storage=storage)
    for theta in (0.3, 0.45):
        M[:] = ry(theta)
        c.add_gate(QuantumGate(id="unitary", target=0, matrix=M))
    p1 = abs(c.execute().state[1]) ** 2
    assert abs(p1 - np.sin(0.75 / 2) ** 2) < 1e-12  # 0.1342..., not the second angle twice (0.0612...)


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("written", [5.0, np.nan])
def test_writing_the_callers_array_after_add_gate_changes_nothing(storage, written):
    M = ry(0.3)
    c = Circuit(1, gate_storage=storage)
    c.add_gate(QuantumGate(id="unitary", target=0, matrix=M))
    M[:] = written
    state = c.execute().state
    np.testing.assert_allclose(state, ry(0.3)[:, 0], atol=1e-15)


def test_stored_matrix_is_a_read_only_copy_shared_by_gates_of_one_unchanged_array():
    M = ry(0.3)
    first = QuantumGate("unitary", 0, matrix=M)
    second = QuantumGate("unitary", 0, matrix=M)
    stored = first.stored_matrix
    assert stored is not M and not stored.flags.writeable and stored.dtype == M.dtype
    np.testing.assert_array_equal(stored, M)
    assert second.stored_matrix is stored
    with pytest.raises(ValueError):
        stored[0, 0] = 5
    # What a gate reads back is kept as it is: replace, a copy of the record, and the packed store.
    assert first.replace(name="R").stored_matrix is stored
    sequence = OpchainPacked(1)
    sequence.add_gate(first)
    assert sequence[0].stored_matrix is stored
    M[:] = X
    third = QuantumGate("unitary", 0, matrix=M)
    assert third.stored_matrix is not stored
    np.testing.assert_array_equal(third.stored_matrix, X)


@pytest.mark.parametrize("given, dtype", [([[0, 1], [1, 0]], np.int64), ([[0.0, 1.0], [1.0, 0.0]], np.float64),
                                          (np.asfortranarray(X.astype(np.complex64)), np.complex64)])
def test_a_matrix_given_as_a_list_or_array_becomes_a_read_only_array_of_its_kind(given, dtype):
    stored = QuantumGate("foo", 0, matrix=given).stored_matrix
    assert type(stored) is np.ndarray and stored.dtype == dtype and not stored.flags.writeable
    np.testing.assert_array_equal(stored, np.asarray(given))


def test_a_matrix_that_is_no_numeric_array_is_kept_as_given():
    given = [[object(), 1], [1, 0]]
    assert QuantumGate("foo", 0, matrix=given).stored_matrix is given


def gate_with(matrix, gate_id="unitary", **fields):
    return QuantumGate(gate_id, 0, matrix=matrix, **fields)


@pytest.mark.parametrize("left, right, equal", [
    (gate_with(X), gate_with(X.copy()), True),
    (gate_with(X), gate_with(X.astype(np.complex64)), True),
    (gate_with(X), gate_with(np.array([[0, 1], [1, 0]])), False),  # another kind of number
    (gate_with(X), gate_with(1j * X), False),
    (gate_with(X, "foo"), gate_with(np.eye(4)[:2, :2].copy(), "foo"), False),
    (gate_with(X, "foo"), gate_with(np.zeros((2, 3)), "foo"), False),  # another shape
    (gate_with(X, name="N"), gate_with(X.copy(), name="N"), True),
    (gate_with(X, name="N"), gate_with(X.copy(), name="M"), False),
    (QuantumGate("block", 0, block_gate_sequence=[gate_with(X)]),
     QuantumGate("block", 0, block_gate_sequence=[gate_with(X.copy())]), True),
    (QuantumGate("block", 0, block_gate_sequence=[gate_with(X)]),
     QuantumGate("block", 0, block_gate_sequence=[gate_with(-X)]), False),
])
def test_gates_with_matrices_compare_by_value(left, right, equal):
    assert (left == right) is equal
    assert (right == left) is equal
    assert (left != right) is not equal


def test_gates_with_matrices_stay_unhashable_and_plain_gates_hash_as_they_compare():
    with pytest.raises(TypeError):
        hash(gate_with(X))
    assert hash(QuantumGate("rx", 0, parameter=0.5)) == hash(QuantumGate("RX", [0], parameter=(0.5,)))


def sequences_holding(gates):
    listed = Opchain(1)
    packed = OpchainPacked(1)
    for gate in gates:
        listed.add_gate(gate)
        packed.add_gate(gate)
    return {"list": listed.data(), "packed": packed.data(),
            "block": QuantumGate("block", 0, block_gate_sequence=list(gates)).block_gate_sequence,
            "packed block": OpchainPacked._snapshot_native(_packed_block(gates), 0).block_gate_sequence}


def _packed_block(gates):
    holder = OpchainPacked(1)
    holder.add_gate(QuantumGate("block", 0, block_gate_sequence=list(gates)))
    return holder._native


@pytest.mark.parametrize("kind", ["list", "packed", "block", "packed block"])
def test_in_index_and_remove_find_a_gate_with_a_matrix_by_value(kind):
    H = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
    gates = [gate_with(H), gate_with(X), QuantumGate("block", 0, block_gate_sequence=[gate_with(X)])]
    held = sequences_holding(gates)[kind]
    probe = gate_with(X.copy())
    assert probe in held
    assert held.index(probe) == 1
    assert QuantumGate("block", 0, block_gate_sequence=[gate_with(X.copy())]) in held
    assert gate_with(-X) not in held
    assert list(held) == [gate_with(H.copy()), probe, gates[2]]
    if kind in ("list", "packed"):
        held.remove(probe)
        assert list(held) == [gates[0], gates[2]]


def test_a_deep_copy_keeps_the_matrix_read_only():
    import copy

    gate = QuantumGate("block", 0, block_gate_sequence=[gate_with(X)], matrix=X)
    copied = copy.deepcopy(gate)
    assert copied == gate
    for matrix in (copied.stored_matrix, copied.block_gate_sequence[0].stored_matrix):
        assert matrix is not gate.stored_matrix and not matrix.flags.writeable


@pytest.mark.parametrize("how", ["pickle", "deepcopy"])
def test_a_copied_record_keeps_its_matrix_read_only(how):
    # Also inside a block: the children of a block pickle as records too.
    import copy
    import pickle

    gate = QuantumGate(id="unitary", target=0, matrix=ry(0.3))
    block = QuantumGate(id="block", target=[0], block_gate_sequence=[gate])
    for record in (gate, block):
        again = pickle.loads(pickle.dumps(record)) if how == "pickle" else copy.deepcopy(record)
        assert again == record
        inner = again if record is gate else again.block_gate_sequence[0]
        with pytest.raises(ValueError, match="read-only"):
            inner.stored_matrix[0, 0] = 5.0
