"""Whole circuits through `Circuit.execute`, beside other state-vector simulators.

Two circuits:
  random   400 gates H, RZ and CX on random qubits, drawn with
           numpy.random.default_rng(3): for each gate a kind, then two distinct
           qubits (H and RZ act on the first, CX is controlled by the first),
           then an angle for RZ;
  layered  10 layers, each RY and RZ on every qubit, then CX on every
           neighbouring pair (q, q + 1); angles from default_rng(3).
Ours is the circuit built with Circuit(n, gate_storage="packed") and run by
execute(dtype=...) from |0...0>, complex64 and complex128, on one thread
(OMP_NUM_THREADS=1) and on the default team (the environment as given).
--unfused adds a column with QUORVEX_FUSION=0, the gate-by-gate path where
the tree has fusion (elsewhere the variable changes nothing).

Peers, where installed: qsimcirq at each fusion size of --qsim-fusion
(complex64), qulacs and qiskit-aer (complex128), on one thread and on the
default team's count (OMP_NUM_THREADS where set, otherwise every core).
They are never dependencies of the package: they live in an environment of
their own, whose Python is --peers-python, else $QUORVEX_PEERS_PYTHON, else
~/.cache/quorvex/venv-peers/bin/python; one made with
    $(pyenv prefix 3.12.1)/bin/python3.12 -m venv ~/.cache/quorvex/venv-peers
    ~/.cache/quorvex/venv-peers/bin/pip install qsimcirq qulacs qiskit-aer numpy
Peers that are not there are skipped with a line saying so. Each peer runs
the same gates (at n <= 12 its state is checked against ours, up to a
global phase) and returns the state, as execute() does.

Every measurement is a fresh process (one engine, circuit, n, precision and
thread count): one untimed run, then --repeat timed runs; with --processes P
each is measured in P processes, the engines taking turns, and the spread of
ours's per-process medians is printed (max / min). Times are whole circuits
in ms, min and median; "ours/" is ours's min over the peer's min on the same
threads. The thread count each engine ran with and the load average are
printed. A summary ends the run: for each n, ours's min over the fastest
peer's (same precision and threads; qsim at its best fusion size), on one
thread and on the default team, and ours's default team over one thread.

    bash dev.sh bench circuits [--sizes N ...] [--circuits random layered] [--dtypes complex64 complex128]
                               [--threads 1 default] [--repeat R] [--processes P] [--unfused]
                               [--peers qsim qulacs aer|none] [--peers-python PATH] [--qsim-fusion F ...]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

SIZES = list(range(10, 27))
RANDOM_GATES = 400
LAYERS = 10
PROBE_MAX_QUBITS = 12
PEERS = {"qsim": "qsimcirq", "qulacs": "qulacs", "aer": "qiskit_aer"}
PEER_DTYPE = {"qsim": "complex64", "qulacs": "complex128", "aer": "complex128"}
DEFAULT_PEERS_PYTHON = os.path.expanduser("~/.cache/quorvex/venv-peers/bin/python")


def random_gates(n):
    rng = np.random.default_rng(3)
    gates = []
    for _ in range(RANDOM_GATES):
        kind = int(rng.integers(3))
        a, b = (int(q) for q in rng.choice(n, 2, replace=False))
        if kind == 0:
            gates.append(("h", a))
        elif kind == 1:
            gates.append(("rz", a, float(rng.uniform(-np.pi, np.pi))))
        else:
            gates.append(("cx", a, b))
    return gates


def layered_gates(n):
    rng = np.random.default_rng(3)
    gates = []
    for _ in range(LAYERS):
        for q in range(n):
            gates.append(("ry", q, float(rng.uniform(-np.pi, np.pi))))
            gates.append(("rz", q, float(rng.uniform(-np.pi, np.pi))))
        gates.extend(("cx", q, q + 1) for q in range(n - 1))
    return gates


CIRCUITS = {"random": random_gates, "layered": layered_gates}


# ---------------------------------------------------------------------------
# Workers: each builds one engine's circuit and returns a function that runs
# it from |0...0> and gives back the state as a NumPy array whose index bit q
# is qubit q.

def ours(n, gates, dtype, threads, fusion):
    from quorvex.backend.gate.morlith import QuantumGate
    from quorvex.backend.pelmor import strovane
    from quorvex.core import Circuit

    c = Circuit(n, gate_storage="packed")
    for gate in gates:
        if gate[0] == "h":
            c.h(gate[1])
        elif gate[0] == "rz":
            c.rz(gate[2], gate[1])
        elif gate[0] == "ry":
            c.add_gate(QuantumGate(id="ry", target=gate[1], parameter=gate[2]))
        else:
            c.cx(gate[1], gate[2])
    dt = np.dtype(dtype)
    return (lambda: c.execute(dtype=dt).state), strovane.max_threads()


def qsim(n, gates, dtype, threads, fusion):
    import cirq
    import qsimcirq

    # cirq's first qubit is the highest bit of an index.
    line = cirq.LineQubit.range(n)[::-1]
    ops = []
    for gate in gates:
        if gate[0] == "h":
            ops.append(cirq.H(line[gate[1]]))
        elif gate[0] == "rz":
            ops.append(cirq.rz(gate[2]).on(line[gate[1]]))
        elif gate[0] == "ry":
            ops.append(cirq.ry(gate[2]).on(line[gate[1]]))
        else:
            ops.append(cirq.CNOT(line[gate[1]], line[gate[2]]))
    circuit = cirq.Circuit(ops)
    order = cirq.LineQubit.range(n)
    # Memoized, the circuit is translated once, as ours is packed once.
    simulator = qsimcirq.QSimSimulator(qsimcirq.QSimOptions(max_fused_gate_size=fusion, cpu_threads=threads),
                                       circuit_memoization_size=1)
    return (lambda: simulator.simulate(circuit, qubit_order=order).final_state_vector), threads


def qulacs(n, gates, dtype, threads, fusion):
    import qulacs
    from qulacs.gate import RotY, RotZ

    circuit = qulacs.QuantumCircuit(n)
    for gate in gates:
        if gate[0] == "h":
            circuit.add_H_gate(gate[1])
        elif gate[0] == "rz":
            # RotZ is exp(-i theta Z / 2), the convention of the others (RZ is its inverse).
            circuit.add_gate(RotZ(gate[1], gate[2]))
        elif gate[0] == "ry":
            circuit.add_gate(RotY(gate[1], gate[2]))
        else:
            circuit.add_CNOT_gate(gate[1], gate[2])

    def run():
        state = qulacs.QuantumState(n)
        circuit.update_quantum_state(state)
        return state

    # The state is read out of qulacs's own memory only when a probe asks for it.
    return run, threads


def aer(n, gates, dtype, threads, fusion):
    from qiskit import QuantumCircuit
    from qiskit_aer import AerSimulator

    circuit = QuantumCircuit(n)
    for gate in gates:
        if gate[0] == "h":
            circuit.h(gate[1])
        elif gate[0] == "rz":
            circuit.rz(gate[2], gate[1])
        elif gate[0] == "ry":
            circuit.ry(gate[2], gate[1])
        else:
            circuit.cx(gate[1], gate[2])
    circuit.save_statevector()
    simulator = AerSimulator(method="statevector", precision="double", max_parallel_threads=threads)
    return (lambda: simulator.run(circuit).result().get_statevector()), threads


ENGINES = {"ours": ours, "qsim": qsim, "qulacs": qulacs, "aer": aer}


def as_array(state):
    if hasattr(state, "get_vector"):
        return state.get_vector()
    return np.asarray(state)


def worker(engine, circuit, n, dtype, threads, repeat, fusion):
    run, used = ENGINES[engine](n, CIRCUITS[circuit](n), dtype, threads, fusion)
    state = run()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    out = {"threads": used, "times": times}
    if n <= PROBE_MAX_QUBITS:
        amplitudes = as_array(state).astype(np.complex128)
        out["state"] = [amplitudes.real.tolist(), amplitudes.imag.tolist()]
    print(json.dumps(out))


# ---------------------------------------------------------------------------
# The driver.

def default_team():
    value = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    return int(value) if value.isdigit() and int(value) > 0 else (os.cpu_count() or 1)


class Column:
    """One engine at one setting: how its processes are started, and what they measured."""

    def __init__(self, label, engine, python, env, fusion=0):
        self.label, self.engine, self.python, self.env, self.fusion = label, engine, python, env, fusion

    def measure(self, circuit, n, dtype, threads, repeat):
        env = dict(self.env)
        team = 1 if threads == "1" else default_team()
        if threads == "1" or self.engine != "ours":
            env["OMP_NUM_THREADS"] = str(team)
        command = [self.python, "-P", os.path.abspath(__file__), "--worker", self.engine, circuit, str(n), dtype,
                   str(team), str(repeat), str(self.fusion)]
        done = subprocess.run(command, env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            last = (done.stderr.strip().splitlines() or ["exit status %d" % done.returncode])[-1]
            return {"error": last}
        return json.loads(done.stdout.strip().splitlines()[-1])


def peer_python(args):
    for path, origin in ((args.peers_python, "--peers-python"),
                         (os.environ.get("QUORVEX_PEERS_PYTHON"), "QUORVEX_PEERS_PYTHON"),
                         (DEFAULT_PEERS_PYTHON, "the default place")):
        if path:
            return path, origin
    return None, None


def peer_columns(args, dtype):
    """The peers' columns for a precision, and lines saying which were skipped and why."""
    wanted = [p for p in args.peers if p != "none" and PEER_DTYPE[p] == dtype]
    if not wanted:
        return [], []
    python, origin = peer_python(args)
    if not (python and os.access(python, os.X_OK)):
        return [], ["peers %s skipped: no peers' Python at %s (%s); see the docstring for how to make one"
                    % (", ".join(wanted), python, origin)]
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "QUORVEX_FUSION")}
    columns, skipped = [], []
    for peer in wanted:
        version = peer_version(python, PEERS[peer], env)
        if version is None:
            skipped.append("peer %s skipped: %s does not import %s" % (peer, python, PEERS[peer]))
        elif peer == "qsim":
            columns += [Column("qsim f%d" % f, peer, python, env, f) for f in args.qsim_fusion]
        else:
            columns.append(Column(peer, peer, python, env))
    return columns, skipped


