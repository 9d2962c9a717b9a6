"""What this process takes for the solvers' kinds of work, measured in it.

The solvers' time estimates count their work (gates over a state, passes of
dense gates, dense products) and price each kind at a rate timed here, in
this process, on the threads it has: where a CPU affinity of 2 cores, other
processes, or a team of threads that does not pay for a pass changes how
long the work takes, the rate shows it, and no speed-up is assumed from a
thread count. Each rate takes milliseconds to measure and is kept for the
life of the process, per count of usable threads; a process's first solve
pays for measuring them (`measuring_seconds`).

A dense product leaves BLAS's threads spinning for some tens of
milliseconds after it: a pass of the circuit engine timed among them is
slowed several times, on cores the run's own passes, which come later,
have to themselves. The solvers' estimates therefore measure the engine's
rates before the product's.
"""
import functools
import time

import numpy as np

from .. import _run_budget

# States beyond this many qubits are priced per amplitude from a pass over a
# state of this size: past the caches a pass only streams more memory.
_MEASURED_QUBITS = 20
# Gates are built for a state of this size when only their building is
# priced: small enough that its runs take little time.
_BUILT_QUBITS = 8
# The size of the dense gate and of the product that are timed.
_GATE_SIZE = 256
_PRODUCT_SIZE = 512


_spent = [0.0]


def _measurement(measure):
    """``measure`` run once for each set of arguments and its result kept, the seconds it takes added to
    `measuring_seconds`."""
    @functools.lru_cache(maxsize=None)
    @functools.wraps(measure)
    def measured(*args):
        start = time.perf_counter()
        try:
            return measure(*args)
        finally:
            _spent[0] += time.perf_counter() - start
    return measured


def measuring_seconds():
    """Seconds this process has spent measuring its rates (each once): part of its first solve's run,
    besides the work its estimate prices."""
    return _spent[0]


def _rotation(qubits, controls, first, count):
    """``count`` consecutive indices of the reciprocal rotation from ``first``: for each, NOTs on the
    control qubits whose bit is 0, the rotation controlled by all of them, and the NOTs again."""
    from ...core import Circuit

    circuit = Circuit(qubits)
    wires = list(range(1, controls + 1))
    for k in range(first, first + count):
        flipped = [i + 1 for i in range(controls) if not (k >> i) & 1]
        for q in flipped:
            circuit.x(q)
        circuit.mcry(1.0 / k, wires, 0)
        for q in flipped:
            circuit.x(q)
    return circuit


def _timed_rotation(qubits, controls, count):
    """(seconds to build, seconds to run, gates) of ``count`` rotation indices."""
    first = (1 << controls) // 3 + 1
    build = run = float("inf")
    for _ in range(2):
        start = time.perf_counter()
        circuit = _rotation(qubits, controls, first, count)
        built = time.perf_counter()
        circuit.execute()
        build, run = min(build, built - start), min(run, time.perf_counter() - built)
    return build, run, len(circuit.gate_sequence.data())


@_measurement
def _rotation_gate_seconds(qubits, controls, threads):
    # Two lengths, so that what a run costs besides its gates (making the
    # state, starting the executor) cancels out.
    # Runs of some hundreds of gates at least: the engine batches a circuit's
    # gates, and a few gates cost less each than the long runs of a solve.
    count = max(2, min(64, (1 << 21) >> qubits))
    # The process's first runs start the engine's threads and fault in its
    # pages: left in the short run's timing, they cancel its gates' time.
    _timed_rotation(qubits, controls, count)
    short = _timed_rotation(qubits, controls, count)
    long = _timed_rotation(qubits, controls, 3 * count)
    gates = long[2] - short[2]
    run = long[1] - short[1]
    if run <= 0.0:
        # A burst of other work in the short timing: the long run's whole
        # time, an upper bound, rather than none.
        run = long[1] * gates / long[2]
    return max(long[0] - short[0], 0.0) / gates, run / gates


def rotation_gate_seconds(qubits, controls):
    """Seconds a gate of the reciprocal rotation takes, built and run on a state of ``qubits`` qubits,
    with ``controls`` phase qubits: measured on at most `_MEASURED_QUBITS` qubits, beyond them each
    further qubit doubling the run's part."""
    measured = min(qubits, _MEASURED_QUBITS)
    controls = max(1, min(controls, measured - 1))
    build, run = _rotation_gate_seconds(measured, controls, _run_budget.usable_threads())
    return build + run * 2.0 ** (qubits - measured)


def building_seconds():
    """Seconds to add one gate of the reciprocal rotation to a circuit from Python: what the solvers'
    circuit calls cost besides their passes over the state."""
    return _rotation_gate_seconds(_BUILT_QUBITS, _BUILT_QUBITS - 1, _run_budget.usable_threads())[0]


@_measurement
def _dense_gate_seconds(threads):
    from ...core import Circuit

    n = _GATE_SIZE.bit_length() - 1
    rng = np.random.default_rng(7)
    unitary = np.linalg.qr(rng.normal(size=(_GATE_SIZE, _GATE_SIZE))
                           + 1j * rng.normal(size=(_GATE_SIZE, _GATE_SIZE)))[0]
    gates = 4
    circuit = Circuit(n + 2)
    for j in range(gates):
        circuit.unitary(unitary, list(range(2, n + 2)), control=j % 2)
    empty = Circuit(n + 2)
    seconds = _run_budget.quickest(circuit.execute) - _run_budget.quickest(empty.execute)
    # Each controlled gate multiplies the matrix into half of the state's
    # 4 blocks of the matrix's size.
    return max(seconds, 1e-9) / (gates * 2 * _GATE_SIZE * _GATE_SIZE)


def dense_gate_seconds():
    """Seconds per complex multiply-add of a dense gate whose matrix stays in the caches, applied by the
    circuit's executor to a state."""
    return _dense_gate_seconds(_run_budget.usable_threads())


@_measurement
def _product_seconds(threads):
    rng = np.random.default_rng(7)
    a = rng.normal(size=(_PRODUCT_SIZE, _PRODUCT_SIZE)) + 1j * rng.normal(size=(_PRODUCT_SIZE, _PRODUCT_SIZE))
    a @ a  # the first product starts BLAS's threads
    return _run_budget.quickest(lambda: a @ a) / _PRODUCT_SIZE ** 3


def product_seconds():
    """Seconds per complex multiply-add of a dense matrix product (NumPy's BLAS, on its threads)."""
    return _product_seconds(_run_budget.usable_threads())


# Block encodings beyond this size are priced from one of it, by the cube of
# the size: their eigendecompositions dominate.
_ENCODED_SIZE = 64


@_measurement
def _encoding_seconds(size, threads):
    from ..block_encoding import block_encode

    rng = np.random.default_rng(7)
    term = rng.normal(size=(size, size))
    term = (term + term.T) / 2
    term /= np.linalg.norm(term, 2)
    return _run_budget.quickest(lambda: block_encode(term, method="dorrin").circuit)


def encoding_seconds(size):
    """Seconds to block-encode one real symmetric ``size`` x ``size`` term, as TiberqSolver encodes each
    of its Chebyshev terms: measured up to `_ENCODED_SIZE`, beyond it scaled by the cube of the size."""
    measured = int(max(1, min(size, _ENCODED_SIZE)))
    return _encoding_seconds(measured, _run_budget.usable_threads()) * (size / measured) ** 3
