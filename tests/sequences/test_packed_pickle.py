"""Packed storage pickles: circuits, sequences, gates read back from it and what holds them,
loaded in another process and run there as here."""
import copy
import multiprocessing
import pickle

import numpy as np
import pytest
from loaded_run import amplitudes, run_loaded

from quorvex.backend.gate.morlith import QuantumGate
from quorvex.backend.opchain.opchain import Opchain
from quorvex.backend.opchain.packed import OpchainPacked
from quorvex.core import Circuit

N = 3
ROT = np.array([[np.cos(0.3), -np.sin(0.3)], [np.sin(0.3), np.cos(0.3)]], dtype=complex)


def block():
    return [QuantumGate("h", 0), QuantumGate("cx", 1, control=0), QuantumGate("rz", 1, parameter=0.4)]


def packed_sequence():
    seq = OpchainPacked(N, "seq")
    seq.add_gate(QuantumGate("pair", (0, 1), block_gate_sequence=block()))
    seq.add_gate(QuantumGate("pair", (1, 2), block_gate_sequence=seq[0].block_gate_sequence))
    seq.add_gate(QuantumGate("unitary", 2, matrix=ROT))
    seq.add_gate(QuantumGate("rx", 0, parameter=0.7, control=2, control_state=0))
    return seq


def read_back_gate():
    # Its block is a view over the store's own block snapshot.
    return packed_sequence()[0]


def packed_circuit():
    c = Circuit(N, gate_storage="packed")
    c.h(0)
    c.cx(0, 2)
    c.unitary(ROT, 1)
    c.add_gate(read_back_gate())
    c.add_gate(QuantumGate("unitary", 0, matrix=ROT.T.copy()))
    c.rz(0.2, 2)
    return c


def executed_packed_circuit():
    c = packed_circuit()
    c.execute()  # leaves the store its executor walks behind
    return c


def list_circuit():
    c = Circuit(N)
    c.x(2)
    c.add_gate(read_back_gate())
    return c


def opchain():
    seq = Opchain(N)
    seq.add_gate(QuantumGate("x", 2))
    seq.add_gate(read_back_gate())
    return seq


def repeated_sequence():
    return packed_sequence().repeat(3)


def fields(gate):
    """What a gate holds, its matrix and block included, in comparable form."""
    matrix = gate.stored_matrix
    if matrix is not None:
        matrix = (np.shape(matrix), np.asarray(matrix).tobytes())
    block = gate.block_gate_sequence
    if block is not None:
        block = tuple(fields(child) for child in block)
    return (gate.id, gate.target, gate.control, gate.control_state, gate.parameter, gate.name, matrix, block,
            gate.classical_target)


def gates_of(obj):
    if isinstance(obj, Circuit):
        gates = obj.gate_sequence.data()
    elif isinstance(obj, QuantumGate):
        gates = [obj]
    elif hasattr(obj, "data"):
        gates = obj.data()
    else:
        gates = obj
    return [fields(gate) for gate in gates]


OBJECTS = [
    ("packed circuit", packed_circuit),
    ("executed packed circuit", executed_packed_circuit),
    ("packed sequence", packed_sequence),
    ("repeated packed sequence", repeated_sequence),
    ("gate read back with a block", read_back_gate),
    ("its block's view", lambda: read_back_gate().block_gate_sequence),
    ("list view of a packed sequence", lambda: packed_sequence().data()),
    ("sequence of a packed circuit", lambda: packed_circuit().gate_sequence),
    ("list circuit holding it", list_circuit),
    ("opchain holding it", opchain),
]


@pytest.fixture(scope="module")
def spawn_pool():
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        yield pool


@pytest.mark.parametrize("make", [o[1] for o in OBJECTS], ids=[o[0] for o in OBJECTS])
def test_loaded_in_a_spawned_worker_it_runs_and_compares_equal(spawn_pool, make):
    obj = make()
    want = amplitudes(make(), N)
    state, loaded = spawn_pool.apply_async(run_loaded, (obj, N)).get(timeout=600)
    np.testing.assert_array_equal(state, want)
    # Sent back as well: loaded twice, it still holds the same gates.
    assert type(loaded) is type(obj)
    assert gates_of(loaded) == gates_of(obj)
    np.testing.assert_array_equal(amplitudes(loaded, N), want)


@pytest.mark.parametrize("make", [o[1] for o in OBJECTS], ids=[o[0] for o in OBJECTS])
@pytest.mark.parametrize("round_trip", [lambda o: pickle.loads(pickle.dumps(o)), copy.deepcopy],
                         ids=["pickle", "deepcopy"])
def test_a_loaded_copy_is_separate_from_the_original(make, round_trip):
    obj = make()
    again = round_trip(obj)
    assert gates_of(again) == gates_of(obj)
    before = gates_of(obj)
    if isinstance(again, Circuit):
        again.x(0)
    elif isinstance(again, QuantumGate) or not hasattr(again, "append"):
        return  # records and block views are not edited
    elif hasattr(again, "add_gate"):
        again.add_gate(QuantumGate("x", 0))
    else:
        again.append(QuantumGate("x", 0))
    assert gates_of(obj) == before and len(gates_of(again)) == len(before) + 1


@pytest.mark.parametrize("make", [o[1] for o in OBJECTS], ids=[o[0] for o in OBJECTS])
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_every_pickle_protocol_loads_it_equal(make, protocol):
    # The oldest protocols pickle no __slots__ by themselves: each object
    # says how it is rebuilt, as a list circuit's parts do.
    obj = make()
    again = pickle.loads(pickle.dumps(obj, protocol=protocol))
    assert type(again) is type(obj) and gates_of(again) == gates_of(obj)
    np.testing.assert_array_equal(amplitudes(again, N), amplitudes(obj, N))


def test_a_packed_sequence_keeps_its_name_width_dtype_and_own_attributes():
    seq = packed_sequence()
    seq.dtype = np.complex64
    seq.note = "kept"
    again = pickle.loads(pickle.dumps(seq))
    assert (again._num_qubits, again.get_name(), again.dtype, again.note) == (N, "seq", np.complex64, "kept")
    # The list view is the loaded sequence's own, live.
    again.data().append(QuantumGate("h", 0))
    assert len(again) == len(seq) + 1 and again.data()[-1] == QuantumGate("h", 0)


def test_shared_blocks_and_matrices_load_shared():
    seq = packed_sequence()
    gate = seq[0]
    first, second, blocks = pickle.loads(pickle.dumps([seq, gate, gate.block_gate_sequence]))
    assert fields(second) == fields(gate) and second.block_gate_sequence == blocks
    # The two block gates of the sequence name one block entry, as before.
    assert first.storage_breakdown["block_resource_count"] == seq.storage_breakdown["block_resource_count"] == 1
