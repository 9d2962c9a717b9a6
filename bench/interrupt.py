"""Ctrl-C latency of the long native loops, and what their checks cost.

Latency: a helper process sends SIGINT while the main thread is inside a
native call that would run for minutes; printed is the time from the signal
to the KeyboardInterrupt caught around the call, at n = 20, 24, 26
(complex128), for
  - the packed executor (execute_gate_sequence_packed),
  - dravik's chunk execution on the calling thread,
  - a CuCircuitExecutor run, whose chunks execute on its worker thread,
  - dravik's DeviceState.zero_state (n = 26: smaller states are zeroed first),
  - the packed executor on a new np.zeros state, whose first gate also
    takes the page faults of memory never written (not held to the goal:
    a gate is not interrupted).
Goal: at most 0.2 s everywhere else.

Cost: the packed executor's time per run at n = 10 (10**5 gates) and
n = 24 (100 gates), and dravik's chunk execution at the same sizes, for this
tree and, with --baseline, for a baseline revision, each in a worker process
of its own, the two timed in turn. Goal: within noise of a revision whose
loops do not check for an interrupt.

Run: bash dev.sh bench interrupt [--baseline REV] [--repeat R]
  REV is the revision to compare with (main, say, or the commit a change
  started from), built once into build/bench-baseline/; without it (or with
  "none") this tree is timed alone.
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

import numpy as np

import quorvex
from quorvex.backend.execution.vorthane import CuCircuitExecutor
from quorvex.backend.gate.morlith import QuantumGate
from quorvex.backend.pelmor import strovane
from quorvex.backend.pelmor.strovane import OpchainPackedNative, execute_gate_sequence_packed
from quorvex_cu12 import dravik

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Sends SIGINT to its parent after each delay read from stdin and prints
# when it did, on the clock that both processes share.
KILLER = """
import os, signal, sys, time
for line in sys.stdin:
    time.sleep(float(line))
    sent = time.monotonic()
    os.kill(os.getppid(), signal.SIGINT)
    print(sent, flush=True)
"""

# A worker for the cost comparison: builds the same circuits as any other
# worker, runs what it is told once and prints the seconds it took.
WORKER = """
import sys, time
import numpy as np
from quorvex.backend.gate.morlith import QuantumGate
from quorvex.backend.pelmor import strovane
from quorvex.backend.pelmor.strovane import OpchainPackedNative, execute_gate_sequence_packed
from quorvex_cu12 import dravik

def gates(n, count):
    rng = np.random.default_rng(7)
    out = []
    for _ in range(count):
        q, r = (int(v) for v in rng.choice(n, 2, replace=False))
        kind = int(rng.integers(4))
        if kind == 0:
            out.append(QuantumGate(id="h", target=q))
        elif kind == 1:
            out.append(QuantumGate(id="rx", target=q, parameter=float(rng.uniform(-3, 3))))
        elif kind == 2:
            out.append(QuantumGate(id="x", target=q, control=r))
        else:
            out.append(QuantumGate(id="swap", target=(q, r)))
    return out

made = {}
def setup(kind, n, count):
    if (kind, n) not in made:
        circuit = gates(n, count)
        if kind == "executor":
            store = OpchainPackedNative()
            for gate in circuit:
                store.append_gate(gate)
            state = np.empty(1 << n, np.complex128)
            state.fill(0)
            state[0] = 1
            made[kind, n] = lambda: execute_gate_sequence_packed(n, state, store)
        else:
            chunk = dravik.prepare_fusion_chunk_gates(n, circuit)
            state = dravik.DeviceState.zero_state(n)
            made[kind, n] = lambda: dravik.execute_prepared_fusion_chunk(state, chunk)
        made[kind, n]()  # first touch
    return made[kind, n]

print(strovane.max_threads(), flush=True)
for line in sys.stdin:
    kind, n, count = line.split()
    run = setup(kind, int(n), int(count))
    start = time.perf_counter()
    run()
    print(time.perf_counter() - start, flush=True)
