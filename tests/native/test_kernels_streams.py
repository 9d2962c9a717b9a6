"""Near pairs of states too large for the caches give the bits of a high target, in every walk.

From 32 MiB on, a gate whose pairs lie fewer than 512 bytes apart may walk
several far apart stretches of the state side by side instead of one
ascending stream, and one whose pairs lie 512 bytes to 8 KiB apart may
read each block through ahead of its update or prefetch the blocks ahead as
it goes; the first gates of each class (kind of gate, precision, pair
distance, controls or none, state size, serial or parallel) take the plain
walk and the others in turn and the class keeps the fastest, or tries again
when its gates later fall behind (the trials' rules are checked with
stand-in timings), and QUORVEX_WALK forces one. Relabelling two qubits turns
a gate on a low target into the same gate on a high one, whose walk is
always the plain one: applied to the relabelled state, it must give the
relabelled result bit for bit, serially and in parallel, with and without
controls, under each walk (forced here through the module's hooks, whatever
this machine would choose) and while the classes measure.
"""
import ctypes
import os
import subprocess
import sys

import numpy as np
import pytest

from quorvex.backend.pelmor import strovane as m

from kernel_states import CONTROLS, gates, relabel

# The smallest states walked in streams or ahead. Under each walk, the targets
# it may take (for the streams every low-target block length, the plain
# loop's shortest runs and the last near one; for the reads ahead the first, a
# middle and the last middle one) and the first beyond them, which walks
# plainly; the plain and the measuring walk go over near, middle and far ones.
SIZES = {np.complex64: 22, np.complex128: 21}
TARGETS = {
    "plain": {np.complex64: (0, 3, 6, 11), np.complex128: (0, 3, 5, 10)},
    "streams": {np.complex64: (0, 1, 2, 3, 4, 5, 6), np.complex128: (0, 1, 2, 3, 4, 5)},
    "ahead": {np.complex64: (6, 8, 10, 11), np.complex128: (5, 7, 9, 10)},
    "prefetch": {np.complex64: (6, 8, 10, 11), np.complex128: (5, 7, 9, 10)},
    "auto": {np.complex64: (0, 4, 6, 8, 10), np.complex128: (0, 3, 5, 7, 9)},
}
NEAR_BYTES = 512
AHEAD_BYTES = 16 * 1024
WALKS = ("plain", "streams", "ahead", "prefetch")
# Each class's walks as a trial takes them in turn: the plain one, then its candidates.
NEAR_WALKS = ("plain", "streams")
MIDDLE_WALKS = ("plain", "ahead", "prefetch")
# The hook's answer for a class that is still measuring.
MEASURING = "auto"


def hooks():
    lib = ctypes.CDLL(m.__file__)
    lib.quorvex_walk.restype = ctypes.c_char_p
    lib.quorvex_set_walk.argtypes = [ctypes.c_char_p]
    lib.quorvex_gate_walk.restype = ctypes.c_char_p
    lib.quorvex_gate_walk.argtypes = [ctypes.c_char_p] + [ctypes.c_int64] * 5
    lib.quorvex_gate_walk_timed.restype = ctypes.c_char_p
    lib.quorvex_gate_walk_timed.argtypes = ([ctypes.c_char_p] + [ctypes.c_int64] * 5
                                            + [ctypes.POINTER(ctypes.c_double)])
    return lib


def walk_of(lib, gate, amp, n, t, controls, omp):
    return lib.quorvex_gate_walk(gate.encode(), amp, n, t, controls, omp).decode()


@pytest.fixture
def walk():
    """Sets the walk a test asks for, and the one in use before it afterwards."""
    lib = hooks()
    before = lib.quorvex_walk()
    yield lambda name: lib.quorvex_set_walk(name.encode()) == 0 or pytest.fail(name)
    assert lib.quorvex_set_walk(before) == 0


# The gates `gates` applies, as the walk hooks name them.
GATES = ("h", "y", "s", "sqrtx", "rx", "rz", "u", "x")








@pytest.fixture(scope="module")
def states():
    rng = np.random.default_rng(11)
    out = {}
    for dtype, n in SIZES.items():
        real = rng.standard_normal((2, 2**n), dtype=np.float32 if dtype == np.complex64 else np.float64)
        st = np.empty(2**n, dtype)
        st.real, st.imag = real
        out[dtype] = st
    return out


# (controls as a function of n and t, values, runopenmp)


