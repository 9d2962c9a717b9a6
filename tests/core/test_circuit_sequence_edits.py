"""A circuit's gate sequence stays the circuit's while its caller holds it:
every edit made through it counts, however the circuit is used between
two edits, on both storages; an edit the circuit cannot take is refused
loudly, never dropped."""
import copy

import numpy as np
import pytest
import torch

from quorvex.backend.gate.morlith import QuantumGate
from quorvex.backend.opchain.opchain import Opchain
from quorvex.core import Circuit

STORAGES = ["list", "packed"]

RY = QuantumGate("ry", (1,), parameter=0.4)
CZ = QuantumGate("cz", (0,), control=(1,))
SWAP_MATRIX = np.eye(4)[[0, 2, 1, 3]].astype(complex)


def block():
    seq = Opchain(2, "blk")
    seq.add_gate(QuantumGate("h", (0,)))
    seq.add_gate(QuantumGate("cx", (1,), control=(0,)))
    return seq


def extended_in_place(s):
    data = s.data()
    data += [RY]


# Each edit is made twice, with a use of the circuit between the two.
EDITS = [
    ("add_gate", lambda s: s.add_gate(RY)),
    ("add_gate prepend", lambda s: s.add_gate(CZ, prepend=True)),
    ("gateCreator and add_gate", lambda s: s.add_gate(s.gateCreator("rx", 0, parameters=0.7))),
    ("addMultiTargetGate", lambda s: s.addMultiTargetGate("h", [0, 1])),
    ("append of a sequence", lambda s: s.append(block(), [1, 0])),
    ("list append", lambda s: s.data().append(RY)),
    ("list insert", lambda s: s.data().insert(1, CZ)),
    ("list item assignment", lambda s: s.data().__setitem__(0, RY)),
    ("list slice assignment", lambda s: s.data().__setitem__(slice(0, 1), [CZ, RY])),
    ("list item deletion", lambda s: s.data().__delitem__(-1)),
    ("list pop", lambda s: s.data().pop()),
    ("list remove", lambda s: s.data().remove(s.data()[0])),
    ("list extend", lambda s: s.data().extend([RY, CZ])),
    ("list +=", extended_in_place),
    ("list reverse", lambda s: s.data().reverse()),
    ("list clear", lambda s: s.data().clear()),
    ("list assigned", lambda s: setattr(s, "_data", list(s.data()) + [RY])),
]


def add_x(circuit, model):
    circuit.x(1)
    model.add_gate(QuantumGate("x", (1,)))


def add_unitary(circuit, model):
    circuit.unitary(SWAP_MATRIX, [0, 1])
    model.add_gate(QuantumGate("unitary", (0, 1), matrix=SWAP_MATRIX))


USES = [
    ("execute", lambda c, m: c.execute()),
    ("read again", lambda c, m: len(c.gate_sequence.data())),
    ("copy", lambda c, m: c.copy()),
    ("dagger", lambda c, m: c.dagger()),
    ("decompose", lambda c, m: c.decompose()),
    ("compile", lambda c, m: c.compile()),
    ("openqasm export", lambda c, m: c.gate_sequence.to_openqasm()),
    ("deepcopy", lambda c, m: copy.deepcopy(c)),
    ("append to another circuit", lambda c, m: Circuit(2).append(c, [1, 0])),
    ("circuit add", add_x),
    ("circuit unitary", add_unitary),
]


def fields(gates):
    return [(g.id, g.target, g.control, g.control_state, g.parameter) for g in gates]


def run(gates):
    reference = Circuit(2)
    for gate in gates:
        reference.add_gate(gate)
    return reference.execute().state


@pytest.mark.parametrize("use", [u[1] for u in USES], ids=[u[0] for u in USES])
@pytest.mark.parametrize("edit", [e[1] for e in EDITS], ids=[e[0] for e in EDITS])
@pytest.mark.parametrize("storage", STORAGES)
def test_every_edit_of_a_held_sequence_counts(storage, edit, use):
    c = Circuit(2, gate_storage=storage)
    c.h(0)
    c.cx(0, 1)
    model = Opchain(2)
    model.add_gate(QuantumGate("h", (0,)))
    model.add_gate(QuantumGate("cx", (1,), control=(0,)))
    seq = c.gate_sequence
    for _ in range(2):
        edit(seq)
        edit(model)
        use(c, model)
    assert c.gate_sequence is seq
    assert fields(seq.data()) == fields(c.gate_sequence.data()) == fields(model.data())
    np.testing.assert_allclose(c.execute().state, run(model.data()), atol=1e-12)
    np.testing.assert_allclose(c.copy().execute().state, run(model.data()), atol=1e-12)


@pytest.mark.parametrize("storage", STORAGES)
def test_the_sequence_of_the_report_counts_both_gates(storage):
    c = Circuit(1, gate_storage=storage)
    seq = c.gate_sequence
    seq.add_gate(QuantumGate(id="x", target=0))
    np.testing.assert_allclose(c.execute().state, [0, 1])
    seq.add_gate(QuantumGate(id="x", target=0))
    np.testing.assert_allclose(c.execute().state, [1, 0])


@pytest.mark.parametrize("storage", STORAGES)
def test_a_bad_edit_of_a_held_sequence_is_refused_until_repaired(storage):
    c = Circuit(2, gate_storage=storage)
    c.h(0)
    seq = c.gate_sequence
    c.execute()
    seq.data().append(QuantumGate("x", (5,)))
    for use in (c.execute, lambda: c.x(0), c.copy):
        with pytest.raises(ValueError, match="Qubit 5"):
            use()
    assert c.gate_sequence is seq
    seq.data().pop()
    c.x(1)
    assert [g.id for g in seq.data()] == ["h", "x"]


def test_an_edit_a_packed_circuit_cannot_take_back_is_refused_every_time():
    # Its records hold tensor angles as floats: the edit fails loudly, at
    # every use, until the sequence is assigned.
    c = Circuit(1, gate_storage="packed")
    c.rz(torch.tensor(0.3, dtype=torch.float64, requires_grad=True), 0)
    seq = c.gate_sequence
    seq.add_gate(QuantumGate("x", (0,)))
    for use in (c.execute, lambda: c.x(0)):
        with pytest.raises(TypeError, match="cannot be taken back"):
            use()
    c.gate_sequence = seq
    np.testing.assert_allclose(np.abs(c.execute().state), [0, 1], atol=1e-12)


@pytest.mark.parametrize("storage", STORAGES)
def test_a_held_data_list_alone_follows_the_circuit_both_ways(storage):
    c = Circuit(2, gate_storage=storage)
    c.h(0)
    data = c.gate_sequence.data()
    c.x(1)
    assert [g.id for g in data] == ["h", "x"]
    data.append(QuantumGate("z", (0,)))
    c.h(1)
    assert [g.id for g in c.gate_sequence.data()] == [g.id for g in data] == ["h", "x", "z", "h"]
