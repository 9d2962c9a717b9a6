"""A gate gives the same bits wherever its state starts past a cache line.

A long run of pairs whose halves start past a vector boundary takes its first
pairs one at a time, so that the groups after them read and write whole
vectors; how many depends on where the state starts. At every start an
amplitude can have, the gates on the far targets (runs of a few hundred
pairs) and on a target with a control below it must give, bit for bit, what
they give on a state that starts on a line.
"""
import numpy as np
import pytest

from test_kernels_streams import gates

N = 10


def state_at(values, offset):
    """A copy of values starting `offset` bytes past a 64-byte line."""
    size = values.nbytes
    raw = np.zeros(size + 64, dtype=np.uint8)
    start = (offset - raw.ctypes.data) % 64
    out = raw[start:start + size].view(values.dtype)
    out[:] = values
    return out


@pytest.mark.parametrize("omp", [False, True])
@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
def test_bits_do_not_depend_on_where_the_state_starts(dtype, omp):
    rng = np.random.default_rng(5)
    real = rng.standard_normal((2, 2**N)).astype(np.float32 if dtype == np.complex64 else np.float64)
    values = np.empty(2**N, dtype)
    values.real, values.imag = real
    cases = [(t, [], []) for t in (8, 9)] + [(9, [2], [1]), (8, [9], [0])]
    expected = []
    for t, controls, states in cases:
        aligned = state_at(values, 0)
        gates(N, aligned, controls, states, t, omp)
        expected.append(aligned.tobytes())
    for offset in range(np.dtype(dtype).itemsize, 64, np.dtype(dtype).itemsize):
        for (t, controls, states), want in zip(cases, expected):
            st = state_at(values, offset)
            gates(N, st, controls, states, t, omp)
            assert st.tobytes() == want, f"{offset} bytes past a line, target {t}, controls {controls}"
