"""Shared by the pickle tests: what a worker process does with an object it was sent.

A worker of a spawn pool imports this module by name and unpickles its
argument there, as any pool does; it runs the object and sends back the
amplitudes with the object it loaded, so that the caller compares both.
"""
import numpy as np


def amplitudes(obj, num_qubits):
    """The state a circuit, a gate sequence, a view of gates or a gate gives from |0...0>."""
    from quorvex.backend.gate.morlith import QuantumGate
    from quorvex.core import Circuit

    if isinstance(obj, Circuit):
        circuit = obj
    else:
        circuit = Circuit(num_qubits)
        if isinstance(obj, QuantumGate):
            circuit.add_gate(obj)
        elif hasattr(obj, "_num_qubits"):
            circuit.append(obj, list(range(num_qubits)))
        else:  # a list view of a sequence, or a block's view
            for gate in obj:
                circuit.add_gate(gate)
    return np.asarray(circuit.execute().state)


def run_loaded(obj, num_qubits):
    return amplitudes(obj, num_qubits), obj


def edit_then_run(pair):
    """Add an X on qubit 0 through the sequence of a (circuit, its sequence) pair, then run the circuit."""
    from quorvex.backend.gate.morlith import QuantumGate

    circuit, sequence = pair
    sequence.add_gate(QuantumGate("x", 0))
    return np.asarray(circuit.execute().state)
