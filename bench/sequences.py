"""Opchain against OpchainPacked on one 10**5-gate circuit, and the work of
edits, comparisons, reads and copies against what they touch.

The first table prints, for both sequence kinds: build time, memory held
after the build, iteration time (every gate read once), copy time, and
execution time on a 12-qubit complex128 state. The list-backed circuit runs
gate by gate through the kernel functions from Python; the packed one runs
in one call of the packed executor.

The second part times, min and median of a few runs, each case in a child
process stopped after a time limit (a case that grows with the sequence,
or walks a repeat view of 2**40 gates, would run for hours):
- edits through a packed list view: `del d[:]`, `d[::2] = ...`, a `pop()`
  loop, `reverse()`, and single edits at the end and in the middle of 10k
  to 160k gates (microseconds per edit, flat in the length when an edit
  writes only what it touches);
- equality of repeat views of 2**20 and 2**40 gates and of blocks over them,
  and the whole-view slice assignment `rep.data()[:] = [h]`;
- reading `c.gate_sequence` and adding a gate in a loop on a list circuit
  with the read kept, against packed storage and against not keeping it;
- copy.deepcopy and pickle of gates nested 124 to 1,000 levels and of a list
  circuit holding a 300-level block.

Run: bash dev.sh bench sequences [all|build|work] [--baseline REV]
(REV: an earlier revision, built once into build/bench-baseline/ as
bench/interrupt.py builds it; each case of the second part then alternates
between the two builds, run by run.)
"""
import gc
import os
import statistics
import subprocess
import sys
import textwrap
import time
import tracemalloc

import numpy as np

from quorvex.backend.opchain.opchain import Opchain
from quorvex.backend.opchain.packed import OpchainPacked
from quorvex.backend.pelmor import strovane

GATES = 100_000
QUBITS = 12


def build(cls):
    seq = cls(QUBITS, "bench")
    for k in range(GATES):
        qubit = k % QUBITS
        kind = k % 3
        if kind == 0:
            gate = seq.gateCreator("h", qubit)
        elif kind == 1:
            gate = seq.gateCreator("cx", (qubit + 1) % QUBITS, control=qubit)
        else:
            gate = seq.gateCreator("rz", qubit, parameters=(0.001 * k,))
        seq.add_gate(gate)
    return seq


def held_bytes(cls):
    """Python-heap bytes left allocated by a build, plus the store's own bytes."""
    gc.collect()
    tracemalloc.start()
    seq = build(cls)
    python_bytes = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    native_bytes = seq.storage_bytes if isinstance(seq, OpchainPacked) else 0
    return python_bytes, native_bytes


def timed(function, *args, repeat=3):
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function(*args)
        best = min(best, time.perf_counter() - start)
    return best, result


def iterate(seq):
    count = 0
    for _ in seq.data():
        count += 1
    return count


def run_list_backed(seq):
    state = np.zeros(2 ** QUBITS, dtype=np.complex128)
    state[0] = 1
    for gate in seq.data():
        controls = list(gate.control)
        states = list(gate.control_state)
        target = gate.target[0]
        if gate.id == "h":
            strovane.h_little(QUBITS, state, controls, states, target)
        elif gate.id == "cx":
            strovane.x_little(QUBITS, state, controls, states, target)
        else:
            strovane.rz_little(QUBITS, state, controls, states, target, gate.parameter[0])
    return state


def run_packed(seq):
    state = np.zeros(2 ** QUBITS, dtype=np.complex128)
    state[0] = 1
    return strovane.execute_gate_sequence_packed(QUBITS, state, seq._native)[0]