"""


def load():
    return "load average %.1f %.1f %.1f" % os.getloadavg()


def ms(seconds):
    return "%8.1f ms" % (seconds * 1e3)


# --- latency -----------------------------------------------------------------------

def circuit(n):
    """A few gates of the usual kinds over the whole register, one sweep."""
    out = []
    for q in range(n):
        out += [QuantumGate(id="h", target=q), QuantumGate(id="rx", target=q, parameter=0.3),
                QuantumGate(id="x", target=(q + 1) % n, control=q)]
    out.append(QuantumGate(id="swap", target=(0, n - 1)))
    return out


def endless(gates):
    while True:
        yield from gates


class Killer:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", KILLER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)

    def latency(self, call, delay):
        """Seconds from SIGINT to KeyboardInterrupt; call must outlast the delay."""
        self.proc.stdin.write("%r\n" % delay)
        self.proc.stdin.flush()
        try:
            call()
        except KeyboardInterrupt:
            caught = time.monotonic()
        else:
            raise RuntimeError("the call ended before the interrupt came")
        return caught - float(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def latencies(repeat):
    killer = Killer()
    ex = CuCircuitExecutor()
    print("\nInterrupt latency, SIGINT to KeyboardInterrupt (complex128), min / median of %d:" % repeat)
    print("%3s  %-38s %11s %11s  %s" % ("n", "call", "min", "median", "one gate"))
    worst = 0.0
    try:
        for n in (20, 24, 26):
            gates = circuit(n)
            store = OpchainPackedNative()
            for gate in gates:
                store.append_gate(gate)
            endless_store = store.repeat(10**9)
            host = np.empty(1 << n, np.complex128)
            host.fill(0)  # every page touched before the clock runs
            host[0] = 1
            device = dravik.DeviceState.zero_state(n)
            chunk = dravik.prepare_fusion_chunk_gates(n, gates * max(1, 8192 // len(gates)))
            start = time.perf_counter()
            execute_gate_sequence_packed(n, host, store)
            per_gate = (time.perf_counter() - start) / len(gates)
            calls = [
                ("packed executor", lambda: execute_gate_sequence_packed(n, host, endless_store)),
                ("dravik chunk, calling thread", lambda: dravik.execute_prepared_fusion_chunk(device, chunk)),
                ("CuCircuitExecutor run, worker", lambda: ex._execute_sequence(endless(gates), device)),
            ]
            if n >= 26:  # smaller states are zeroed before the interrupt comes
                calls.append(("dravik zero_state", lambda: dravik.DeviceState.zero_state(n)))
            # Not held to the goal: a gate is not interrupted, and the first
            # one on memory never written also takes the page faults.
            first_touch = ("packed executor, fresh np.zeros state",
                           lambda: execute_gate_sequence_packed(n, np.zeros(1 << n, np.complex128), endless_store))
            for label, call in calls + [first_touch]:
                # The interrupt comes during the first gate on the fresh state.
                delay = 0.02 if label == first_touch[0] else 0.3
                found = [killer.latency(call, delay) for _ in range(repeat)]
                if label != first_touch[0]:
                    worst = max(worst, max(found))
                print("%3d  %-38s %s %s  %s" % (n, label, ms(min(found)), ms(statistics.median(found)),
                                               ms(per_gate)))
            # Unbound, not deleted: the calls above still close over them, and
            # the next size is allocated only after this one is freed.
            host = device = chunk = None
    finally:
        killer.close()
    print("worst latency: %.3f s (goal <= 0.2 s)" % worst)


# --- cost of the checks ----------------------------------------------------------------

def baseline_site(rev):
    """A build of the revision, made once into build/bench-baseline/."""
    sha = subprocess.run(["git", "-C", ROOT, "rev-parse", "--verify", rev + "^{commit}"], check=True,
                         capture_output=True, text=True).stdout.strip()
    home = os.path.join(ROOT, "build", "bench-baseline", sha[:12])
    site = os.path.join(home, "site")
    if not os.path.isdir(site):
        print("building %s (%s) into %s ..." % (rev, sha[:12], home), flush=True)
        source = os.path.join(home, "src")
        os.makedirs(source, exist_ok=True)
        archive = subprocess.Popen(["git", "-C", ROOT, "archive", sha], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", source], stdin=archive.stdout, check=True)
        if archive.wait() != 0:
            raise RuntimeError("git archive failed")
        subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-deps",
                        "--target", site + ".partial", source, "-Cbuild-dir=" + os.path.join(home, "build"),
                        "-Ccmake.build-type=Release"], check=True)
        os.rename(site + ".partial", site)
    subject = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%s", sha], check=True,
                             capture_output=True, text=True).stdout.strip()
    return site, "%s %s (%s)" % (rev, sha[:12], subject[:60])


class Worker:
    def __init__(self, site):
        env = dict(os.environ, PYTHONPATH=site)
        self.proc = subprocess.Popen([sys.executable, "-P", "-c", WORKER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)
        self.threads = int(self.proc.stdout.readline())

    def run(self, kind, n, count):
        self.proc.stdin.write("%s %d %d\n" % (kind, n, count))
        self.proc.stdin.flush()
        return float(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def costs(rev, repeat):
    workers = {}
    if rev is not None:
        site, described = baseline_site(rev)
        workers["baseline"] = Worker(site)
    workers["this tree"] = Worker(os.path.dirname(os.path.dirname(quorvex.__file__)))
    print("\nCost of the checks: seconds per run, min / median of %d, the builds timed in turn" % repeat)
    if rev is not None:
        print("baseline: %s" % described)
    print("threads: " + ", ".join("%s %d" % (name, worker.threads) for name, worker in workers.items()))
    print("%-9s %3s %7s  %-10s %11s %11s" % ("call", "n", "gates", "build", "min", "median"))
    try:
        for kind in ("executor", "dravik"):
            for n, count in ((10, 10**5 if kind == "executor" else 8192), (24, 100)):
                times = {name: [] for name in workers}
                for i in range(repeat):
                    order = list(workers) if i % 2 == 0 else list(workers)[::-1]
                    for name in order:
                        times[name].append(workers[name].run(kind, n, count))
                for name, found in times.items():
                    print("%-9s %3d %7d  %-10s %s %s" % (kind, n, count, name, ms(min(found)),
                                                        ms(statistics.median(found))))
    finally:
        for worker in workers.values():
            worker.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--baseline", metavar="REV", help="a revision to build and time beside this tree")
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    print("OpenMP threads: %d of %d cores; %s at start" % (strovane.max_threads(), os.cpu_count(), load()))
    latencies(max(3, args.repeat // 2))
    costs(None if args.baseline in (None, "none") else args.baseline, args.repeat)
    print("\n%s at the end" % load())


if __name__ == "__main__":
    # Started in the background, a process may inherit SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    main()
