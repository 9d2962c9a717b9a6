"""The rates the solvers' time estimates price their work at can be set for a test (`reference_rates`)."""
import pytest


def reference_gate_seconds(qubits, controls):
    """A rotation gate built and run on an idle 8-core machine: serial up to 2**14 amplitudes, beyond on
    every thread, where starting the team costs some microseconds a gate."""
    amplitudes = 2.0 ** qubits
    if amplitudes > 2 ** 14:
        return 1e-6 + 5e-6 + 5.5e-11 * amplitudes
    return 1e-6 + 2.5e-10 * amplitudes


@pytest.fixture
def reference_rates(monkeypatch):
    """The rates of the idle 8-core machine the solvers' measured runs come from, in place of this
    process's own; returned so that a test can change one."""
    from quorvex.library.linear_solver import _costs

    rates = {"rotation_gate_seconds": reference_gate_seconds, "dense_gate_seconds": lambda: 2e-10,
             "product_seconds": lambda: 2e-10, "encoding_seconds": lambda size: 1.6e-8 * size ** 3,
             # a walk step of Zumra's 31 circuit calls took 0.1 ms there
             "building_seconds": lambda: 1e-4 / (31 * _costs._CALL_BUILDS)}
    for name, rate in rates.items():
        monkeypatch.setattr(_costs, name, rate)
    return rates