@pytest.mark.parametrize("name", WALKS + ("auto",))
@pytest.mark.parametrize("controls, values, omp", CONTROLS)
@pytest.mark.parametrize("dtype", list(SIZES))
def test_low_target_matches_high_target(states, walk, name, dtype, controls, values, omp):
    walk(name)
    n = SIZES[dtype]
    far = n - 1
    itemsize = np.dtype(dtype).itemsize
    for t in TARGETS[name][dtype]:
        distance = 2**t * itemsize
        takes = NEAR_WALKS if distance < NEAR_BYTES else MIDDLE_WALKS if distance < AHEAD_BYTES else ()
        ctl = controls(n, t)
        if name != "auto":
            expected = name if name in takes else "plain"
            for gate in GATES:
                assert walk_of(hooks(), gate, itemsize, n, t, len(ctl), omp) == expected
        low = states[dtype].copy()
        gates(n, low, ctl, values, t, omp)
        high = relabel(states[dtype], n, t, far)
        gates(n, high, [far if c == t else c for c in ctl], values, far, omp)
        same = relabel(high, n, t, far).view(np.uint8) == low.view(np.uint8)
        assert same.all(), f"target {t}: first difference at byte {np.argmin(same)}"


@pytest.mark.parametrize("forced, cases", [
    ("streams", [  # (amplitude bytes, n, target, walk)
        (8, 22, 0, "streams"), (8, 22, 5, "streams"), (8, 22, 6, "plain"),
        (16, 21, 4, "streams"), (16, 21, 5, "plain"), (16, 21, 20, "plain"),
        (8, 21, 0, "plain"), (16, 20, 0, "plain"),  # below 32 MiB
    ]),
    ("ahead", [
        (8, 22, 5, "plain"), (8, 22, 6, "ahead"), (8, 22, 10, "ahead"), (8, 22, 11, "plain"),
        (16, 21, 4, "plain"), (16, 21, 5, "ahead"), (16, 21, 9, "ahead"), (16, 21, 10, "plain"),
        (8, 21, 6, "plain"), (16, 20, 5, "plain"),  # below 32 MiB
    ]),
    ("prefetch", [
        (8, 22, 5, "plain"), (8, 22, 6, "prefetch"), (8, 22, 10, "prefetch"), (8, 22, 11, "plain"),
        (16, 21, 4, "plain"), (16, 21, 9, "prefetch"), (16, 21, 10, "plain"), (8, 21, 6, "plain"),
    ]),
])
def test_which_gates_take_a_forced_walk(walk, forced, cases):
    walk(forced)
    lib = hooks()
    for amp, n, t, expected in cases:
        for controls in (0, 2):
            for omp in (0, 1):
                assert walk_of(lib, "h", amp, n, t, controls, omp) == expected, (amp, n, t, controls)


def test_each_class_measures_its_walk(walk):
    lib = hooks()
    n = SIZES[np.complex64]
    st = np.zeros(2**n, np.complex64)
    st[0] = 1
    expected = st.copy()
    walk("plain")
    for _ in range(12):
        m.h_little(n, expected, [], [], 2, False)
    assert lib.quorvex_set_walk(b"auto") == 0
    assert lib.quorvex_walk().decode() == "auto"
    classes = [(gate, amp, t, controls, omp) for gate in GATES for amp, measured in ((8, 11), (16, 10))
               for t in range(measured) for controls in (0, 1) for omp in (0, 1)]
    assert {walk_of(lib, *c[:2], n, *c[2:]) for c in classes} == {MEASURING}
    # H's gates measure H's class alone: not RX's, though both touch the
    # same pairs, nor that of any other target, size or precision.
    for _ in range(12):
        m.h_little(n, st, [], [], 2, False)
    assert st.tobytes() == expected.tobytes()
    others = [c for c in classes if c != ("h", 8, 2, 0, 0)]
    assert {walk_of(lib, *c[:2], n, *c[2:]) for c in others} == {MEASURING}
    assert walk_of(lib, "h", 8, n + 1, 2, 0, 0) == MEASURING  # another size
    # A name of no walk changes nothing.
    chosen = walk_of(lib, "h", 8, n, 2, 0, 0)
    for bad in (b"bogus", b"Streams", b"plain,streams"):
        assert lib.quorvex_set_walk(bad) == -1
        assert lib.quorvex_walk().decode() == "auto"
        assert walk_of(lib, "h", 8, n, 2, 0, 0) == chosen
    # A forced walk holds for every class that may take it; "auto" then measures anew.
    assert lib.quorvex_set_walk(b"streams") == 0
    assert {walk_of(lib, *c[:2], n, *c[2:]) for c in classes} == {"streams", "plain"}
    assert lib.quorvex_set_walk(b"ahead") == 0
    assert {walk_of(lib, *c[:2], n, *c[2:]) for c in classes} == {"ahead", "plain"}
    assert lib.quorvex_set_walk(b"prefetch") == 0
    assert {walk_of(lib, *c[:2], n, *c[2:]) for c in classes} == {"prefetch", "plain"}
    assert lib.quorvex_set_walk(b"auto") == 0
    assert walk_of(lib, "h", 8, n, 2, 0, 0) == MEASURING
    assert lib.quorvex_gate_walk(b"cx", 8, n, 2, 0, 0) is None  # no single-target gate of that name


