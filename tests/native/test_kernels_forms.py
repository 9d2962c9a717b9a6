"""Above its work threshold, the gates on a state keep the loop, serial or parallel, measured faster.

The classes (precision, state size, team size) time their two loops in runs
of a few gates of one loop, as the walk trials time their walks; the hooks
of the kernels (ctypes on the loaded module) stand in for gates of given
times, so the decisions are tested without timing anything. Each case takes
a class of its own (a state size no other test uses), so the cases do not
meet.
"""
import ctypes
import os
import subprocess
import sys
import textwrap

import pytest

from quorvex.backend.pelmor import strovane

# Gates in a run of one loop; the first of each is not timed.
RUN = 4


def hooks():
    lib = ctypes.CDLL(strovane.__file__)
    lib.quorvex_gate_form.restype = ctypes.c_char_p
    lib.quorvex_gate_form.argtypes = [ctypes.c_int64] * 3
    lib.quorvex_gate_form_timed.restype = ctypes.c_char_p
    lib.quorvex_gate_form_timed.argtypes = [ctypes.c_char_p] + [ctypes.c_int64] * 3 + [ctypes.c_double] * 2
    return lib


def gates(lib, cls, serial, parallel, count, unit=1e-6, kind=b"h"):
    """The loops `count` gates of the class take, each timed as given (in `unit` seconds).

    A class that has kept a loop tries again after a second in it; gates of
    microseconds stay far from that unless a test means it.
    """
    return [lib.quorvex_gate_form_timed(kind, *cls, serial * unit, parallel * unit).decode()
            for _ in range(count)]


def decision(lib, cls):
    return lib.quorvex_gate_form(*cls).decode()


def runs(*loops):
    return [loop for loop in loops for _ in range(RUN)]


# (amplitude bytes, n, threads), the serial and parallel times, the loops of
# the first gates, the class's decision after them.
@pytest.mark.parametrize("cls, serial, parallel, first, kept", [
    # The team far ahead: kept after two runs of each, the parallel loop first.
    ((16, 31, 4), 1.0, 0.3, runs("parallel", "serial") * 2, "parallel"),
    # The team far behind (waking it costs more than the gate): serial after two runs.
    ((16, 32, 4), 1.0, 9.0, runs("parallel", "serial") * 2, "serial"),
    # Ahead by less than the margin: six runs each, and the serial loop stays.
    ((8, 33, 8), 1.0, 0.95, runs("parallel", "serial") * 6, "serial"),
    # Ahead by the margin but not by a third: six runs each, then the team.
    ((16, 34, 3), 1.0, 0.8, runs("parallel", "serial") * 6, "parallel"),
])
def test_a_class_keeps_the_loop_measured_faster(cls, serial, parallel, first, kept):
    lib = hooks()
    assert decision(lib, cls) == "auto"
    assert gates(lib, cls, serial, parallel, len(first)) == first
    assert decision(lib, cls) == kept
    assert set(gates(lib, cls, serial, parallel, 20)) == {kept}


@pytest.mark.parametrize("cls, first, rest", [
    # Each run's first gate pays for moving the state out of the other
    # loop's caches and for waking the team: it is left out, though slower
    # than all the others together.
    ((16, 30, 4), 50.0, [0.3, 3.0, 0.3]),
    # One gate of a run slowed tenfold by something else does not cost the
    # team its place: a run counts its median.
    ((16, 29, 4), 0.3, [0.3, 3.0, 0.3]),
])
def test_a_run_counts_the_median_of_its_later_gates(cls, first, rest):
    # The team's later gates take a third of the serial loop's time.
    lib = hooks()
    for _ in range(2):
        assert [gates(lib, cls, 1.0, t, 1)[0] for t in [first] + rest] == ["parallel"] * RUN
        assert gates(lib, cls, 1.0, 1.0, RUN) == ["serial"] * RUN
    assert decision(lib, cls) == "parallel"


@pytest.mark.parametrize("cls, blocks, kept", [
    # Four SWAPs, then four H, over and over: each run of one loop meets one
    # kind. SWAP takes ten times H's time a unit; the team takes 1.5 times
    # the serial loop's for both. Timed as they come, the team's runs of H
    # beat the serial loop's runs of SWAP; timed against their own kind,
    # neither loop ever meets the other's kind, and the serial loop stays.
    ((16, 26, 4), [(b"swap", 10.0, 15.0), (b"h", 1.0, 1.5)], "serial"),
    ((16, 25, 4), [(b"h", 1.0, 1.5), (b"swap", 10.0, 15.0)], "serial"),
    # Blocks of three: both loops meet both kinds, and the team, at half
    # the serial loop's time for each, wins.
    ((16, 24, 4), [(b"swap", 10.0, 5.0), (b"h", 1.0, 0.5)], "parallel"),
])
def test_gates_count_against_their_own_kind(cls, blocks, kept):
    lib = hooks()
    size = 3 if kept == "parallel" else RUN
    for _ in range(12):
        for kind, serial, parallel in blocks:
            gates(lib, cls, serial, parallel, size, kind=kind)
    assert decision(lib, cls) == kept


