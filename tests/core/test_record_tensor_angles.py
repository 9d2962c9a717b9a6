"""Tensor angles in gate records: kept as the caller's tensors, so that `Circuit.execute` runs them on PyTorch with
their gradients, on either storage; and the refusals where a tensor angle cannot be kept."""
import warnings

import numpy as np
import pytest
import torch

from quorvex.backend.gate.morlith import QuantumGate
from quorvex.backend.opchain.opchain import Opchain
from quorvex.backend.opchain.packed import OpchainPacked
from quorvex.core import Circuit

N = 3
STEP = 1e-6
WEIGHTS = np.random.default_rng(7).normal(size=2**N) + 1j * np.random.default_rng(8).normal(size=2**N)

# (id, targets, controls, angles): every id a record can carry an angle in, controlled where the id says so.
RECORDS = [
    ("rx", 1, None, (0.3,)),
    ("ry", 2, None, (-0.7,)),
    ("rz", 0, None, (1.1,)),
    ("p", 1, None, (0.4,)),
    ("u", 0, None, (0.5, -0.2, 0.9)),
    ("rzz", (0, 2), None, (0.8,)),
    ("gp", (), None, (0.6,)),
    ("gphase", (), None, (-0.3,)),
    ("global_phase", (), None, (0.2,)),
    ("crx", 2, 0, (0.35,)),
    ("cry", 0, 1, (-0.45,)),
    ("crz", 1, 2, (0.55,)),
    ("cp", 2, 1, (0.65,)),
    ("mcrx", 0, (1, 2), (0.75,)),
    ("mcry", 1, (0, 2), (-0.85,)),
    ("mcrz", 2, (0, 1), (0.95,)),
    ("mcp", 0, (2, 1), (1.05,)),
    ("rxy", 1, None, (0.3, 0.7)),
    ("xyarb", 2, None, (-0.4, 1.2)),
]


def record(gate_id, targets, controls, angles):
    return QuantumGate(gate_id, targets, control=controls, parameter=angles)


def circuit_with(gates, storage):
    c = Circuit(N, gate_storage=storage)
    for q in range(N):
        c.h(q)
    c.rz(0.25, 1)
    for gate in gates:
        c.add_gate(gate)
    c.cx(0, 2)
    c.h(1)
    return c


def loss_of(state):
    """A real function of the state that sees every amplitude and its phase, global phase included."""
    if isinstance(state, torch.Tensor):
        weights = torch.tensor(WEIGHTS, dtype=state.dtype)
        total = (state * weights).sum()
        return total.real + 0.5 * total.imag
    total = (state * WEIGHTS).sum()
    return total.real + 0.5 * total.imag


def native_loss(make, angles, storage):
    state = circuit_with(make(angles), storage).execute().state
    assert isinstance(state, np.ndarray)
    return loss_of(state)


def check_gradients(make, angles, storage):
    tensors = [torch.tensor(value, dtype=torch.float64, requires_grad=True) for value in angles]
    c = circuit_with(make(tuple(tensors)), storage)
    state = c.execute().state
    assert isinstance(state, torch.Tensor)
    np.testing.assert_allclose(state.detach().numpy(), circuit_with(make(angles), storage).execute().state,
                               atol=1e-12)
    loss_of(state).backward()
    for k, tensor in enumerate(tensors):
        plus = list(angles)
        minus = list(angles)
        plus[k] += STEP
        minus[k] -= STEP
        expected = (native_loss(make, tuple(plus), storage) - native_loss(make, tuple(minus), storage)) / (2 * STEP)
        assert tensor.grad is not None, k
        assert abs(float(tensor.grad) - expected) < 1e-6, (k, float(tensor.grad), expected)
        assert abs(expected) > 1e-3  # the angle does enter the state


