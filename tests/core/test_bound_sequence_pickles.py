"""A circuit and the sequence bound to it, pickled or deep-copied together, load bound: an edit through the loaded
sequence reaches the loaded circuit, and a gate the loaded circuit adds appears in the loaded sequence."""
import copy
import multiprocessing
import pickle

import numpy as np
import pytest
import torch
from loaded_run import edit_then_run

from quorvex.backend.gate.morlith import QuantumGate
from quorvex.core import Circuit

STORAGES = ["list", "packed"]
ONE = np.array([0, 1, 0, 0], dtype=complex)  # |q0 = 1, q1 = 0>


class Holder:
    """A caller's own object that keeps a circuit and its sequence."""

    def __init__(self, circuit, sequence):
        self.circuit, self.sequence = circuit, sequence


# How the two are put into one pickle, and taken out again.
PACKINGS = [
    ("circuit first", lambda c, s: (c, s), lambda t: t),
    ("sequence first", lambda c, s: [s, c], lambda t: (t[1], t[0])),
    ("held by an object", Holder, lambda h: (h.circuit, h.sequence)),
    ("in a dict", lambda c, s: {"s": s, "c": c}, lambda d: (d["c"], d["s"])),
]

ROUND_TRIPS = [("pickle protocol " + str(p), lambda obj, p=p: pickle.loads(pickle.dumps(obj, protocol=p)))
               for p in range(pickle.HIGHEST_PROTOCOL + 1)] + [("deepcopy", copy.deepcopy)]


def circuit_with_sequence(storage, edited):
    c = Circuit(2, gate_storage=storage)
    c.h(1)
    sequence = c.gate_sequence
    if edited:  # an edit the circuit has not taken yet when it is pickled
        sequence.add_gate(QuantumGate("h", 1))
    else:
        c.h(1)  # a gate the circuit added to its bound sequence
    return c, sequence


def gate_ids(sequence):
    return [(g.id, tuple(g.target)) for g in sequence.data()]


@pytest.mark.parametrize("round_trip", [r[1] for r in ROUND_TRIPS], ids=[r[0] for r in ROUND_TRIPS])
@pytest.mark.parametrize("pack, unpack", [p[1:] for p in PACKINGS], ids=[p[0] for p in PACKINGS])
@pytest.mark.parametrize("edited", [False, True], ids=["added by the circuit", "edited through the sequence"])
@pytest.mark.parametrize("storage", STORAGES)
def test_a_circuit_and_its_sequence_load_bound(storage, edited, pack, unpack, round_trip):
    c, sequence = circuit_with_sequence(storage, edited)
    loaded_c, loaded_s = unpack(round_trip(pack(c, sequence)))
    np.testing.assert_allclose(loaded_c.execute().state, [1, 0, 0, 0], atol=1e-12)
    # Edits through the loaded sequence reach the loaded circuit, the first and every later one.
    loaded_s.add_gate(QuantumGate("x", 0))
    np.testing.assert_allclose(loaded_c.execute().state, ONE, atol=1e-12)
    loaded_s.add_gate(QuantumGate("x", 1))
    np.testing.assert_allclose(loaded_c.execute().state, [0, 0, 0, 1], atol=1e-12)
    # Gates the loaded circuit adds appear in the loaded sequence, which stays its own.
    loaded_c.x(1)
    assert gate_ids(loaded_s) == [("h", (1,)), ("h", (1,)), ("x", (0,)), ("x", (1,)), ("x", (1,))]
    assert loaded_c.gate_sequence is loaded_s
    # The originals are as they were.
    np.testing.assert_allclose(c.execute().state, [1, 0, 0, 0], atol=1e-12)
    assert gate_ids(sequence) == [("h", (1,)), ("h", (1,))]


@pytest.mark.parametrize("storage", STORAGES)
def test_a_circuit_and_its_sequence_sent_to_a_spawned_worker_stay_bound_there(storage):
    c, sequence = circuit_with_sequence(storage, edited=False)
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        state = pool.apply_async(edit_then_run, ((c, sequence),)).get(timeout=600)
    np.testing.assert_allclose(state, ONE, atol=1e-12)


def test_a_loaded_tensor_angle_keeps_its_gradient_beside_the_edits_of_the_loaded_sequence():
    theta = torch.tensor(0.3, dtype=torch.float64, requires_grad=True)
    c = Circuit(2)
    c.add_gate(QuantumGate("rx", 1, parameter=(theta,)))
    sequence = c.gate_sequence
    loaded_c, loaded_s, loaded_theta = pickle.loads(pickle.dumps((c, sequence, theta)))
    loaded_s.add_gate(QuantumGate("x", 0))
    state = loaded_c.execute().state
    probability = state[0b11].abs() ** 2
    assert float(probability.detach()) == pytest.approx(np.sin(0.15) ** 2, abs=1e-12)
    probability.backward()
    assert float(loaded_theta.grad) == pytest.approx(np.sin(0.15) * np.cos(0.15), abs=1e-12)
    assert theta.grad is None


@pytest.mark.parametrize("storage", STORAGES)
def test_a_circuit_pickled_without_its_dropped_sequence_writes_no_sequence(storage):
    # A sequence no one holds any more binds nothing: it is not written, so the pickle is as small as before
    # the read.
    never_read = Circuit(3, gate_storage=storage)
    read = Circuit(3, gate_storage=storage)
    for c in (never_read, read):
        for q in range(3):
            c.h(q)
    len(read.gate_sequence.data())
    assert len(pickle.dumps(read)) == len(pickle.dumps(never_read))


@pytest.mark.parametrize("storage", STORAGES)
def test_a_shallow_copy_is_bound_to_no_sequence(storage):
    c = Circuit(2, gate_storage=storage)
    c.h(1)
    sequence = c.gate_sequence
    shallow = copy.copy(c)
    sequence.add_gate(QuantumGate("x", 0))
    assert len(c.gate_sequence.data()) == 2 and c.gate_sequence is sequence
    assert len(shallow.gate_sequence.data()) == 1 and shallow.gate_sequence is not sequence