def timed_gates(lib, gate, target, times, limit=200):
    """Stands in for gates of one class of complex64 at n = 22, the i-th
    taking times[i] seconds per pair in the class's walks (plain, then the
    candidates: NEAR_WALKS or MIDDLE_WALKS; the last entry once the list runs
    out), for `limit` gates; returns the walks they took and the class's walk
    after each."""
    n = SIZES[np.complex64]
    walks = NEAR_WALKS if 8 << target < NEAR_BYTES else MIDDLE_WALKS
    took, after = [], []
    for i in range(limit):
        seconds = dict(zip(walks, times[min(i, len(times) - 1)], strict=True))
        by_walk = (ctypes.c_double * len(WALKS))(*(seconds.get(w, float("nan")) for w in WALKS))
        took.append(lib.quorvex_gate_walk_timed(gate.encode(), 8, n, target, 0, 0, by_walk).decode())
        after.append(walk_of(lib, gate, 8, n, target, 0, 0))
    return took, after


# The walks the trial's gates take, a letter each: plain, streams, ahead, prefetch.
LETTERS = {"p": "plain", "s": "streams", "a": "ahead", "f": "prefetch"}


@pytest.mark.parametrize("target, times, expected, took", [
    (2, [(1.0, 0.8)], "streams", "ps" * 6),  # six passes each, both beat by 20%
    (2, [(1.0, 1.1)], "plain", "ps" * 2),    # two passes each, 10% slower: at once
    (2, [(1.0, 0.95)], "plain", "ps" * 6),   # 5% faster: not enough
    (2, [(1.0, 1.03)], "plain", "ps" * 6),   # 3% slower: not at once
    (2, [(1.0, 0.66)], "streams", "ps" * 2),  # two passes each, in 66% of the time: at once
    # The middle pairs' two candidates: one that loses at once drops out,
    # the other goes on against the plain walk.
    (8, [(1.0, 0.7, 1.2)], "ahead", "paf" * 2 + "pa" * 4),
    (8, [(1.0, 1.2, 0.7)], "prefetch", "paf" * 2 + "pf" * 4),
    (8, [(1.0, 1.2, 1.1)], "plain", "paf" * 2),
    (8, [(1.0, 1.2, 0.6)], "prefetch", "paf" * 2),
    (8, [(1.0, 0.5, 0.6)], "ahead", "paf" * 2),   # both at once: the faster
    (8, [(1.0, 0.8, 0.7)], "prefetch", "paf" * 6),  # both win: the faster
    (8, [(1.0, 0.95, 0.97)], "plain", "paf" * 6),
    (8, [(1.0, 0.8, 0.8)], "ahead", "paf" * 6),   # a tie: the first candidate
    (8, [(1.0, 1.05, 1.2)], "plain", "paf" * 2 + "pa" * 4),  # exactly 5% slower: stays in
    # The lowest median misses the margin by its best pass; the other
    # candidate meets it.
    (8, [(1.0, 0.95, 0.8)] * 3 + [(1.2, 0.95, 1.0)], "prefetch", "paf" * 6),
    # A plain pass slowed twice as much makes a candidate look three times
    # as fast by the medians, not by the best passes: the trial goes on.
    (8, [(2.0, 0.8, 1.2), (1.0, 0.8, 1.2)], "ahead", "paf" * 2 + "pa" * 4),
    # A first plain pass slowed by the state's page faults: the best passes
    # alone would end the trial after four gates, the medians wait for a
    # third plain pass.
    (2, [(2.0, 1.08), (1.0, 1.08)], "plain", "pspsp"),
])
def test_trial_decides_by_best_and_median(walk, target, times, expected, took):
    walk("auto")
    gates = len(took)
    walks, after = timed_gates(hooks(), "h", target, times, limit=gates + 4)
    assert walks[:gates] == [LETTERS[c] for c in took]
    assert after[:gates - 1] == [MEASURING] * (gates - 1)
    assert after[gates - 1:] == [expected] * 5