def test_classes_are_apart_by_precision_size_and_team():
    lib = hooks()
    gates(lib, (16, 36, 4), 1.0, 0.3, 4 * RUN)
    assert decision(lib, (16, 36, 4)) == "parallel"
    for other in [(8, 36, 4), (16, 37, 4), (16, 36, 5)]:
        assert decision(lib, other) == "auto", other
    assert lib.quorvex_gate_form(4, 36, 4) is None
    assert lib.quorvex_gate_form_timed(b"cx", 16, 36, 4, 1.0, 1.0) is None


def test_a_class_follows_the_load_as_often_as_it_changes():
    # The team kept, then slowed by other work on the cores: four watched
    # gates behind the serial loop's time start a new trial, which keeps the
    # serial loop; when that slows in turn past the team's time, the next
    # trial brings the team back, and so on, with no limit on the trials
    # (the walk classes stop after two). Each slowdown passes the time the
    # trial before measured for the loop it turned down.
    lib = hooks()
    cls = (16, 38, 4)
    gates(lib, cls, 1.0, 0.3, 4 * RUN)
    assert decision(lib, cls) == "parallel"
    trial = runs("parallel", "serial") * 2
    for i in range(4):
        assert gates(lib, cls, 1.0, 2.0 * 4**i, 4 + len(trial)) == ["parallel"] * 4 + trial
        assert decision(lib, cls) == "serial"
        assert gates(lib, cls, 4.0 * 4**i, 0.3, 4 + len(trial)) == ["serial"] * 4 + trial
        assert decision(lib, cls) == "parallel"


def test_a_kept_loop_is_tried_again_after_a_while():
    # A class that kept the serial loop (the team far behind) tries the team
    # again once the serial gates have run a second, then after twice that
    # while the serial loop keeps winning, up to 16 seconds; when the team
    # has become the faster, it is kept, and the wait starts over.
    lib = hooks()
    cls = (16, 27, 4)
    trial = runs("parallel", "serial") * 2
    assert gates(lib, cls, 0.5, 4.0, len(trial), unit=1) == trial
    for wait in (2, 4, 8, 16, 32, 32):
        assert gates(lib, cls, 0.5, 4.0, wait, unit=1) == ["serial"] * wait
        assert decision(lib, cls) == "auto"
        assert gates(lib, cls, 0.5, 4.0, len(trial), unit=1) == trial
        assert decision(lib, cls) == "serial"
    assert gates(lib, cls, 0.5, 4.0, 32, unit=1) == ["serial"] * 32
    assert gates(lib, cls, 0.5, 0.25, len(trial), unit=1) == trial
    assert decision(lib, cls) == "parallel"
    assert gates(lib, cls, 0.5, 0.25, 4, unit=1) == ["parallel"] * 4
    assert decision(lib, cls) == "auto"


def test_real_gates_above_the_threshold_decide_and_keep_their_bits():
    # In a fresh interpreter with a team of two: the first gate on a state
    # forks the team, the gates of every kind, with and without controls,
    # decide together within a few runs, and every gate gives the serial
    # loop's bits whichever loop ran.
    script = textwrap.dedent('''
        import ctypes
        import numpy as np
        from quorvex.backend.pelmor import strovane as m
        lib = ctypes.CDLL(m.__file__)
        lib.quorvex_gate_form.restype = ctypes.c_char_p
        lib.quorvex_gate_form.argtypes = [ctypes.c_int64] * 3
        n = 16
        rng = np.random.default_rng(1)
        st = (rng.normal(size=2**n) + 1j * rng.normal(size=2**n)).astype(np.complex128)
        ref = st.copy()
        u = np.linalg.qr(rng.normal(size=(4, 4)) + 1j * rng.normal(size=(4, 4)))[0]
        for i in range(64):
            t, c = i % n, (i + 1) % n
            for state, omp in ((st, True), (ref, False)):
                [lambda: m.h_little(n, state, [], [], t, omp),
                 lambda: m.rz_little(n, state, [c], [1], t, 0.3, omp),
                 lambda: m.swap_little(n, state, [], [], [t, c], omp),
                 lambda: m.unitary_little(n, state, [], [], [t, c], u, omp)][i % 4]()
        assert st.tobytes() == ref.tobytes()
        print(lib.quorvex_gate_form(16, n, m.max_threads()).decode())
    ''')
    env = dict(os.environ, OMP_NUM_THREADS="2", OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-P", "-c", script], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() in ("serial", "parallel")