def main():
    print(f"circuit: {GATES} gates (h, cx, rz) on {QUBITS} qubits")
    rows = []
    final_states = []
    for cls, runner in ((Opchain, run_list_backed), (OpchainPacked, run_packed)):
        build_time, seq = timed(build, cls, repeat=1)
        python_bytes, native_bytes = held_bytes(cls)
        iterate_time, count = timed(iterate, seq)
        assert count == GATES
        copy_time, _ = timed(seq.copy)
        run_time, state = timed(runner, seq, repeat=1)
        final_states.append(state)
        rows.append((cls.__name__, build_time, python_bytes + native_bytes,
                     iterate_time, copy_time, run_time))
    header = ("sequence", "build s", "memory MB", "B/gate", "iterate s", "copy s", "execute s")
    print("{:<14}{:>10}{:>11}{:>9}{:>11}{:>11}{:>11}".format(*header))
    for name, build_time, memory, iterate_time, copy_time, run_time in rows:
        print("{:<14}{:>10.3f}{:>11.2f}{:>9.1f}{:>11.4f}{:>11.6f}{:>11.4f}".format(
            name, build_time, memory / 1e6, memory / GATES, iterate_time, copy_time, run_time))
    (list_row, packed_row) = rows
    print(f"memory ratio list/packed: {list_row[2] / packed_row[2]:.1f}x; "
          f"execution speed-up: {list_row[5] / packed_row[5]:.1f}x")
    if not np.allclose(final_states[0], final_states[1], atol=1e-9):
        print("final states differ", file=sys.stderr)
        sys.exit(1)


# --- the work of edits, comparisons, reads and copies ---------------------------

RUNS = 3
LIMIT = 60  # seconds a run of a case may take before it is stopped

PRELUDE = """
import copy, pickle, sys, time
from quorvex.backend.gate.morlith import QuantumGate as Q
from quorvex.backend.opchain.packed import OpchainPacked
from quorvex.core import Circuit

def packed(n):
    s = OpchainPacked(4)
    for i in range(n):
        s.add_gate(Q("h", i % 4))
    return s

def views(times, same_base):
    o = OpchainPacked(1)
    o.add_gate(Q("x", 0))
    other = o
    if not same_base:
        other = OpchainPacked(1)
        other.add_gate(Q("x", 0))
    return o.repeat(times), other.repeat(times)

def nested(depth):
    g = Q("x", 0)
    for _ in range(depth):
        g = Q("block", [0], block_gate_sequence=(g,))
    return g

def timed(setup, work, per=1):
    results = []
    for _ in range(RUNS):
        state = setup()
        start = time.perf_counter()
        work(state)
        results.append((time.perf_counter() - start) / per)
    print(repr(results))
"""


# The built packages the cases run on: this one, and a baseline's with --baseline REV.
SITES = [("now", None)]


def run_once(code, site):
    """Seconds of one run of ``code`` in a child process on ``site``, or the reason it gave none."""
    env = dict(os.environ)
    if site is not None:
        env["PYTHONPATH"] = site
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=LIMIT, env=env)
    except subprocess.TimeoutExpired:
        return "stopped after " + str(LIMIT) + " s"
    if done.returncode != 0:
        lines = done.stderr.strip().splitlines()
        return "raises " + (lines[-1] if lines else "exit " + str(done.returncode))[:110]
    return eval(done.stdout.strip().splitlines()[-1])[0]


def case(body):
    """For each site, the seconds of each run of ``body`` or the reason it gave none; the sites' runs interleaved."""
    code = PRELUDE.replace("RUNS", "1") + textwrap.dedent(body)
    results = {name: [] for name, _ in SITES}
    for _ in range(RUNS):
        for name, site in SITES:
            if isinstance(results[name], list):
                result = run_once(code, site)
                if isinstance(result, str):
                    results[name] = result
                else:
                    results[name].append(result)
    return results


def show(label, results, unit="s"):
    scale = 1e6 if unit == "us" else 1.0
    for name, _ in SITES:
        result = results[name]
        tag = label if name == "now" else ""
        who = "" if len(SITES) == 1 else f"{name:>8} "
        if isinstance(result, str):
            print(f"  {tag:<58} {who}{result}")
        else:
            print(f"  {tag:<58} {who}min {min(result) * scale:10.4f} {unit}   "
                  f"median {statistics.median(result) * scale:10.4f} {unit}")


EDITS_AT_SIZE = {
    "pop() at the end": "lambda d: [d.pop() for _ in range(EDITS)]",
    "d[-1] = g": "lambda d: [d.__setitem__(-1, g) for _ in range(EDITS)]",
    "d[n // 2] = g": "lambda d: [d.__setitem__(len(d) // 2, g) for _ in range(EDITS)]",
    "del d[n // 2]": "lambda d: [d.__delitem__(len(d) // 2) for _ in range(EDITS)]",
    "d.insert(n // 2, g)": "lambda d: [d.insert(len(d) // 2, g) for _ in range(EDITS)]",
}


