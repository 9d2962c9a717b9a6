"""The benchmarks' CPU burners never outlive the benchmark that started them; the
whole-circuit benchmark builds the circuits it describes and runs without its peers."""
import importlib.util
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from repo_paths import REPO

BENCH = str(REPO / "bench")

# Starts one burner, writes its pid to the file named by argv[1], then dies
# without any clean-up. (A burner inherits the descriptors, so its pid does
# not go through a pipe that would stay open with it.)
SCRIPT = f"""
import os, signal, sys
sys.path.insert(0, {BENCH!r})
from load import Load
burners = Load(1).__enter__()
with open(sys.argv[1], "w") as f:
    f.write(str(burners.procs[0].pid))
os.kill(os.getpid(), signal.SIGKILL)
"""


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except FileNotFoundError:
        return False


def test_burner_ends_when_its_benchmark_is_killed(tmp_path):
    pid_file = tmp_path / "burner.pid"
    done = subprocess.run([sys.executable, "-c", SCRIPT, str(pid_file)], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=30)
    assert done.returncode == -signal.SIGKILL
    pid = int(pid_file.read_text())
    try:
        deadline = time.monotonic() + 10
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not alive(pid)
    finally:
        if alive(pid):
            os.kill(pid, signal.SIGKILL)


def circuits_bench():
    spec = importlib.util.spec_from_file_location("circuits_bench", REPO / "bench" / "circuits.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("n", [2, 5, 20])
def test_circuits_bench_builds_the_circuits_it_describes(n):
    bench = circuits_bench()
    drawn = bench.random_gates(n)
    assert drawn == bench.random_gates(n) and len(drawn) == 400
    assert {gate[0] for gate in drawn} == {"h", "rz", "cx"}
    assert all(0 <= q < n for gate in drawn for q in gate[1:2] + (gate[2:] if gate[0] == "cx" else ()))
    assert all(gate[1] != gate[2] for gate in drawn if gate[0] == "cx")
    layered = bench.layered_gates(n)
    layer = 3 * n - 1
    assert len(layered) == 10 * layer
    for start in range(0, len(layered), layer):
        rotations, entanglers = layered[start:start + 2 * n], layered[start + 2 * n:start + layer]
        assert [(g[0], g[1]) for g in rotations] == [(kind, q) for q in range(n) for kind in ("ry", "rz")]
        assert entanglers == [("cx", q, q + 1) for q in range(n - 1)]


def test_circuits_bench_runs_the_gates_as_drawn():
    bench = circuits_bench()
    from quorvex.core import Circuit

    # The worker's circuit is the gates as drawn: its state is the one
    # Circuit gives for the same gates added one by one.
    n = 5
    run, _ = bench.ours(n, bench.layered_gates(n), "complex128", 1, 0)
    c = Circuit(n)
    for gate in bench.layered_gates(n):
        if gate[0] == "ry":
            c.mcry(gate[2], [], gate[1])
        elif gate[0] == "rz":
            c.rz(gate[2], gate[1])
        else:
            c.cx(gate[1], gate[2])
    np.testing.assert_allclose(run(), c.execute().state, atol=1e-12)


@pytest.mark.parametrize("extra", [[], ["--unfused"]])
def test_circuits_bench_without_peers_says_so_and_measures_ours(tmp_path, extra):
    done = subprocess.run([sys.executable, "-P", str(REPO / "bench" / "circuits.py"), "--sizes", "3", "4",
                           "--repeat", "1", "--threads", "1", "--peers-python", str(tmp_path / "none"), *extra],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300,
                          env={k: v for k, v in os.environ.items() if k != "QUORVEX_PEERS_PYTHON"})
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert sum("skipped: no peers' Python at " + str(tmp_path / "none") in line for line in lines) == 2
    rows = [line.split("|") for line in lines if line.split("|")[0].split()[:1] in (["3"], ["4"])]
    # Two circuits in two precisions, one row for each size.
    assert len(rows) == 8
    assert all(len(row) == 2 + len(extra) and all(float(t) > 0 for cell in row[1:] for t in cell.split())
               for row in rows)
    assert not any(line.lstrip().startswith("!") for line in lines)


PEERS_PYTHON = os.environ.get("QUORVEX_PEERS_PYTHON", os.path.expanduser("~/.cache/quorvex/venv-peers/bin/python"))


@pytest.mark.skipif(not os.access(PEERS_PYTHON, os.X_OK), reason="no peers' environment on this machine")
def test_circuits_bench_peers_run_the_same_circuits():
    # Below 13 qubits every engine's state is compared with ours; a
    # disagreement is a line beginning with "!".
    done = subprocess.run([sys.executable, "-P", str(REPO / "bench" / "circuits.py"), "--sizes", "5",
                           "--repeat", "1", "--threads", "1", "--qsim-fusion", "2", "--peers-python", PEERS_PYTHON],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=600)
    assert done.returncode == 0, done.stderr
    assert not any(line.lstrip().startswith("!") for line in done.stdout.splitlines()), done.stdout


def limits_bench():
    spec = importlib.util.spec_from_file_location("limits_bench", REPO / "bench" / "limits.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("kind, args, refusal", [
    ("zumra", {"N": 4096}, "Error: A walk on a 4096 x 4096 system"),  # memory or time
    ("tiberq", {"kappa": 10.0, "epsilon": float("nan")}, "ValueError: epsilon must lie between"),
])
def test_limits_bench_times_a_refusal_whose_arguments_no_estimate_takes(kind, args, refusal):
    # A refused case reports its time and error, not the estimate's failure
    # on arguments it never needed (no T, a NaN epsilon).
    result = limits_bench().run_case(kind, args)
    assert refusal in result["outcome"]
    assert np.isfinite(result["seconds"]) and result["estimate"] is None