@pytest.mark.parametrize("storage", ["list", "packed"])
@pytest.mark.parametrize("gate_id, targets, controls, angles", RECORDS, ids=[case[0] for case in RECORDS])
def test_every_angle_of_a_record_keeps_its_gradient(storage, gate_id, targets, controls, angles):
    check_gradients(lambda values: [record(gate_id, targets, controls, values)], angles, storage)


def block_of(values):
    """A composite gate on qubits 2, 0 whose children carry the angles, one of them nested a level deeper."""
    inner = QuantumGate("block", (0, 1), block_gate_sequence=[QuantumGate("u", 1, parameter=values[1:4]),
                                                              QuantumGate("crz", 0, control=1,
                                                                          parameter=values[4])])
    return [QuantumGate("block", (2, 0), control=1, control_state=0,
                        block_gate_sequence=[QuantumGate("rx", 0, parameter=values[0]), inner])]


def inverted(values):
    return [record("u", 1, None, values[:3]).dagger(), record("rzz", (1, 2), None, values[3:4]).dagger()]


@pytest.mark.parametrize("storage", ["list", "packed"])
@pytest.mark.parametrize("make, angles", [(block_of, (0.3, 0.5, -0.2, 0.9, 0.7)),
                                          (inverted, (0.5, -0.2, 0.9, 0.4))], ids=["block", "dagger"])
def test_composite_and_inverted_records_keep_their_gradients(storage, make, angles):
    check_gradients(make, angles, storage)


@pytest.mark.parametrize("storage", ["list", "packed"])
def test_circuit_methods_on_records_keep_the_graph(storage):
    theta = torch.tensor(0.4, dtype=torch.float64, requires_grad=True)
    c = Circuit(2, gate_storage=storage)
    c.h(0)
    c.add_gate(QuantumGate("rx", 1, parameter=theta))
    c.add_gate(QuantumGate("cp", 1, control=0, parameter=theta))
    # dagger, copy and append keep the tensors of the records they carry.
    both = Circuit(2, gate_storage=storage)
    both.append(c, [0, 1])
    both.append(c.copy().dagger(), [0, 1])
    state = both.execute().state
    assert isinstance(state, torch.Tensor)
    np.testing.assert_allclose(state.detach().numpy(), Circuit(2).execute().state, atol=1e-12)
    (c.execute().state.abs() ** 2)[3].backward()
    assert theta.grad is not None and abs(float(theta.grad)) > 1e-3


def test_a_record_keeps_the_callers_tensor_and_its_later_values():
    theta = torch.tensor(0.3, requires_grad=True)
    gate = QuantumGate("rx", 0, parameter=theta)
    assert gate.parameter[0] is theta
    # A 1-d tensor gives one angle per element, each a view of the caller's tensor.
    angles = torch.tensor([0.1, 0.2, 0.3], dtype=torch.float64)
    u = QuantumGate("u", 0, parameter=angles)
    assert len(u.parameter) == 3 and all(value.dim() == 0 for value in u.parameter)
    c = Circuit(1)
    c.add_gate(QuantumGate("ry", 0, parameter=angles[0]))
    before = c.execute().state.detach().clone()
    with torch.no_grad():
        angles[0] = np.pi  # an optimiser's step writes the tensor in place
    after = c.execute().state.detach()
    assert not torch.allclose(before, after)
    np.testing.assert_allclose(after.numpy(), [0, 1], atol=1e-12)


@pytest.mark.parametrize("gate_id, angles", [("rx", (0.3,)), ("u", (0.3, 0.2, -0.1)), ("gp", (0.7,))])
def test_the_numpy_matrix_of_a_tensor_record_holds_the_current_values(gate_id, angles):
    tensors = tuple([torch.tensor(value, requires_grad=True) for value in angles])
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no conversion of a tensor that requires grad
        matrix = QuantumGate(gate_id, 0, parameter=tensors).matrix
    np.testing.assert_allclose(matrix, QuantumGate(gate_id, 0, parameter=angles).matrix, atol=1e-7)