def work():
    print()
    print(f"work against what it touches: {RUNS} runs a case, each stopped after {LIMIT} s"
          + (", interleaved with the baseline" if len(SITES) > 1 else "") + "; "
          f"OpenMP threads {os.environ.get('OMP_NUM_THREADS', 'default')}, {os.cpu_count()} cores")
    print("packed edits through the list view:")
    for n in (20_000, 80_000):
        show(f"del s.data()[:] on {n} gates",
             case(f"timed(lambda: packed({n}).data(), lambda d: d.__delitem__(slice(None)))"))
    show("d[::2] = [g] * 20000 on 40000 gates",
         case("timed(lambda: packed(40000).data(), lambda d: d.__setitem__(slice(None, None, 2), [Q('x', 1)] * 20000))"))
    show("pop() loop over 40000 gates", case("timed(lambda: packed(40000).data(), lambda d: [d.pop() for _ in range(40000)])"))
    show("reverse() on 10000 gates", case("timed(lambda: packed(10000).data(), lambda d: d.reverse())"))
    print("single edits, time per edit (200 edits a run):")
    for label, edit in EDITS_AT_SIZE.items():
        for n in (10_000, 40_000, 160_000):
            body = f"""
            EDITS = 200
            g = Q("x", 1)
            timed(lambda: packed({n}).data(), {edit}, per=EDITS)
            """
            show(f"{label} on {n} gates", case(body), unit="us")
    print("repeat views:")
    for exponent in (20, 40):
        for same, kind in ((True, "same base"), (False, "equal bases apart")):
            show(f"a.data() == b.data(), 2**{exponent}, {kind}",
                 case(f"timed(lambda: views(2**{exponent}, {same}), lambda v: v[0].data() == v[1].data())"))
            show(f"blocks over them compared with ==, 2**{exponent}, {kind}",
                 case(f"timed(lambda: [Q('block', [0], block_gate_sequence=v.data()) for v in views(2**{exponent}, {same})],"
                      " lambda b: b[0] == b[1])"))
    show("rep.data()[:] = [h] on a 2**40 view",
         case("timed(lambda: views(2**40, True)[0], lambda r: r.data().__setitem__(slice(None), [Q('h', 0)]))"))
    show("rep._data = [h] on a 2**40 view",
         case("timed(lambda: views(2**40, True)[0], lambda r: setattr(r, '_data', [Q('h', 0)]))"))
    print("read gate_sequence and add a gate, n pairs (time per pair):")
    for storage, keep, sizes in (("list", True, (10_000, 20_000, 40_000, 80_000)), ("packed", True, (80_000,)),
                                 ("list", False, (80_000,))):
        for n in sizes:
            read = "s = c.gate_sequence" if keep else "c.gate_sequence"
            body = (f"def pairs(c, n={n}):\n    for i in range(n):\n        {read}\n        c.h(i % 4)\n"
                    f"timed(lambda: Circuit(4, gate_storage='{storage}'), pairs, per={n})\n")
            kept = "view kept" if keep else "view not kept"
            show(f"{storage} storage, {kept}, {n} pairs", case(body), unit="us")
    print("copies of deep nesting:")
    for depth in (124, 249, 1000):
        show(f"copy.deepcopy of a gate nested {depth} levels", case(f"timed(lambda: nested({depth}), copy.deepcopy)"))
        show(f"pickle round trip of a gate nested {depth} levels",
             case(f"timed(lambda: nested({depth}), lambda g: pickle.loads(pickle.dumps(g)))"))
    show("copy.deepcopy of a list circuit holding a 300-level block",
         case("""
         def circuit():
             c = Circuit(1)
             c.add_gate(nested(300))
             return c
         timed(circuit, copy.deepcopy)
         """))


if __name__ == "__main__":
    args = sys.argv[1:]
    if "--baseline" in args:
        at = args.index("--baseline")
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from interrupt import baseline_site
        site, described = baseline_site(args[at + 1])
        print("baseline: " + described)
        SITES.append(("baseline", site))
        del args[at:at + 2]
    part = args[0] if args else "all"
    if part not in ("all", "build", "work"):
        sys.exit("usage: sequences.py [all|build|work] [--baseline REV]")
    if part in ("all", "build"):
        main()
    if part in ("all", "work"):
        work()
