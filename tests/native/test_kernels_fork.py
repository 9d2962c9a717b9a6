"""A process forked after its parent's team of threads has started runs its gates serially.

GNU OpenMP keeps its workers after a parallel region; a child made by fork
has none of them but a runtime that believes they exist, and its first
parallel region would wait for them forever. Each case runs in a fresh
interpreter with a fixed thread count: it starts the team (a parallel loop
whatever the size), then forks and runs parallel gates in the child, which
must return the serial loop's bits within seconds. A child that hangs is
ended by the script's own time limit, never left behind.
"""
import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent('''
    import multiprocessing as mp, os, signal, sys
    import numpy as np
    from quorvex.backend.pelmor import strovane as m
    from quorvex.core import Circuit

    def circuit_state(n):
        c = Circuit(n, gate_storage="packed")
        for q in range(n):
            c.h(q)
            c.rz(0.1 * q, q)
        for q in range(n - 1):
            c.cx(q, q + 1)
        return np.asarray(c.execute().state)

    def gates(n, parallel=True):
        st = (np.arange(2**n) % 7 + 1j).astype(np.complex128)
        m.h_little(n, st, [], [], 3, parallel)
        m.x_little(n, st, [n - 1], [1], 0, parallel)
        m.unitary_little(n, st, [], [], [1, 0], np.eye(4)[[1, 0, 3, 2]], parallel)
        small = np.arange(4, dtype=np.complex64)
        m.test(2, small, [], [], [0, 1], parallel)  # parallel: the parallel loop whatever the size
        return np.concatenate([st.view(np.float64), small.view(np.float32).astype(np.float64)])

    way, n = sys.argv[1], 16
    m.test(2, np.zeros(4, np.complex64), [], [], [0, 1], True)  # the team starts
    if way == "pool":
        want = circuit_state(n)
        with mp.get_context("fork").Pool(2) as pool:
            # Leaving the block ends the workers, also after a time-out.
            got = pool.map_async(circuit_state, [n, n]).get(timeout=60)
        assert all(g.tobytes() == want.tobytes() for g in got), "a child's state differs"
    else:
        want = gates(n, parallel=False).tobytes()
        pid = os.fork()
        if pid == 0:
            # A hung child ends itself (SIGALRM), and so does its own child:
            # the flag is inherited.
            signal.alarm(60)
            ok = gates(n).tobytes() == want
            if ok and os.fork() == 0:
                signal.alarm(60)
                os._exit(0 if gates(n).tobytes() == want else 3)
            ok = ok and os.waitpid(-1, 0)[1] == 0
            os._exit(0 if ok else 3)
        status = os.waitpid(pid, 0)[1]
        assert status == 0, "the forked child hung" if os.WIFSIGNALED(status) else "a child's gates differ"
        # The parent's own team still runs: its gates give the same bits.
        assert gates(n).tobytes() == want
    print("ok")
''')


@pytest.mark.parametrize("way", ["pool", "os.fork"])
def test_a_child_forked_after_parallel_gates_runs_them_and_returns(way):
    env = dict(os.environ, OMP_NUM_THREADS="3", OPENBLAS_NUM_THREADS="1", OMP_DYNAMIC="false")
    done = subprocess.run([sys.executable, "-P", "-c", SCRIPT, way], env=env,
                          capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == "ok"


HELD_SCRIPT = textwrap.dedent('''
    import ctypes, os, signal, threading
    import numpy as np
    from quorvex.backend.pelmor import strovane as m

    lib = ctypes.CDLL(m.__file__)
    lib.quorvex_hold_measuring.argtypes = [ctypes.c_int]
    lib.quorvex_gate_form_timed.restype = ctypes.c_char_p
    lib.quorvex_gate_form_timed.argtypes = [ctypes.c_char_p] + [ctypes.c_int64] * 3 + [ctypes.c_double] * 2

    def timed_gates():
        # A loop trial of a class still measuring, then a gate on a state
        # large enough to time its walk: each takes the trials' lock.
        lib.quorvex_gate_form_timed(b"h", 16, 39, 4, 1e-6, 1e-6)
        st = np.zeros(2**21, np.complex128)
        st[0] = 1
        m.h_little(21, st, [], [], 0, False)
        return st[1] != 0

    held, release = threading.Event(), threading.Event()

    def holder():
        lib.quorvex_hold_measuring(1)
        held.set()
        release.wait()
        lib.quorvex_hold_measuring(0)

    thread = threading.Thread(target=holder)
    thread.start()
    held.wait()
    pid = os.fork()
    if pid == 0:
        signal.alarm(30)  # a child that blocks ends itself
        os._exit(0 if timed_gates() else 3)
    status = os.waitpid(pid, 0)[1]
    release.set()
    thread.join()
    assert status == 0, "the child blocked on the lock" if os.WIFSIGNALED(status) else "the child's gate failed"
    assert timed_gates()  # the parent's lock is its own, let go
    print("ok")
''')


def test_a_child_forked_while_another_thread_times_a_gate_times_its_own():
    # The thread holding the lock of the trials at the fork does not exist in
    # the child: its first timed gate must not wait for it.
    env = dict(os.environ, OMP_NUM_THREADS="2", OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-P", "-W", "ignore::DeprecationWarning", "-c", HELD_SCRIPT],
                          env=env, capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == "ok"
