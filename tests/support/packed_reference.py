"""A gate-by-gate reference for the packed executor, and random states and unitaries to feed it."""
import numpy as np

BULK_IDS = ["i", "x", "y", "z", "h", "s", "s_dag", "t", "t_dag", "sqrtx", "sqrtx_dag", "sqrty", "sqrty_dag",
            "p", "gp", "gphase", "global_phase", "rx", "ry", "rz", "rzz", "u", "unitary", "swap", "cx", "cnot",
            "cy", "cz", "ch", "cs", "ct", "cp", "crx", "cry", "crz", "mcx", "mcy", "mcz", "mch", "mcs", "mct",
            "mcp", "mcrx", "mcry", "mcrz", "measure"]


def reference_run(n, state, gates):
    """gates: already expanded (id, targets, controls, states, params, matrix)."""
    for gate_id, targets, controls, states, params, matrix in gates:
        if gate_id == "i":
            continue
        if gate_id == "swap":
            m = np.eye(4)[[0, 2, 1, 3]]
            state = apply_reference(state, n, targets, controls, states, m)
        elif gate_id == "rzz":
            a, b = targets
            state = apply_reference(state, n, [b], list(controls) + [a], list(states) + [1], single_matrix("x", ()))
            state = apply_reference(state, n, [b], controls, states, single_matrix("rz", params))
            state = apply_reference(state, n, [b], list(controls) + [a], list(states) + [1], single_matrix("x", ()))
        elif gate_id in ("gp", "gphase", "global_phase"):
            e = np.exp(1j * params[0])
            free = [q for q in range(n) if q not in controls]
            state = apply_reference(state, n, [free[0]] if not targets else [targets[0]], controls, states,
                                    np.diag([e, e]))
        elif matrix is not None and gate_id in ("unitary", "custom"):
            state = apply_reference(state, n, targets, controls, states, np.asarray(matrix))
        else:
            state = apply_reference(state, n, targets, controls, states, single_matrix(gate_id, params))
    return state


def random_unitary(rng, dim):
    q, r = np.linalg.qr(rng.normal(size=(dim, dim)) + 1j * rng.normal(size=(dim, dim)))
    return q * (np.diag(r) / abs(np.diag(r)))


def random_state(rng, n, dtype):
    v = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    return (v / np.linalg.norm(v)).astype(dtype)


def single_matrix(gate_id, params):
    c = np.cos
    s = np.sin
    base = gate_id[2:] if gate_id.startswith("mc") else gate_id[1:] if gate_id in (
        "cx", "cy", "cz", "ch", "cs", "ct", "cp", "crx", "cry", "crz", "cnot") else gate_id
    base = {"not": "x"}.get(base, base)
    if base == "x":
        return np.array([[0, 1], [1, 0]])
    if base == "y":
        return np.array([[0, -1j], [1j, 0]])
    if base == "z":
        return np.diag([1, -1])
    if base == "h":
        return np.array([[1, 1], [1, -1]]) / np.sqrt(2)
    if base == "s":
        return np.diag([1, 1j])
    if base == "s_dag":
        return np.diag([1, -1j])
    if base == "t":
        return np.diag([1, np.exp(1j * np.pi / 4)])
    if base == "t_dag":
        return np.diag([1, np.exp(-1j * np.pi / 4)])
    if base == "sqrtx":
        return 0.5 * np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]])
    if base == "sqrtx_dag":
        return 0.5 * np.array([[1 - 1j, 1 + 1j], [1 + 1j, 1 - 1j]])
    if base == "sqrty":
        return 0.5 * np.array([[1 + 1j, -1 - 1j], [1 + 1j, 1 + 1j]])
    if base == "sqrty_dag":
        return 0.5 * np.array([[1 - 1j, 1 - 1j], [-1 + 1j, 1 - 1j]])
    if base == "p":
        return np.diag([1, np.exp(1j * params[0])])
    h = params[0] / 2 if params else 0
    if base == "rx":
        return np.array([[c(h), -1j * s(h)], [-1j * s(h), c(h)]])
    if base == "ry":
        return np.array([[c(h), -s(h)], [s(h), c(h)]])
    if base == "rz":
        return np.diag([np.exp(-1j * h), np.exp(1j * h)])
    if base == "u":
        th, ph, la = params
        return np.array([[c(th / 2), -np.exp(1j * la) * s(th / 2)],
                         [np.exp(1j * ph) * s(th / 2), np.exp(1j * (ph + la)) * c(th / 2)]])
    raise KeyError(gate_id)


def apply_reference(state, n, targets, controls, states, matrix):
    out = state.copy()
    k = len(targets)
    tmask = sum(1 << t for t in targets)
    for j in range(2**n):
        if j & tmask:
            continue
        if not all(((j >> c) & 1) == (1 if v == 1 else 0) for c, v in zip(controls, states)):
            continue
        idx = [j | sum(((r >> i) & 1) << t for i, t in enumerate(targets)) for r in range(2**k)]
        out[idx] = matrix @ state[idx]
    return out
