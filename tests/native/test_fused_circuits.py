"""The fused run of whole circuits against the gate-by-gate executor.

`_execute_fused` multiplies neighbouring gates into dense blocks of a few
qubits and streams the state once a block; `execute_gate_sequence_packed`
runs one kernel call a gate and is the reference. Random circuits of every
gate kind (controls in states 0 and 1, dense unitaries, nested blocks,
repeat views, gates on more qubits than a block) must agree within
rounding, and the fused result must be the same bits for every thread
count and vector width: each case of those runs in a fresh interpreter.
"""
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from quorvex.backend.pelmor.strovane import _execute_fused, execute_gate_sequence_packed
from quorvex.core import Circuit

from interrupts import alarm
from packed_fields import View, f, store_of

KINDS = ("x", "h", "y", "z", "s", "s_dag", "t", "t_dag", "sqrtx", "sqrtx_dag", "sqrty", "sqrty_dag", "p", "rx",
         "ry", "rz", "u", "swap", "rzz", "gp", "unitary", "mcx", "i", "barrier")
TOLERANCE = {np.complex128: 1e-12, np.complex64: 1e-5}


def random_unitary(rng, d):
    return np.linalg.qr(rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d)))[0]


def random_gate(rng, n, max_controls=3):
    """Store fields of one gate of a random kind on random qubits, with random controls."""
    kind = str(rng.choice(KINDS))
    qubits = [int(q) for q in rng.permutation(n)]
    count = {"swap": 2, "rzz": 2, "unitary": int(rng.integers(1, 4))}.get(kind, 1)
    if count > n:
        kind, count = "h", 1
    targets = qubits[:count]
    nc = int(rng.integers(0, min(max_controls, n - count) + 1))
    controls = qubits[count:count + nc]
    states = tuple(int(v) for v in rng.integers(0, 2, size=nc))
    params = None
    if kind in ("p", "rx", "ry", "rz", "rzz", "gp"):
        params = (float(rng.uniform(-4, 4)),)
    elif kind == "u":
        params = tuple(float(v) for v in rng.uniform(-4, 4, size=3))
    matrix = random_unitary(rng, 2 ** count) if kind == "unitary" else None
    if kind == "gp" and rng.integers(0, 2):
        targets = []
    return f(kind, tuple(targets), tuple(controls), states, params, "U" if kind == "unitary" else None, matrix)


