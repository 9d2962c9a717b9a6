"""Blocks that hold the same gate twice at every level: few records, very many gates."""
from quorvex.backend.gate.morlith import QuantumGate


def shared(leaf, levels):
    gate = leaf
    for _ in range(levels):
        gate = QuantumGate("block", [0], block_gate_sequence=(gate, gate))
    return gate