def test_records_with_tensor_angles_compare_by_value_and_do_not_hash():
    theta = torch.tensor(0.3, dtype=torch.float64)
    assert QuantumGate("rx", 0, parameter=theta) == QuantumGate("rx", 0, parameter=0.3)
    assert QuantumGate("rx", 0, parameter=theta) != QuantumGate("rx", 0, parameter=0.4)
    with pytest.raises(TypeError, match="tensor angle"):
        hash(QuantumGate("rx", 0, parameter=theta))
    assert hash(QuantumGate("rx", 0, parameter=0.3)) == hash(QuantumGate("rx", 0, parameter=0.3))


@pytest.mark.parametrize("angle, error, words", [
    (torch.tensor(0.3 + 0.1j), TypeError, "not complex"),
    (torch.tensor(True), TypeError, "not bool"),
    (torch.tensor(float("nan")), ValueError, "must be finite"),
    (torch.tensor([[0.1]]), ValueError, "scalar or a flat sequence"),
    ((torch.tensor([0.1, 0.2]),), ValueError, "must hold one element, got shape (2,)"),
])
def test_a_tensor_that_is_no_angle_is_refused_where_the_record_is_made(angle, error, words):
    with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)")):
        QuantumGate("rx", 0, parameter=angle)


# A tensor that is no angle, refused in the same checks by a record and by a circuit's gate method, each in
# its own words: (tensor, error, the record's words, the gate method's words).
NO_ANGLE_WORDS = [
    (torch.tensor(0.3 + 0.1j), TypeError, "Gate parameters must be real numbers, not complex.",
     "Gate angles must be real numbers, not complex."),
    (torch.tensor(True), TypeError, "Gate parameters must be real numbers, not bool.",
     "Gate angles must be real numbers, not bool."),
    (torch.tensor([0.1, 0.2], requires_grad=True), ValueError,
     "A tensor gate parameter must hold one element, got shape (2,).",
     "A tensor angle must hold one element, got shape (2,)."),
    (torch.tensor([[float("inf")]]), ValueError, "Gate parameters must be finite, got inf.",
     "Gate angles must be finite, got inf."),
    (torch.tensor(float("nan"), dtype=torch.float64), ValueError, "Gate parameters must be finite, got nan.",
     "Gate angles must be finite, got nan."),
]


@pytest.mark.parametrize("angle, error, record_words, method_words", NO_ANGLE_WORDS)
def test_a_record_and_a_gate_method_refuse_a_tensor_that_is_no_angle_in_their_own_words(angle, error, record_words,
                                                                                        method_words):
    with pytest.raises(error) as info:
        QuantumGate("rx", 0, parameter=(angle,))
    assert str(info.value) == record_words
    for storage in ("list", "packed"):
        c = Circuit(2, gate_storage=storage)
        for method in (lambda: c.rz(angle, 0), lambda: c.cry(angle, 0, 1), lambda: c.mcrx(angle, [1], 0),
                       lambda: c.gp(angle)):
            with pytest.raises(error) as info:
                method()
            assert str(info.value) == method_words
        assert len(c.gate_sequence.data()) == 0


@pytest.mark.parametrize("shape", [(), (1,), (1, 1)])
def test_a_tensor_angle_of_one_element_is_kept_as_a_0d_view_of_the_callers_tensor(shape):
    theta = torch.full(shape, 0.3, dtype=torch.float64, requires_grad=True)
    record = QuantumGate("rx", 0, parameter=(theta,))
    assert record.parameter[0].shape == () and record.parameter[0].requires_grad
    # |1> then a rotation by theta controlled on it, and the record's rotation: |sin(theta / 2)| each.
    c = Circuit(3)
    c.add_gate(QuantumGate("x", 1))
    c.cry(theta, 1, 2)
    c.add_gate(record)
    state = c.execute().state
    (state[0b111].abs()).backward()
    assert theta.grad is not None and theta.grad.shape == shape
    assert float(theta.grad.reshape(())) == pytest.approx(np.sin(0.15) * np.cos(0.15), abs=1e-12)


