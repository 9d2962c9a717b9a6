"""A little-endian state-vector simulator, written independently of the block-expansion code under test:
composite gates are run by placing their children directly, not through QuantumGate.decompose."""
import numpy as np


def _apply(state, matrix, targets, controls, states):
    out = state.copy()
    k = len(targets)
    for index in range(state.size):
        if any((index >> t) & 1 for t in targets):
            continue
        if any(((index >> c) & 1) != (1 if s == 1 else 0) for c, s in zip(controls, states)):
            continue
        rows = [index | sum(((r >> j) & 1) << t for j, t in enumerate(targets)) for r in range(1 << k)]
        out[rows] = matrix @ state[rows]
    return out


def _run(state, gate, targets, controls, states):
    children = gate.block_gate_sequence
    if children is None:
        return _apply(state, np.asarray(gate.matrix), targets, controls, states)
    for child in children:
        state = _run(state, child,
                     [targets[q] for q in child.target],
                     controls + [targets[q] for q in child.control],
                     states + list(child.control_state))
    return state


def unitary(seq, num_qubits=None):
    n = seq._num_qubits if num_qubits is None else num_qubits
    dim = 1 << n
    result = np.zeros((dim, dim), dtype=complex)
    for col in range(dim):
        state = np.zeros(dim, dtype=complex)
        state[col] = 1
        for gate in seq.data():
            state = _run(state, gate, list(gate.target), list(gate.control), list(gate.control_state))
        result[:, col] = state
    return result
