"""The operator a list of gates applies, read column by column on each execution path."""
import numpy as np
import torch

from quorvex.core import Circuit


def circuit_of(gates, n, storage="list"):
    circuit = Circuit(n, gate_storage=storage)
    for gate in gates:
        circuit.add_gate(gate)
    return circuit


def native_operator(gates, n, storage, dtype=np.complex128):
    """Column j: the gates run natively from |j>."""
    columns = []
    for j in range(1 << n):
        circuit = Circuit(n, gate_storage=storage)
        for q in range(n):
            if j >> q & 1:
                circuit.x(q)
        for gate in gates:
            circuit.add_gate(gate)
        columns.append(circuit.execute(dtype=dtype).state)
    return np.array(columns).T


def torch_operator(gates, n):
    rows = circuit_of(gates, n).compile().apply_to_batch(torch.eye(1 << n, dtype=torch.complex128))
    return rows.T.numpy()


def torch_execute_operator(gates, n):
    """Column j: ``execute`` from |j>, on PyTorch, which a tensor angle (an rz of 0) selects."""
    columns = []
    for j in range(1 << n):
        circuit = Circuit(n)
        circuit.rz(torch.tensor(0.0, dtype=torch.float64), 0)
        for q in range(n):
            if j >> q & 1:
                circuit.x(q)
        for gate in gates:
            circuit.add_gate(gate)
        columns.append(circuit.execute().state.detach().numpy())
    return np.array(columns).T
