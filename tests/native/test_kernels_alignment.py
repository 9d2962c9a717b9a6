"""A gate gives the same bits wherever its state starts past a cache line.

Where a state starts decides which vectors a gate updates its pairs in: a
long run of pairs whose halves start past a vector boundary takes its first
pairs one at a time, and the blocks of the targets up to 7 take narrower
vectors up to their first line boundary and after their last one. At every
start an amplitude can have, the gates on every target, without controls and
with a control above or below the target, must give, bit for bit, what they
give on a state that starts on a line.
"""
import numpy as np
import pytest

from kernel_states import gates, random_state, state_at

N = 10




@pytest.mark.parametrize("omp", [False, True])
@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
def test_bits_do_not_depend_on_where_the_state_starts(dtype, omp):
    values = random_state(N, dtype, 5)
    cases = [(t, [], []) for t in range(N)] + [(9, [2], [1]), (8, [9], [0]), (3, [0], [1]), (2, [7], [1])]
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
