"""Random circuits of every gate id a compiler basis takes in, on four qubits."""
import numpy as np

from quorvex.backend.gate.morlith import QuantumGate

from compiler_dense import random_unitary

N = 4


SHAPES = {"swap": (2, 0), "rzz": (2, 1), "u": (1, 3), "rxy": (1, 2), "xyarb": (1, 2), "barrier": (2, 0),
          "b": (2, 0)}


ONE_ANGLE = {"gp", "p", "cp", "mcp", "rx", "ry", "rz", "crx", "cry", "crz", "mcrx", "mcry", "mcrz"}


BARE = {"i", "u", "rxy", "xyarb", "x2p", "x2m", "y2p", "y2m", "b", "barrier"}


CONTROLLED = {"cx", "cnot", "cy", "cz", "ch", "cs", "cp", "crx", "cry", "crz"}


def random_gate(rng, gate_id, num_controls):
    num_targets, num_angles = SHAPES.get(gate_id, (1, 1 if gate_id in ONE_ANGLE else 0))
    qubits = [int(q) for q in rng.permutation(N)[:num_targets + num_controls]]
    return QuantumGate(id=gate_id, target=qubits[:num_targets], control=qubits[num_targets:],
                       control_state=[int(s) for s in rng.integers(0, 2, num_controls)],
                       parameter=tuple(rng.uniform(-np.pi, np.pi, num_angles)) or None,
                       matrix=random_unitary(rng, 2) if gate_id == "unitary" else None)


def random_circuit(rng, basis):
    """Every id the basis takes in, each once in the form it keeps if it can, then random ones."""
    ids = sorted((set(basis.registry) | basis.basis_ids | {"barrier"}) - {"measure"})
    gates = [random_gate(rng, gate_id, 1 if gate_id in CONTROLLED else 0) for gate_id in ids]
    for gate_id in rng.choice(ids, 20):
        gate_id = str(gate_id)
        low = 0 if gate_id in BARE else 1 if gate_id in CONTROLLED else 0
        high = 0 if gate_id in BARE else 2
        gates.append(random_gate(rng, gate_id, int(rng.integers(low, high + 1))))
    order = rng.permutation(len(gates))
    return [gates[i] for i in order]