# Gates of a decided class that go on taking about the times the trial
# measured: the class keeps its walk and does not try again.
@pytest.mark.parametrize("target, times", [
    # ahead kept by its median; prefetch had one pass faster than any of ahead's
    (8, [(1.0, 0.8, 0.7)] * 3 + [(1.0, 0.8, 1.0)]),
    # plain kept; no candidate beat it
    (8, [(1.0, 1.2, 1.1)]),
    (8, [(1.0, 0.95, 0.8)] * 3 + [(1.2, 0.95, 1.0)]),
    # The streams kept against one plain pass that found the state in a
    # cache; their later gates run a third slower than in the trial, still
    # faster than the plain walk's usual pass.
    (2, [(0.85, 0.7)] + [(1.2, 0.7)] * 11 + [(1.2, 0.95)]),
])
def test_a_decided_class_keeps_its_walk(walk, target, times):
    walk("auto")
    _, after = timed_gates(hooks(), "h", target, times, limit=40)
    first = next(i for i, a in enumerate(after) if a != MEASURING)
    assert after[first:] == [after[first]] * (40 - first)


def test_a_misled_trial_runs_again(walk):
    walk("auto")
    lib = hooks()
    # One plain pass twice as fast as the rest leads the trial to the plain
    # walk although the streams take 20% less; the plain walk's next gates
    # then fall behind the streams' time, and the class tries again.
    times = [(0.5, 0.8)] + [(1.0, 0.8)] * 100
    took, after = timed_gates(lib, "h", 2, times, limit=60)
    first = after.index("plain")
    again = after.index(MEASURING, first)
    assert took[first + 1:again + 1] == ["plain"] * (again - first)
    assert again - first == 4  # four gates watched
    assert after[-1] == "streams"
    assert walk_of(lib, "rx", 8, SIZES[np.complex64], 2, 0, 0) == MEASURING  # another kind


@pytest.mark.parametrize("target, times", [
    # Kept after two passes of each, against a first plain pass that paid
    # for the state's pages (3.0): the kept walk later runs twice the plain
    # walk's usual time.
    (8, [(3.0, 0.5, 1.2)] + [(1.0, 0.5, 1.2)] * 5 + [(1.0, 2.0, 1.2)]),
    (2, [(3.0, 0.5)] + [(1.0, 0.5)] * 3 + [(1.0, 2.0)]),
    # Kept after six passes of each; its later gates fall behind the plain
    # walk's usual time.
    (2, [(1.0, 0.8)] * 12 + [(1.0, 1.2)]),
])
def test_a_kept_walk_that_falls_behind_is_tried_again(walk, target, times):
    walk("auto")
    took, after = timed_gates(hooks(), "h", target, times, limit=40)
    first = next(i for i, a in enumerate(after) if a != MEASURING)
    assert after[first] != "plain"
    again = after.index(MEASURING, first)
    assert again - first == 4  # four gates watched


def test_a_class_tries_again_a_few_times_at_most(walk):
    walk("auto")
    lib = hooks()
    # The streams lose at once every trial, and the plain walk's gates then
    # always run slower than the streams did.
    times = [(1.0, 1.2)] * 4 + [(2.0, 1.2)] * 4 + [(1.0, 1.2)] * 4 + [(2.0, 1.2)] * 4 + [(1.0, 1.2)] * 4 + [(2.0, 1.2)]
    took, after = timed_gates(lib, "h", 2, times, limit=100)
    trials = sum(1 for a, b in zip([MEASURING] + after, after) if a != MEASURING and b == MEASURING) + 1
    assert trials == 3
    assert after[-80:] == ["plain"] * 80


def run_with_walk(value):
    env = dict(os.environ, QUORVEX_WALK=value)
    code = ("import ctypes; from quorvex.backend.pelmor import strovane as m; "
            "lib = ctypes.CDLL(m.__file__); lib.quorvex_walk.restype = ctypes.c_char_p; "
            "print(lib.quorvex_walk().decode())")
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)


@pytest.mark.parametrize("value, expected", [("plain", "plain"), ("streams", "streams"), ("ahead", "ahead"),
                                             ("prefetch", "prefetch"), ("", "auto"), ("auto", "auto")])
def test_environment_forces_the_walk(value, expected):
    done = run_with_walk(value)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == expected


def test_environment_naming_no_walk_fails_the_import():
    done = run_with_walk("fastest")
    assert done.returncode != 0
    assert "QUORVEX_WALK must be one of auto, plain, streams, ahead, prefetch, not 'fastest'" in done.stderr