def random_store(rng, n, count):
    """Random gates, some of them inside (controlled, nested) blocks and a repeat view."""
    gates = [random_gate(rng, n) for _ in range(count)]
    if n >= 3:
        inner = store_of(*[random_gate(rng, 2, 1) for _ in range(4)])
        placed = tuple(int(q) for q in rng.permutation(n)[:3])
        gates.insert(count // 3, f("block", placed[:2], (placed[2],), (int(rng.integers(0, 2)),), block=View(inner)))
        gates.insert(count // 2, f("block", placed[1:], block=View(inner.repeat(3))))
    return store_of(*gates)


def random_state(rng, n, dtype):
    state = rng.normal(size=2 ** n) + 1j * rng.normal(size=2 ** n)
    return (state / np.linalg.norm(state)).astype(dtype)


def both_runs(n, store, state, **fused):
    want, got = state.copy(), state.copy()
    execute_gate_sequence_packed(n, want, store)
    out, results = _execute_fused(n, got, store, **fused)
    assert out is got and results == {}
    return want, got


@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
@pytest.mark.parametrize("max_qubits", [0, 1, 2, 3, 4, 5])
@pytest.mark.parametrize("n", [1, 2, 3, 5, 8, 11])
def test_random_circuits_of_every_kind_match_the_gate_by_gate_run(dtype, max_qubits, n):
    rng = np.random.default_rng(100 * n + max_qubits)
    store = random_store(rng, n, 60)
    want, got = both_runs(n, store, random_state(rng, n, dtype), max_qubits=max_qubits)
    assert np.max(np.abs(want - got)) <= TOLERANCE[dtype]


@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
@pytest.mark.parametrize("n", [14, 17])
def test_large_states_on_the_team_match_the_gate_by_gate_run(dtype, n):
    # Two-qubit gates on random qubits from |0...0>, as circuits start.
    rng = np.random.default_rng(n)
    gates = []
    for _ in range(120):
        a, b, c = (int(q) for q in rng.permutation(n)[:3])
        gates += [f("h", (a,)), f("rz", (b,), parameter=(float(rng.uniform(-3, 3)),)), f("x", (b,), (a,)),
                  f("ry", (c,), (a, b), (1, 0), parameter=(0.7,))]
    state = np.zeros(2 ** n, dtype)
    state[0] = 1
    want, got = both_runs(n, store_of(*gates), state)
    assert np.max(np.abs(want - got)) <= TOLERANCE[dtype]


@pytest.mark.parametrize("dtype, n", [(np.complex128, 17), (np.complex64, 17), (np.complex128, 19)])
def test_gates_with_many_controls_among_others_run_as_gate_by_gate(dtype, n):
    # Gates whose controls leave them a few amplitudes run on one thread as
    # they come, or unsplit in a batch behind others; on the team below the
    # fused size the bits are the serial walk's, above it within rounding.
    rng = np.random.default_rng(n + 5)
    gates = []
    for i in range(150):
        qubits = [int(q) for q in rng.permutation(n)]
        controls = qubits[1:1 + (2, n - 4, 8, n - 1)[i % 4]]
        states = tuple(int(v) for v in rng.integers(0, 2, size=len(controls)))
        gates += [f("ry", (qubits[0],), tuple(controls), states, parameter=(float(rng.uniform(-3, 3)),)),
                  f("h", (qubits[-1],))]
    store = store_of(*gates)
    state = random_state(rng, n, dtype)
    want, got = state.copy(), state.copy()
    execute_gate_sequence_packed(n, want, store, runopenmp=False)
    _execute_fused(n, got, store)
    if got.nbytes < 8 << 20:
        assert got.tobytes() == want.tobytes()
    else:
        assert np.max(np.abs(want - got)) <= TOLERANCE[dtype]


def layered_store(rng, n, layers):
    """Layers of RY and RZ on every qubit, then CX down the line, with a controlled-0 X now and then."""
    gates = []
    for layer in range(layers):
        for q in range(n):
            gates += [f("ry", (q,), parameter=(float(rng.uniform(-3, 3)),)),
                      f("rz", (q,), parameter=(float(rng.uniform(-3, 3)),))]
        gates += [f("x", (q + 1,), (q,), (layer % 2,)) for q in range(n - 1)]
    return store_of(*gates)


@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
@pytest.mark.parametrize("max_qubits", [2, 3, 4, 5])
@pytest.mark.parametrize("n", [4, 7, 12])
def test_layered_circuits_match_the_gate_by_gate_run(dtype, max_qubits, n):
    # Chains of two-qubit gates between blocks of one qubit's gates: blocks
    # close and carry on along the line, and most rows of their matrices
    # hold as many terms as each other.
    rng = np.random.default_rng(7 * n + max_qubits)
    want, got = both_runs(n, layered_store(rng, n, 4), random_state(rng, n, dtype), max_qubits=max_qubits)
    assert np.max(np.abs(want - got)) <= TOLERANCE[dtype]


def circuit_of_methods(n, storage, rng, rounds=30):
    c = Circuit(n, gate_storage=storage)
    for _ in range(rounds):
        a, b, d = (int(q) for q in rng.permutation(n)[:3])
        c.h(a)
        c.rz(float(rng.uniform(-3, 3)), b)
        c.cx(a, b, control_state=int(rng.integers(0, 2)))
        c.cry(0.4, b, d)
        c.mcrx(-1.2, [a, b], d, control_state=[0, 1])
        c.unitary(random_unitary(rng, 4), [d, a], control=b, control_state=0)
        c.s(d)
    inner = Circuit(2)
    inner.h(0)
    inner.cx(0, 1)
    c.append(inner, [n - 1, 0], control=1)
    c.gp(0.3)
    return c


@pytest.mark.parametrize("storage", ["list", "packed"])
@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
def test_circuit_execute_is_fused_and_equals_the_run_without_fusion(storage, dtype, monkeypatch):
    # 2**20 amplitudes: a state the caches do not hold, which is fused.
    n = 20
    c = circuit_of_methods(n, storage, np.random.default_rng(5), 3)
    monkeypatch.delenv("QUORVEX_FUSION", raising=False)
    fused = c.execute(dtype=dtype).state
    monkeypatch.setenv("QUORVEX_FUSION", "0")
    plain = c.execute(dtype=dtype).state
    state = np.zeros(2 ** n, dtype)
    state[0] = 1
    execute_gate_sequence_packed(n, state, c._native_store())
    assert plain.tobytes() == state.tobytes()
    monkeypatch.setenv("QUORVEX_FUSION", "1")
    again = c.execute(dtype=dtype).state
    assert again.tobytes() == fused.tobytes()
    assert np.max(np.abs(fused - plain)) <= TOLERANCE[dtype]
    assert fused.tobytes() != plain.tobytes()  # the fused path ran


@pytest.mark.parametrize("storage", ["list", "packed"])
def test_small_circuits_run_gate_by_gate_by_default(storage):
    # On states the caches hold the gate kernels are faster than passes.
    c = circuit_of_methods(7, storage, np.random.default_rng(6))
    state = np.zeros(2 ** 7, np.complex128)
    state[0] = 1
    execute_gate_sequence_packed(7, state, c._native_store())
    assert c.execute().state.tobytes() == state.tobytes()
    fused = np.zeros_like(state)
    fused[0] = 1
    _execute_fused(7, fused, c._native_store(), max_qubits=4)
    assert np.max(np.abs(fused - state)) <= 1e-12 and fused.tobytes() != state.tobytes()


@pytest.mark.parametrize("setting", ["2", "yes", "off", " 0"])
def test_fusion_setting_other_than_0_or_1_is_refused(setting, monkeypatch):
    monkeypatch.setenv("QUORVEX_FUSION", setting)
    c = Circuit(2)
    c.h(0)
    with pytest.raises(ValueError, match="QUORVEX_FUSION must be 0"):
        c.execute()


@pytest.mark.parametrize("max_qubits", [-1, 6, 100])
def test_block_size_out_of_range_is_refused(max_qubits):
    state = np.zeros(4, np.complex128)
    with pytest.raises(ValueError, match="max_qubits"):
        _execute_fused(2, state, store_of(f("h", (0,))), max_qubits=max_qubits)


@pytest.mark.parametrize("case, message", [
    ("state", r"^state size must equal 2\*\*n$"),
    ("dtype", r"^state dtype must be complex64 or complex128$"),
    ("target", r"^packed gate contains an invalid or duplicate target$"),
    ("matrix", r"^unitary matrix shape does not match packed gate targets$"),
    ("unsupported", r"^unsupported packed C\+\+ gate: rxy$"),
])
def test_errors_are_those_of_the_gate_by_gate_run(case, message):
    state = np.zeros(8, np.complex64 if case != "dtype" else np.float64)
    n = 2 if case == "state" else 3
    gate = {"target": f("h", (3,)), "matrix": f("unitary", (0, 1), matrix=np.eye(2)),
            "unsupported": f("rxy", (0,), parameter=(1.0,))}.get(case, f("h", (0,)))
    for run in (execute_gate_sequence_packed, _execute_fused):
        with pytest.raises(RuntimeError, match=message):
            run(n, state.copy(), store_of(f("h", (1,)), gate))


REFUSALS = textwrap.dedent('''
    import sys
    import numpy as np
    sys.path.insert(0, sys.argv[1])
    from quorvex.backend.pelmor.strovane import _execute_fused, execute_gate_sequence_packed
    from packed_fields import f, store_of

    def replace(kind):
        def callback(state, targets, classical):
            if kind == "read-only":
                state = state.copy()
                state.setflags(write=False)
                return state, {}
            return state[:-2].copy(), {}
        return callback

    def message(run, n, state, gates, callback, **fused):
        try:
            run(n, state, store_of(*gates), callback, **fused)
        except RuntimeError as e:
            return str(e)
        return "none"

    # States of 2**14 and 2**16 amplitudes run their gates held for a team;
    # with max_qubits=2, in blocks.
    for n, max_qubits in ((3, 0), (14, 0), (16, 0), (14, 2)):
        cases = {
            "dtype, then a bad target": (np.float64, [f("h", (0,)), f("h", (n + 5,))], None),
            "dtype, then a bad matrix": (np.float64, [f("unitary", (0, 1), matrix=np.eye(2))], None),
            "dtype, then no kernel": (np.float64, [f("h", (0,)), f("rxy", (0,), parameter=(1.0,))], None),
            "dtype at an identity": (np.float64, [f("i", (0,))], None),
        }
        for kind in ("read-only", "resized"):
            gates = [f("h", (0,)), f("measure", (0,), classical=(0,)), f("h", (1,)), f("h", (n + 5,))]
            cases[kind + " by a callback"] = (np.complex128, gates, replace(kind))
        for case, (dtype, gates, callback) in cases.items():
            state = np.zeros(2 ** n, dtype)
            state[0] = 1
            want = message(execute_gate_sequence_packed, n, state.copy(), gates, callback)
            got = message(_execute_fused, n, state.copy(), gates, callback, max_qubits=max_qubits)
            assert got == want, (n, max_qubits, case, want, got)
    print("ok")
''')


def test_runs_held_for_a_team_or_in_blocks_refuse_what_the_gate_by_gate_run_refuses_first():
    # Gates held back to run later are checked against the state as they
    # come, so that a refusal names the first fault the walk meets.
    support = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support")
    env = dict(os.environ, OMP_NUM_THREADS="3", OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-P", "-c", REFUSALS, support], env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr


def test_measurements_run_between_the_blocks_before_and_after_them():
    rng = np.random.default_rng(9)
    n = 4
    body = [random_gate(rng, n, 1) for _ in range(12)]
    store = store_of(*body[:6], f("measure", (1, 2), classical=(0, 1)), *body[6:])
    seen = {}

    def measure(name):
        def callback(state, targets, classical):
            seen[name] = state.copy()
            return state * 1j, {classical[0]: targets[1]}
        return callback

    state = random_state(rng, n, np.complex128)
    want, want_results = execute_gate_sequence_packed(n, state.copy(), store, measure("packed"))
    got, got_results = _execute_fused(n, state.copy(), store, measure("fused"))
    assert got_results == want_results == {0: 2}
    assert np.max(np.abs(seen["packed"] - seen["fused"])) <= 1e-12
    assert np.max(np.abs(want - got)) <= 1e-12


def test_gates_on_more_qubits_than_a_block_run_alone():
    rng = np.random.default_rng(4)
    n = 8
    gates = [random_gate(rng, n) for _ in range(10)]
    gates.insert(5, f("x", (0,), (1, 2, 3, 4, 5, 6), (1, 0, 1, 0, 1, 0)))
    gates.insert(7, f("unitary", (0, 2, 4, 6), (1, 3), (1, 1), matrix=random_unitary(rng, 16)))
    state = random_state(rng, n, np.complex128)
    for max_qubits in (2, 5):
        want, got = both_runs(n, store_of(*gates), state, max_qubits=max_qubits)
        assert np.max(np.abs(want - got)) <= 1e-12


def chain(theta):
    """rx on qubit 0 and a chain of CX: blocks of two qubits take about two passes a repetition."""
    return store_of(f("rx", (0,), parameter=(theta,)), f("x", (1,), (0,)), f("x", (2,), (1,)))


# Blocks of two qubits, and the default run of a state this size: one pass
# of its kernel a gate.
@pytest.mark.parametrize("max_qubits", [2, 0])
def test_long_run_on_the_team_is_interrupted_between_passes(max_qubits):
    # 4,000 passes or more over 2**18 amplitudes take seconds; the interrupt
    # comes after 0.05 s, and the passes run are whole.
    n, count = 18, 2000
    st = np.zeros(1 << n, np.complex128)
    st[0] = 1
    done = []
    with alarm(0.05, signal.default_int_handler), pytest.raises(KeyboardInterrupt):
        done.append(_execute_fused(n, st, chain(0.1).repeat(count), max_qubits=max_qubits))
    assert not done
    assert abs(np.vdot(st, st) - 1) < 1e-9 and np.count_nonzero(st[8:]) == 0 and st[0] != 1


@pytest.mark.parametrize("max_qubits", [2, 0])
def test_signal_handler_that_shrinks_the_state_is_caught_between_passes(max_qubits):
    st = np.zeros(1 << 16, np.complex128)
    st[0] = 1

    def shrink(signum, frame):
        st.resize(2, refcheck=False)

    with alarm(0.05, shrink), pytest.raises(RuntimeError, match=r"^state size must equal 2\*\*n$"):
        _execute_fused(16, st, chain(0.1).repeat(2**30), max_qubits=max_qubits)
    assert st.size == 2


@pytest.mark.parametrize("max_qubits", [2, 0])
def test_signal_handler_that_write_protects_the_state_stops_the_passes(max_qubits):
    # The gate-by-gate walk refuses the gate after such a handler: no pass
    # may write into the state once it is read-only.
    n = 18
    st = np.zeros(1 << n, np.complex128)
    st[0] = 1
    seen = []

    def protect(signum, frame):
        st.setflags(write=False)
        seen.append(st.copy())

    with alarm(0.05, protect), pytest.raises(RuntimeError, match=r"^state must be a writable C-contiguous 1-D array$"):
        _execute_fused(n, st, chain(0.1).repeat(2**30), max_qubits=max_qubits)
    assert len(seen) == 1 and st.tobytes() == seen[0].tobytes()


BITS = textwrap.dedent('''
    import hashlib, itertools, sys
    import numpy as np
    sys.path.insert(0, sys.argv[1])
    from quorvex.backend.pelmor.strovane import _execute_fused
    from packed_fields import f, store_of
    digest = hashlib.sha256()
    rng = np.random.default_rng(11)
    for dtype in (np.complex64, np.complex128):
        for n in (2, 5, 9, 16):
            gates = []
            for _ in range(60):
                a, b, c = (int(q) for q in rng.permutation(n)[:3]) if n >= 3 else (0, 1, 1)
                gates += [f("h", (a,)), f("ry", (b,), parameter=(float(rng.uniform(-3, 3)),)),
                          f("x", (b,), (a,), (int(rng.integers(0, 2)),)), f("u", (c,), parameter=(0.3, -1.1, 2.5))]
                if n >= 3:
                    d = 2 ** int(rng.integers(1, 3))
                    u = np.linalg.qr(rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d)))[0]
                    gates.append(f("unitary", (a, c) if d == 4 else (c,), matrix=u))
            layered = []
            for layer in range(3):
                for q in range(n):
                    layered += [f("ry", (q,), parameter=(float(rng.uniform(-3, 3)),)),
                                f("rz", (q,), parameter=(float(rng.uniform(-3, 3)),))]
                layered += [f("x", (q + 1,), (q,)) for q in range(n - 1)]
            for store, k in itertools.product((store_of(*gates), store_of(*layered)), (1, 2, 3, 4, 5)):
                state = (rng.normal(size=2 ** n) + 1j * rng.normal(size=2 ** n)).astype(dtype)
                _execute_fused(n, state, store, max_qubits=k)
                digest.update(state.tobytes())
    print(digest.hexdigest())
''')


def supported_widths():
    return [w for w in ("sse", "avx2", "avx512") if w in strovane_widths()]


def strovane_widths():
    flags = open("/proc/cpuinfo").read() if os.path.exists("/proc/cpuinfo") else ""
    return ["sse"] + (["avx2"] if " avx2" in flags else []) + (["avx512"] if " avx512f" in flags else [])


def test_fused_bits_are_the_same_for_every_thread_count_and_width():
    support = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support")
    digests = {}
    for width in supported_widths():
        for threads in ("1", "3", "8"):
            env = dict(os.environ, QUORVEX_SIMD=width, OMP_NUM_THREADS=threads, OPENBLAS_NUM_THREADS="1")
            done = subprocess.run([sys.executable, "-P", "-c", BITS, support], env=env, capture_output=True,
                                  text=True, timeout=600)
            assert done.returncode == 0, done.stderr
            digests[width, threads] = done.stdout.strip()
    assert len(set(digests.values())) == 1, digests


TEAM = textwrap.dedent('''
    import ctypes, hashlib, sys
    import numpy as np
    sys.path.insert(0, sys.argv[1])
    from quorvex.backend.pelmor import strovane
    from packed_fields import f, store_of
    hooks = ctypes.CDLL(strovane.__file__)
    hooks.quorvex_team_follows_load(0)
    rng = np.random.default_rng(12)
    digest = hashlib.sha256()
    for dtype, n in ((np.complex128, 14), (np.complex64, 15), (np.complex64, 18), (np.complex128, 17)):
        gates = []
        for _ in range(50):
            a, b, c, d = (int(q) for q in rng.permutation(n)[:4])
            high = max(set(range(n - 5, n)) - {a, b, c, d})
            u = np.linalg.qr(rng.normal(size=(4, 4)) + 1j * rng.normal(size=(4, 4)))[0]
            gates += [f("h", (a,)), f("ry", (b,), parameter=(float(rng.uniform(-3, 3)),)),
                      f("x", (b,), (a,), (int(rng.integers(0, 2)),)), f("u", (high,), parameter=(0.3, -1.1, 2.5)),
                      f("swap", (a, high)), f("rzz", (c, d), (b,), (0,), parameter=(0.9,)), f("t", (d,)),
                      f("unitary", (c, a), (high,), (1,), matrix=u), f("gp", (), parameter=(0.2,)),
                      f("z", (a,), (b, c, d, high), (1, 0, 1, 1))]
        store = store_of(*gates)
        state = (rng.normal(size=2 ** n) + 1j * rng.normal(size=2 ** n)).astype(dtype)
        want = state.copy()
        strovane.execute_gate_sequence_packed(n, want, store, runopenmp=False)
        strovane._execute_fused(n, state, store)
        assert state.tobytes() == want.tobytes(), (dtype, n)
        digest.update(state.tobytes())
    print(digest.hexdigest(), hooks.quorvex_last_team_size())
''')


def test_states_below_the_fused_size_run_gate_by_gate_on_the_team_with_the_same_bits():
    # Each gate one pass of its kernel, the state split among the team by
    # qubits the gate leaves alone (the highest ones, where free): the bits
    # of the serial gate-by-gate run (checked in the script) for every team.
    support = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support")
    seen = {}
    for threads in ("1", "3", "8"):
        env = dict(os.environ, OMP_NUM_THREADS=threads, OPENBLAS_NUM_THREADS="1")
        done = subprocess.run([sys.executable, "-P", "-c", TEAM, support], env=env, capture_output=True, text=True,
                              timeout=600)
        assert done.returncode == 0, done.stderr
        digest, team = done.stdout.split()
        seen[threads] = digest
        # A team has no more threads than the cores the process may use, and
        # one of a single thread runs its passes without starting.
        size = min(int(threads), len(os.sched_getaffinity(0)))
        assert int(team) == (size if size >= 2 else 0)
    assert len(set(seen.values())) == 1, seen


RAISED = textwrap.dedent('''
    import ctypes, os, sys
    import numpy as np
    sys.path.insert(0, sys.argv[1])
    from quorvex.backend.pelmor import strovane
    from packed_fields import f, store_of
    hooks = ctypes.CDLL(strovane.__file__)
    runtime = ctypes.CDLL(os.path.join(os.path.dirname(strovane.__file__), "libquorvex-gomp.so.1"))
    hooks.quorvex_team_follows_load(0)
    n = 15

    def callback(state, targets, classical):
        runtime.quorvex_omp_set_num_threads(8)
        return state, {}

    gates = [f("h", (q,)) for q in range(n)] + [f("measure", (0,), classical=(0,))]
    gates += [f("rzz", (q, (q + 1) % n), parameter=(0.3,)) for q in range(n)] * 4
    state = np.zeros(2 ** n, np.complex128)
    state[0] = 1
    want = state.copy()
    strovane.execute_gate_sequence_packed(n, want, store_of(*gates), callback, runopenmp=False)
    runtime.quorvex_omp_set_num_threads(2)
    strovane._execute_fused(n, state, store_of(*gates), callback)
    assert state.tobytes() == want.tobytes()
    print(hooks.quorvex_last_team_size())
''')


def test_a_callback_that_raises_the_thread_count_runs_on_a_larger_team():
    # The team of the gates after the measurement has up to 8 threads where
    # the run began with 2; rzz uses each thread's scratch.
    support = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support")
    env = dict(os.environ, OMP_NUM_THREADS="2", OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-P", "-c", RAISED, support], env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    size = min(8, len(os.sched_getaffinity(0)))
    assert int(done.stdout) == (size if size >= 2 else 0)


SHORT_OF_MEMORY = textwrap.dedent('''
    import ctypes, resource, sys
    import numpy as np
    sys.path.insert(0, sys.argv[1])
    from quorvex.backend.pelmor import strovane
    from packed_fields import f, store_of
    ctypes.CDLL(strovane.__file__).quorvex_team_follows_load(0)
    n, t = 14, 8
    rng = np.random.default_rng(1)
    u = np.linalg.qr(rng.normal(size=(2 ** t, 2 ** t)) + 1j * rng.normal(size=(2 ** t, 2 ** t)))[0]
    store = store_of(f("h", (0,)), f("unitary", tuple(range(t)), matrix=u), f("h", (1,)))
    start = np.zeros(2 ** n, complex)
    start[0] = 1
    strovane._execute_fused(n, start.copy(), store)  # the team's threads start
    first = start.copy()
    strovane.execute_gate_sequence_packed(n, first, store_of(f("h", (0,))), runopenmp=False)
    state = start.copy()
    pages = int(open("/proc/self/statm").read().split()[0])
    resource.setrlimit(resource.RLIMIT_AS, ((pages - 256) * resource.getpagesize(), resource.RLIM_INFINITY))
    try:
        strovane._execute_fused(n, state, store)
        outcome = "ran"
    except MemoryError:
        outcome = "refused"
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    # Refused, the state is the gate-by-gate walk's at the unitary.
    assert outcome == "ran" or state.tobytes() == first.tobytes()
    print(outcome)
''')


def test_gates_whose_kernel_allocates_are_refused_for_want_of_memory_not_aborted():
    # No growth of the address space is allowed, and every allocation of
    # 4 KiB or more maps pages: the unitary's scratch on 8 targets (8 KiB)
    # fails, which a thread of a team could only end the process with.
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer's allocator ends the process where an allocation fails")
    support = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support")
    env = dict(os.environ, OMP_NUM_THREADS="2", OPENBLAS_NUM_THREADS="1",
               GLIBC_TUNABLES="glibc.malloc.mmap_threshold=4096:glibc.malloc.trim_threshold=0:glibc.malloc.top_pad=0")
    done = subprocess.run([sys.executable, "-P", "-c", SHORT_OF_MEMORY, support], env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() in ("ran", "refused")
