"""Above its work threshold, each class of gates keeps the loop, serial or parallel, measured faster.

The classes (kind of update, precision, state size, controls, team size)
time their two loops as the walk trials time their walks; the hooks of the
kernels (ctypes on the loaded module) stand in for gates of given times, so
the decisions are tested without timing anything. Each case takes a class of
its own (a state size no other test uses), so the cases do not meet.
"""
import ctypes
import os
import subprocess
import sys
import textwrap

import pytest

from quorvex.backend.pelmor import strovane


def hooks():
    lib = ctypes.CDLL(strovane.__file__)
    lib.quorvex_gate_form.restype = ctypes.c_char_p
    lib.quorvex_gate_form.argtypes = [ctypes.c_char_p] + [ctypes.c_int64] * 4
    lib.quorvex_gate_form_timed.restype = ctypes.c_char_p
    lib.quorvex_gate_form_timed.argtypes = [ctypes.c_char_p] + [ctypes.c_int64] * 4 + [ctypes.c_double] * 2
    return lib


def gates(lib, cls, serial, parallel, count):
    """The loops `count` gates of the class take, each timed as given (seconds a unit of work)."""
    return [lib.quorvex_gate_form_timed(*cls, serial, parallel).decode() for _ in range(count)]


def decision(lib, cls):
    return lib.quorvex_gate_form(*cls).decode()


# (gate, amplitude bytes, n, controls, threads), the serial and parallel
# times, the loops of the first gates, the class's decision after them.
@pytest.mark.parametrize("cls, serial, parallel, first, kept", [
    # The team far ahead: kept after two turns of each, the parallel loop first.
    ((b"h", 16, 31, 0, 4), 1.0, 0.3, ["parallel", "serial", "parallel", "serial"], "parallel"),
    # The team far behind (waking it costs more than the gate): serial after two turns.
    ((b"rz", 16, 32, 0, 4), 1.0, 9.0, ["parallel", "serial", "parallel", "serial"], "serial"),
    # Ahead by less than the margin: six turns each, and the serial loop stays.
    ((b"x", 8, 33, 1, 8), 1.0, 0.95, ["parallel", "serial"] * 6, "serial"),
    # Ahead by the margin but not by a third: six turns each, then the team.
    ((b"swap", 16, 34, 0, 3), 1.0, 0.8, ["parallel", "serial"] * 6, "parallel"),
    ((b"unitary2", 16, 35, 2, 2), 1.0, 0.2, ["parallel", "serial"] * 2, "parallel"),
])
def test_a_class_keeps_the_loop_measured_faster(cls, serial, parallel, first, kept):
    lib = hooks()
    assert decision(lib, cls) == "auto"
    assert gates(lib, cls, serial, parallel, len(first)) == first
    assert decision(lib, cls) == kept
    assert set(gates(lib, cls, serial, parallel, 20)) == {kept}


def test_classes_are_apart_by_kind_size_controls_and_team():
    lib = hooks()
    gates(lib, (b"h", 16, 36, 0, 4), 1.0, 0.3, 4)
    assert decision(lib, (b"h", 16, 36, 0, 4)) == "parallel"
    for other in [(b"rz", 16, 36, 0, 4), (b"h", 8, 36, 0, 4), (b"h", 16, 37, 0, 4),
                  (b"h", 16, 36, 1, 4), (b"h", 16, 36, 0, 5)]:
        assert decision(lib, other) == "auto", other
    # S, S-dagger and the phase gate share one update, so one class.
    gates(lib, (b"s", 16, 36, 0, 4), 1.0, 9.0, 4)
    assert decision(lib, (b"phase", 16, 36, 0, 4)) == "serial"
    assert lib.quorvex_gate_form(b"cx", 16, 36, 0, 4) is None


def test_a_class_follows_the_load_as_often_as_it_changes():
    # The team kept, then slowed by other work on the cores: four watched
    # gates behind the serial loop's time start a new trial, which keeps the
    # serial loop; when that slows in turn past the team's time, the next
    # trial brings the team back, and so on, with no limit on the trials
    # (the walk classes stop after two). Each slowdown passes the time the
    # trial before measured for the loop it turned down.
    lib = hooks()
    cls = (b"ry", 16, 38, 0, 4)
    gates(lib, cls, 1.0, 0.3, 4)
    assert decision(lib, cls) == "parallel"
    trial = ["parallel", "serial", "parallel", "serial"]
    for i in range(4):
        assert gates(lib, cls, 1.0, 2.0 * 4**i, 8) == ["parallel"] * 4 + trial
        assert decision(lib, cls) == "serial"
        assert gates(lib, cls, 4.0 * 4**i, 0.3, 8) == ["serial"] * 4 + trial
        assert decision(lib, cls) == "parallel"


def test_real_gates_above_the_threshold_decide_and_keep_their_bits():
    # In a fresh interpreter with a team of two: the first gate of a class
    # forks the team, the class decides within a few gates, and every gate
    # gives the serial loop's bits whichever loop ran.
    script = textwrap.dedent('''
        import ctypes
        import numpy as np
        from quorvex.backend.pelmor import strovane as m
        lib = ctypes.CDLL(m.__file__)
        lib.quorvex_gate_form.restype = ctypes.c_char_p
        lib.quorvex_gate_form.argtypes = [ctypes.c_char_p] + [ctypes.c_int64] * 4
        n = 16
        rng = np.random.default_rng(1)
        st = (rng.normal(size=2**n) + 1j * rng.normal(size=2**n)).astype(np.complex128)
        ref = st.copy()
        for i in range(40):
            m.h_little(n, st, [], [], i % n, True)
            m.h_little(n, ref, [], [], i % n, False)
        assert st.tobytes() == ref.tobytes()
        print(lib.quorvex_gate_form(b"h", 16, n, 0, m.max_threads()).decode())
    ''')
    env = dict(os.environ, OMP_NUM_THREADS="2", OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-P", "-c", script], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() in ("serial", "parallel")