def test_a_packed_sequence_refuses_tensor_angles_in_one_sentence_and_a_list_one_keeps_them():
    theta = torch.tensor(0.3, requires_grad=True)
    gate = QuantumGate("rx", 0, parameter=theta)
    nested = QuantumGate("block", 0, block_gate_sequence=[gate])
    packed = OpchainPacked(1)
    for add in (lambda g: packed.add_gate(g), lambda g: packed.data().append(g),
                lambda g: packed.data().insert(0, g), lambda g: packed.data().extend([g])):
        for item in (gate, nested):
            with pytest.raises(TypeError, match="OpchainPacked stores gate angles as floats, so a tensor angle "
                                                "would lose its gradient there: keep gates with tensor angles in an "
                                                "Opchain or a Circuit"):
                add(item)
    assert len(packed) == 0
    listed = Opchain(1)
    listed.add_gate(gate)
    assert listed.data()[0].parameter[0] is theta
    c = Circuit(1)
    c.gate_sequence = listed
    (c.execute().state.abs() ** 2)[1].backward()
    assert abs(float(theta.grad) - np.sin(0.3) / 2) < 1e-6


def test_a_packed_circuit_shows_tensor_records_as_their_current_values():
    theta = torch.tensor(0.3, dtype=torch.float64, requires_grad=True)
    c = Circuit(2, gate_storage="packed")
    c.add_gate(QuantumGate("block", (0, 1), block_gate_sequence=[QuantumGate("ry", 1, parameter=theta)]))
    with torch.no_grad():
        theta += 0.2
    shown = c.gate_sequence.data()[0].block_gate_sequence[0]
    assert type(shown.parameter[0]) is float and abs(shown.parameter[0] - 0.5) < 1e-15
    assert isinstance(c.execute().state, torch.Tensor)


@pytest.mark.parametrize("storage", ["list", "packed"])
def test_vmap_over_rows_of_record_angles_equals_a_loop(storage):
    rows = torch.randn(4, 5, dtype=torch.float64, requires_grad=True)

    def evaluate(row):
        c = Circuit(2, gate_storage=storage)
        c.h(0)
        c.add_gate(QuantumGate("u", 1, parameter=row[:3]))
        c.add_gate(QuantumGate("rzz", (0, 1), parameter=row[3]))
        c.add_gate(QuantumGate("block", (1, 0), block_gate_sequence=[QuantumGate("crx", 1, control=0,
                                                                                  parameter=row[4])]))
        return c.execute().state.abs().pow(2)

    mapped = torch.vmap(evaluate)(rows)
    looped = torch.stack([evaluate(row) for row in rows])
    torch.testing.assert_close(mapped, looped)
    (grad_mapped,) = torch.autograd.grad(mapped[:, 1].sum(), rows)
    (grad_looped,) = torch.autograd.grad(looped[:, 1].sum(), rows)
    torch.testing.assert_close(grad_mapped, grad_looped)


@pytest.mark.parametrize("write", ["to_openqasm", "to_openqasm2"])
def test_openqasm_writes_a_tensor_angle_as_its_current_value(write):
    angles = torch.tensor([0.3, -1.25, 0.5], dtype=torch.float64, requires_grad=True)
    with_tensors, with_floats = Opchain(2), Opchain(2)
    for sequence, values in ((with_tensors, angles.unbind()), (with_floats, (0.3, -1.25, 0.5))):
        sequence.add_gate(QuantumGate("rx", 0, parameter=values[0]))
        sequence.add_gate(QuantumGate("cp", 1, control=0, parameter=values[1]))
        sequence.add_gate(QuantumGate("gp", (), parameter=values[2]))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert getattr(with_tensors, write)() == getattr(with_floats, write)()
