"""The kernels' gate table, random states and qubit relabelling shared by the kernel tests."""
import numpy as np

from quorvex.backend.pelmor import strovane as m


def gates(n, st, controls, values, t, omp):
    m.h_little(n, st, controls, values, t, omp)
    m.y_little(n, st, controls, values, t, omp)
    m.s_little(n, st, controls, values, t, omp)
    m.sqrtx_little(n, st, controls, values, t, omp)
    m.rx_little(n, st, controls, values, t, 0.731, omp)
    m.rz_little(n, st, controls, values, t, -1.9, omp)
    m.u_little(n, st, controls, values, t, [0.3, -1.1, 2.5], omp)
    m.x_little(n, st, controls, values, t, omp)


def random_state(n, dtype, seed):
    """2**n amplitudes with standard normal real and imaginary parts."""
    real = np.random.default_rng(seed).standard_normal((2, 2**n))
    st = np.empty(2**n, dtype)
    st.real, st.imag = real.astype(np.float32 if dtype == np.complex64 else np.float64)
    return st


def relabel(st, n, a, b):
    """The state with qubits a and b exchanged (qubit q is bit q of the index)."""
    axes = st.reshape((2,) * n)
    return np.ascontiguousarray(np.swapaxes(axes, n - 1 - a, n - 1 - b)).reshape(-1)


CONTROLS = [
    (lambda n, t: [], [], False),
    (lambda n, t: [], [], True),
    (lambda n, t: [n - 2], [1], False),
    (lambda n, t: [n - 2, 5 if t < 5 else 0], [1, 0], True),
]


def state_at(values, offset):
    """A copy of values starting `offset` bytes past a 64-byte line."""
    size = values.nbytes
    raw = np.zeros(size + 64, dtype=np.uint8)
    start = (offset - raw.ctypes.data) % 64
    out = raw[start:start + size].view(values.dtype)
    out[:] = values
    return out
