"""Targets walked in blocks give the bits of a far target, on states in cache.

A gate on a target up to 7 without controls below it updates its pairs block
by block, each block's length fixed when the kernels are compiled, where a
gate on a higher target walks runs whose length it learns as it goes.
Relabelling two qubits turns the one into the other: applied to the
relabelled state, the gate on the far target must give the relabelled result
bit for bit, for every target walked in blocks and the first beyond them, in
both precisions, serially and in parallel, with controls above the target,
set or clear (a wrong block length or stride shows here, as every vector
width shares these forms). A control on the qubit just above the target
leaves every other block out, so the blocks a vector takes two at a time
are not adjacent there. A control below the target cuts the pairs into
short runs, walked with a fixed length too: relabelling the control with a
far qubit must give the same bits.
"""
import numpy as np
import pytest

from kernel_states import CONTROLS, gates, random_state, relabel, state_at

N = 11
FAR = N - 1


@pytest.mark.parametrize("controls, values, omp", CONTROLS + [(lambda n, t: [t + 1], [1], False)])
@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
def test_targets_walked_in_blocks_match_a_far_target(dtype, controls, values, omp):
    state = random_state(N, dtype, 3)
    for t in range(9):
        ctl = controls(N, t)
        low = state.copy()
        gates(N, low, ctl, values, t, omp)
        high = relabel(state, N, t, FAR)
        gates(N, high, [FAR if c == t else c for c in ctl], values, FAR, omp)
        same = relabel(high, N, t, FAR).view(np.uint8) == low.view(np.uint8)
        assert same.all(), f"target {t}: first difference at byte {np.argmin(same)}"


@pytest.mark.parametrize("omp", [False, True])
@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
def test_runs_cut_by_a_control_below_the_target_match_a_far_control(dtype, omp):
    # A control on qubit c below the target leaves runs of 2**c pairs, walked
    # in runs of a length fixed when compiling up to 16 pairs (by where the
    # state starts past a line, from four vectors on); with the control
    # relabelled to the far qubit the runs are long and walked as they come.
    state = random_state(N, dtype, 4)
    for offset in (0, 16):
        for c in range(7):
            for t in sorted({c + 1, c + 3, FAR - 1}):
                for value in (1, 0):
                    low = state_at(state, offset)
                    gates(N, low, [c], [value], t, omp)
                    high = state_at(relabel(state, N, c, FAR), offset)
                    gates(N, high, [FAR], [value], t, omp)
                    same = relabel(high, N, c, FAR).view(np.uint8) == low.view(np.uint8)
                    assert same.all(), (f"{offset} bytes past a line, control {c} = {value}, target {t}:"
                                        f" first difference at byte {np.argmin(same)}")