_versions = {}


def peer_version(python, module, env):
    key = (python, module)
    if key not in _versions:
        done = subprocess.run([python, "-P", "-c", "import importlib.metadata as m, %s; print(m.version(%r))"
                               % (module, module.replace("_", "-"))],
                              env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        _versions[key] = done.stdout.strip() if done.returncode == 0 else None
    return _versions[key]


def ms(seconds):
    return "%10.3f" % (seconds * 1e3)


def run_block(args, circuit, dtype, threads, columns, summary):
    ours_label = columns[0].label
    header = "%4s %6s" % ("n", "gates")
    for column in columns:
        header += " | %-21s" % (column.label + " min / median")
        if column.engine != "ours":
            header += " %6s" % "ours/"
    if args.processes > 1:
        header += " | spread"
    print(header)
    mismatches, errors = [], []
    for n in args.sizes:
        samples = {c.label: [] for c in columns}
        medians = {c.label: [] for c in columns}
        used, probes = {}, {}
        for _ in range(args.processes):
            for column in columns:
                out = column.measure(circuit, n, dtype, threads, args.repeat)
                if "error" in out:
                    errors.append("%s, n = %d: %s" % (column.label, n, out["error"]))
                    continue
                samples[column.label] += out["times"]
                medians[column.label].append(statistics.median(out["times"]))
                used[column.label] = out["threads"]
                if "state" in out:
                    probes[column.label] = np.array(out["state"][0]) + 1j * np.array(out["state"][1])
        row = "%4d %6d" % (n, len(CIRCUITS[circuit](n)))
        best = {label: min(values) for label, values in samples.items() if values}
        peers = [best[c.label] for c in columns if c.engine != "ours" and c.label in best]
        if ours_label in best:
            summary[(circuit, dtype, n, threads)] = (best[ours_label], min(peers) if peers else None)
        for column in columns:
            if column.label in best:
                row += " | %s %s" % (ms(best[column.label]), ms(statistics.median(samples[column.label])))
            else:
                row += " | %21s" % "failed"
            if column.engine != "ours":
                if column.label in best and ours_label in best:
                    row += " %6.2f" % (best[ours_label] / best[column.label])
                else:
                    row += " %6s" % "-"
        if args.processes > 1 and len(medians[ours_label]) > 1:
            row += " | %6.2f" % (max(medians[ours_label]) / min(medians[ours_label]))
        print(row, flush=True)
        if ours_label in probes:
            # Equal up to a global phase; probabilities alone would miss a
            # convention that conjugates the state.
            for label, probe in probes.items():
                gap = 1 - abs(np.vdot(probes[ours_label], probe))
                if gap > 1e-5:
                    mismatches.append("%s, n = %d: state differs from ours (1 - |overlap| = %.2e)" % (label, n, gap))
    print("   threads used: " + ", ".join("%s %s" % (label, count) for label, count in used.items())
          + "; load average %.1f" % os.getloadavg()[0])
    for line in errors + mismatches:
        print("   ! " + line)


def main():
    parser = argparse.ArgumentParser(description="Whole circuits, ours beside the peers.")
    parser.add_argument("--sizes", type=int, nargs="+", default=SIZES)
    parser.add_argument("--circuits", nargs="+", choices=list(CIRCUITS), default=list(CIRCUITS))
    parser.add_argument("--dtypes", nargs="+", choices=["complex64", "complex128"],
                        default=["complex64", "complex128"])
    parser.add_argument("--threads", nargs="+", choices=["1", "default"], default=["1", "default"])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--processes", type=int, default=1)
    parser.add_argument("--unfused", action="store_true")
    parser.add_argument("--peers", nargs="+", choices=list(PEERS) + ["none"], default=list(PEERS))
    parser.add_argument("--peers-python")
    parser.add_argument("--qsim-fusion", type=int, nargs="+", default=[2, 3, 4])
    parser.add_argument("--worker", nargs=7, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        engine, circuit, n, dtype, threads, repeat, fusion = args.worker
        worker(engine, circuit, int(n), dtype, int(threads), int(repeat), int(fusion))
        return
    if min(args.sizes) < 2 or args.repeat < 1 or args.processes < 1:
        parser.error("sizes must be at least 2 (CX takes two qubits), --repeat and --processes at least 1")

    from quorvex.backend.pelmor import strovane

    print("%d cores; default team: %d threads (ours: max_threads %d); load average %.1f %.1f %.1f"
          % (os.cpu_count() or 1, default_team(), strovane.max_threads(), *os.getloadavg()))
    print("OMP_NUM_THREADS=%s, QUORVEX_FUSION=%s; %d timed runs after one untimed, in %d process(es) each"
          % (os.environ.get("OMP_NUM_THREADS", "(unset)"), os.environ.get("QUORVEX_FUSION", "(unset)"),
             args.repeat, args.processes))
    python, origin = peer_python(args)
    ours_env = dict(os.environ)
    summary = {}
    for dtype in args.dtypes:
        columns = [Column("ours", "ours", sys.executable, ours_env)]
        if args.unfused:
            columns.append(Column("ours unfused", "ours", sys.executable, dict(ours_env, QUORVEX_FUSION="0")))
        peers, skipped = peer_columns(args, dtype)
        for line in skipped:
            print(line)
        if peers:
            print("peers' Python %s (%s): %s" % (python, origin, ", ".join(
                "%s %s" % (PEERS[p], peer_version(python, PEERS[p], peers[0].env))
                for p in dict.fromkeys(c.engine for c in peers))))
        for circuit in args.circuits:
            for threads in args.threads:
                team = "1 thread" if threads == "1" else "default team (%d)" % default_team()
                print("\n== %s circuit, %s, %s; ms" % (circuit, dtype, team))
                run_block(args, circuit, dtype, threads, columns + peers, summary)
    print_summary(args, summary)


def print_summary(args, summary):
    """Ours's min over the fastest peer's on the same threads and precision, and
    the default team's min over one thread's."""
    print("\n== summary: ours / fastest peer (1 thread, default team); default team / 1 thread")
    for circuit in args.circuits:
        for dtype in args.dtypes:
            print("%s, %s\n  %6s  %6s  %6s | %6s" % (circuit, dtype, "", "1", "team", "team/1"))
            for n in args.sizes:
                cells = []
                for threads in ("1", "default"):
                    ours_min, peer_min = summary.get((circuit, dtype, n, threads), (None, None))
                    cells.append("%6.2f" % (ours_min / peer_min) if ours_min and peer_min else "%6s" % "-")
                one, team = summary.get((circuit, dtype, n, "1")), summary.get((circuit, dtype, n, "default"))
                cells.append("%6.2f" % (team[0] / one[0]) if one and team else "%6s" % "-")
                print("  n = %2d  %s  %s | %s" % (n, *cells))


if __name__ == "__main__":
    main()
