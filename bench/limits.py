"""The solvers' limits: refusals, estimates against measured runs, accuracy.

1. Refusals: the time from the call to the MemoryError or ValueError of each
   input that cannot fit in memory or finish within the 10-minute limit
   (goal: under 1 s each), with the error's first words; large systems are
   refused from their size alone, before any decomposition of A. Each case
   runs in a fresh interpreter, with this machine's real memory or under the
   address-space limit (RLIMIT_AS) shown.
2. Estimates against runs that are accepted: the memory and time each
   solver's estimate gives beside the peak resident memory (growth over the
   interpreter's) and the wall time measured, one fresh interpreter a case
   (goals: time within 0.5x ... 2x of the run, memory within 1x ... 1.25x of
   the peak; under an address-space limit a run that fits is not refused).
   The solvers' estimates are those each run made, at the rates it measured
   for its checks; the seconds it spent measuring them are shown beside.
3. Chebyshev/LCU accuracy: max |p(x) - 1/x| on [1/kappa, 1] over epsilon, for
   kappa = 10 ... 10,000 and epsilon = 1e-2 ... 1e-4 (1.0 means exactly
   epsilon; the coefficients below 1e-8 that are dropped make it exceed 1).
4. Black-Scholes Trotter path, each case in a fresh interpreter:
   a. set-ups near the shipped one (nx = 8, na = 7, R = 2, dt = 0.05; sigma,
      T, nx, order, r and dt varied one at a time): refused (with what the
      refusal names), or the largest difference on the points reported,
      relative to the largest option value there, from the exact evolution
      of the operator the circuits carry, from the classical path and from
      the closed-form price; a set-up refused for its p grid runs again on
      the R and na the refusal names;
   b. the estimate of memory and time against the run's peak RSS growth and
      wall time (goal: memory within 1.25x, time within 2x), from a
      preparation-heavy circuit to step-heavy ones.

The solvers' estimates price their work at rates the process measures (the
equation layers' count the threads the process may use): on 2 cores run it
as `taskset -c 0,1 bash dev.sh bench limits` (each case's interpreter
inherits the affinity); the thread count, affinity, load average and the
rates measured are printed with sections 2 and 4b. `--only pelqa,zumra`
keeps section 2 to those solvers' cases.

Run: bash dev.sh bench limits [--quick] [--skip 1,2,3,4]
"""
import argparse
import json
import math
import os
import subprocess
import sys
import time

import numpy as np

CASE = r"""
import io, contextlib, json, os, resource, sys, tempfile, time, warnings
import numpy as np
kind, args = sys.argv[1], json.loads(sys.argv[2])
limit = args.pop("limit_gib", None)
headroom = args.pop("headroom_gib", None)
def status(field):
    with open('/proc/self/status') as f:
        return int(f.read().split(field + ':')[1].split()[0]) * 1024
def rss():
    return status('VmRSS')
def spd(N, kappa):
    # eigenvalues 1 ... 1 / kappa, spread geometrically
    Q = np.linalg.qr(np.random.default_rng(1).normal(size=(N, N)))[0]
    A = (Q * np.geomspace(1.0, 1.0 / kappa, N)) @ Q.T
    return (A + A.T) / 2
def system(a, kappa):
    N = a.pop("N", 2)
    nonsym = a.pop("nonsym", False)
    A = np.diag(np.linspace(1.0, 1.0 / kappa, N)) if N > 64 or N == 2 else spd(N, kappa)
    if nonsym:
        A[0, -1] += 0.5
    return A, np.ones(N)
from quorvex.library.linear_solver.pelqa import PelqaSolver
from quorvex.library.linear_solver.zumra import ZumraSolver
from quorvex.library.linear_solver.tiberq import TiberqSolver
from quorvex.library.equation.examples.equation_blackScholes.algorithm import BlackScholesEquationAlgorithm
setup = os.path.join(os.path.dirname(sys.modules[BlackScholesEquationAlgorithm.__module__].__file__), "setup.json")
def black_scholes(a):
    with open(setup, encoding="utf-8") as handle:
        p = json.load(handle)
    p.update({k: v for k, v in a.items() if k not in ("r", "σ", "solver", "dt")})
    p["parameters"].update({k: a[k] for k in ("r", "σ") if k in a})
    p["solver"] = {"type": a.get("solver", "classical"), "dt": a.get("dt", 0.05)}
    return lambda: BlackScholesEquationAlgorithm().run(p, algo_dir=tempfile.mkdtemp())
def solver_call(solver, a, kappa, **fixed):
    A, b = system(a, kappa)
    return lambda: solver(A, b, logging=False, **fixed, **a)
calls = {
    "tiberq": lambda a: solver_call(TiberqSolver, a, a.pop("kappa")),
    "pelqa": lambda a: solver_call(PelqaSolver, a, 0.5),
    "zumra": lambda a: solver_call(ZumraSolver, a, 2.0),
    "black_scholes": black_scholes,
}
given = dict(args)
call = calls[kind](args)
base, base_vm = rss(), status('VmSize')
if headroom:
    limit = base_vm / 2 ** 30 + headroom
if limit:
    resource.setrlimit(resource.RLIMIT_AS, (int(limit * 2 ** 30), resource.RLIM_INFINITY))
warnings.simplefilter("ignore")
start = time.perf_counter()
rotations = None
try:
    with contextlib.redirect_stdout(io.StringIO()):
        value = call()
    outcome = "ok"
    if kind == "pelqa":
        rotations = value[0]._n_rot
except (MemoryError, ValueError) as error:
    outcome = type(error).__name__ + ": " + str(error)
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - base
vm = status('VmPeak') - base_vm
# The solver's own estimate, at the rates it measured for its checks (kept
# by the process), and the time it spent measuring them. A refused case has
# none: its arguments may be ones no estimate takes (no T, a NaN epsilon).
from quorvex.library.linear_solver import _costs, _rates
measuring = _rates.measuring_seconds()
n = (given.get("N", 2) - 1).bit_length()
estimate = {
    "tiberq": lambda: _costs.tiberq_cost(given["kappa"], given.get("epsilon", 0.01), given.get("N", 2))[2:],
    "pelqa": lambda: _costs.pelqa_cost(given.get("d", 6), n, rotations)[1:],
    "zumra": lambda: _costs.zumra_cost(given["T"], n)[1:] if "T" in given else None,
}.get(kind, lambda: None)() if outcome == "ok" else None
print(json.dumps({"seconds": seconds, "peak": peak, "vm": vm, "outcome": outcome, "estimate": estimate,
                  "measuring": measuring}))
"""

REFUSALS = [
    ("tiberq", {"kappa": 1e5}), ("tiberq", {"kappa": 1e6}), ("tiberq", {"kappa": 1e7}),
    ("tiberq", {"kappa": 10.0, "epsilon": float("nan")}),
    ("pelqa", {"d": 19}), ("pelqa", {"d": 20}), ("pelqa", {"d": 30}), ("pelqa", {"r": float("nan")}),
    ("pelqa", {"N": 2048, "d": 12}),
    ("zumra", {"T": 10 ** 7}), ("zumra", {"T": 10 ** 8}),
    # Sizes refused from N alone, before any decomposition of A (these once
    # took 96 s, 14.6 s, 16.8 s and 3.5 s to refuse).
    ("zumra", {"N": 4096}), ("zumra", {"N": 2048, "limit_gib": 8}), ("zumra", {"N": 1024, "nonsym": True, "limit_gib": 8}),
    ("pelqa", {"N": 4096, "d": 10}), ("tiberq", {"N": 4096, "kappa": 2.0}),
    ("black_scholes", {"nx": 8, "σ": 1e10}), ("black_scholes", {"nx": 8, "T": 1e8}),
]

ACCEPTED = [
    ("tiberq", {"kappa": 1e3}), ("tiberq", {"kappa": 1e4}), ("tiberq", {"kappa": 3e4}),
    ("tiberq", {"N": 8, "kappa": 3e3}), ("tiberq", {"N": 32, "kappa": 1e3}), ("tiberq", {"N": 64, "kappa": 300.0}),
    # Under an address-space limit 1.54 GiB above what the interpreter has
    # mapped (2 GB beside 0.46 GiB): these fit, and are not refused.
    ("tiberq", {"N": 32, "kappa": 1e3, "headroom_gib": 1.54}),
    ("tiberq", {"N": 64, "kappa": 300.0, "headroom_gib": 1.54}),
    ("pelqa", {"d": 14}), ("pelqa", {"d": 16}), ("pelqa", {"d": 17}), ("pelqa", {"d": 18}),
    ("pelqa", {"d": 10, "N": 64}), ("pelqa", {"d": 12, "N": 64}), ("pelqa", {"d": 10, "N": 256}),
    ("pelqa", {"d": 8, "N": 1024}), ("pelqa", {"d": 10, "N": 1024}), ("pelqa", {"d": 6, "N": 2048}),
    ("zumra", {"T": 10 ** 5}), ("zumra", {"T": 10 ** 6}),
    ("zumra", {"T": 20, "N": 512}), ("zumra", {"T": 20, "N": 1024}),
    ("black_scholes", {"nx": 8, "T": 1e3}),
]
QUICK_ACCEPTED = {0, 1, 4, 6, 8, 12, 15, 18}


def run_case(kind, args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-P", "-c", CASE, kind, json.dumps(args)], capture_output=True,
                          text=True, env=env, timeout=3600)
    if done.returncode:
        return {"seconds": float("nan"), "peak": float("nan"), "outcome": done.stderr.strip().splitlines()[-1]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def label(kind, args):
    return kind + " " + ", ".join(f"{k}={v:g}" if isinstance(v, float) else f"{k}={v}" for k, v in args.items())


def refusals():
    print("1. Refusals: time from the call to the error (goal < 1 s)")
    for kind, args in REFUSALS:
        result = run_case(kind, args)
        print(f"  {label(kind, args):<58} {result['seconds']:7.3f} s  {result['outcome'][:110]}")


def estimate(kind, args):
    """(bytes, seconds) the equation layer estimates for a Black-Scholes case."""
    from quorvex.library.equation.schrodingerization import expm_multiply_cost

    A = black_scholes_operator(args["nx"], central=False)[0]
    return float("nan"), expm_multiply_cost(A, args.get("T", 1.0))[1]


def threads_used():
    """The threads the estimates count and the runs may use, and where the count comes from."""
    from quorvex.backend.pelmor import strovane
    from quorvex.library._run_budget import usable_threads

    cpus = sorted(os.sched_getaffinity(0))
    shown = ",".join(str(c) for c in cpus) if len(cpus) <= 16 else f"{len(cpus)} CPUs"
    from quorvex.library.linear_solver import _rates

    return (f"{usable_threads()} threads (CPU affinity {shown} of {os.cpu_count()} cores, OMP_NUM_THREADS="
            f"{os.environ.get('OMP_NUM_THREADS', 'unset')}, strovane.max_threads() = {strovane.max_threads()}; "
            f"load average {os.getloadavg()[0]:.1f}); rates measured here: a rotation gate on 2**16 amplitudes "
            f"{_rates.rotation_gate_seconds(16, 14) * 1e6:.1f} us, a dense gate "
            f"{_rates.dense_gate_seconds() * 1e12:.0f} ps and a product {_rates.product_seconds() * 1e12:.0f} ps a "
            f"multiply-add")


def estimates(quick, only=None):
    print("2. Estimates against runs: memory estimate / peak RSS growth (ratio; address-space growth), wall time")
    print("   estimate + the rates' measuring (a process's first solve pays it) / measured (ratio of the sum);")
    print(f"   {threads_used()}")
    for index, (kind, args) in enumerate(ACCEPTED):
        if quick and index not in QUICK_ACCEPTED or only and kind not in only:
            continue
        result = run_case(kind, args)
        nbytes, work = estimate(kind, args) if kind == "black_scholes" else \
            result.get("estimate") or (float("nan"), float("nan"))
        measuring = result.get("measuring", float("nan"))
        seconds = work + measuring
        print(f"  {label(kind, args):<50} {nbytes / 2 ** 30:7.3f} / {result['peak'] / 2 ** 30:6.3f} GiB "
              f"({nbytes / max(result['peak'], 1):4.2f}; {result.get('vm', float('nan')) / 2 ** 30:6.3f})  "
              f"{work:7.2f} + {measuring:4.2f} / {result['seconds']:7.2f} s "
              f"({seconds / max(result['seconds'], 1e-9):4.2f})  {result['outcome'][:40]}")


def chebyshev_accuracy():
    from quorvex.library.linear_solver.tiberq import _compute_chebyshev_coeffs_tiberq

    print("3. Chebyshev/LCU: max |p(x) - 1/x| on [1/kappa, 1] / epsilon")
    epsilons = (1e-2, 1e-3, 1e-4)
    print("  " + f"{'kappa':>7}" + "".join(f"{e:>10g}" for e in epsilons))
    for kappa in (10.0, 100.0, 1000.0, 10000.0):
        row = []
        for epsilon in epsilons:
            coeffs, _, _ = _compute_chebyshev_coeffs_tiberq(kappa, epsilon)
            # The error peaks near 1/kappa, where the polynomial of degree
            # about 30 kappa oscillates fastest: sampled densely there.
            x = np.concatenate([np.geomspace(1 / kappa, 1, 4000), np.linspace(1 / kappa, 1, 4000),
                                np.linspace(1 / kappa, 4 / kappa, 12000)])
            series = np.zeros(max(coeffs) + 1)
            series[list(coeffs)] = list(coeffs.values())
            row.append(np.max(np.abs(np.polynomial.chebyshev.chebval(x, series) - 1 / x)) / epsilon)
        print("  " + f"{kappa:>7g}" + "".join(f"{value:>10.4f}" for value in row))


def black_scholes_operator(nx, r=0.05, sigma=0.2, K=100.0, central=True):
    import scipy.sparse as sp

    from quorvex.library.equation.differential_operator.ostrival import first_order_derivative, second_order_derivative

    Nx = 2 ** nx
    L1, L2 = math.log(1e-4), math.log(10 * K)
    dx = (L2 - L1) / (Nx + 1)
    x = L1 + dx * np.arange(1, Nx + 1)
    first = first_order_derivative(Nx, dx, scheme="central" if central else "forward")[0]
    A = (r - sigma ** 2 / 2) * first + sigma ** 2 / 2 * second_order_derivative(Nx, dx)[0]
    A.resize(2 * Nx, 2 * Nx)
    A = sp.csc_matrix(A + sp.csc_matrix(([-1.0], ([Nx - 1], [2 * Nx - 1])), shape=(2 * Nx, 2 * Nx))
                      - r * sp.identity(2 * Nx))
    scale_b = K * (sigma ** 2 / 2 / dx ** 2 + (2 * r - sigma ** 2) / 4 / dx)
    u0 = np.concatenate([-np.minimum(np.exp(x), K), np.full(Nx, scale_b)])
    return A, u0, x


TROTTER_CASE = r"""
import io, contextlib, json, os, resource, sys, tempfile, time
args = json.loads(sys.argv[1])
def rss():
    with open('/proc/self/status') as f:
        return int(f.read().split('VmRSS:')[1].split()[0]) * 1024
from quorvex.library.equation.examples.equation_blackScholes.algorithm import BlackScholesEquationAlgorithm
setup = os.path.join(os.path.dirname(sys.modules[BlackScholesEquationAlgorithm.__module__].__file__), "setup.json")
with open(setup, encoding="utf-8") as handle:
    p = json.load(handle)
p["parameters"].update({k: args.pop(k) for k in ("r", "σ") if k in args})
p["solver"] = {"type": args.pop("solver", "trotter"), "dt": args.pop("dt", 0.05)}
p.update(args)
base = rss()
start = time.perf_counter()
try:
    with contextlib.redirect_stdout(io.StringIO()):
        result = BlackScholesEquationAlgorithm().run(p, algo_dir=tempfile.mkdtemp())
    outcome = {"x": result["x"], "u": result["u"]}
except (MemoryError, ValueError) as error:
    outcome = {"refused": type(error).__name__ + ": " + str(error)}
outcome["seconds"] = time.perf_counter() - start
outcome["peak"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - base
print(json.dumps(outcome))
"""

# Varied one at a time from the shipped set-up run by the Trotter path.
TROTTER_SET_UPS = [
    {}, {"σ": 0.1}, {"σ": 0.3}, {"σ": 0.4}, {"σ": 0.8}, {"T": 0.5}, {"T": 3.0}, {"T": 10.0}, {"nx": 4}, {"nx": 6},
    {"nx": 7}, {"nx": 10}, {"order": 1}, {"order": 4}, {"order": 8}, {"r": 0.0}, {"r": 0.5}, {"r": 5.0},
    {"dt": 0.25}, {"dt": 0.1}, {"dt": 0.025}, {"r": 1e6}, {"σ": 1e10}, {"r": -5.0},
]
QUICK_SET_UPS = ({}, {"σ": 0.4}, {"nx": 6}, {"order": 8}, {"r": 5.0}, {"dt": 0.25})

# Estimates against runs: preparation-heavy (large nx, two steps) to
# step-heavy (many steps of a 2**na-fold H1).
TROTTER_ESTIMATES = [
    {"nx": 14, "σ": 0.02, "T": 0.01, "dt": 0.005, "R": 2.5, "na": 7},
    {"nx": 16, "σ": 0.02, "T": 0.001, "dt": 0.0005, "R": 3.3, "na": 8},
    {"nx": 4, "dt": 0.01, "na": 7},
    {"nx": 8, "R": 4.37, "na": 8},
    {"nx": 8, "R": 4.37, "na": 8, "dt": 0.02},
    {"nx": 6, "R": 3.0, "na": 10, "dt": 0.1},
]
QUICK_ESTIMATES = (0, 2, 3)


def run_trotter_case(args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-P", "-c", TROTTER_CASE, json.dumps(args)], capture_output=True,
                          text=True, env=env, timeout=3600)
    if done.returncode:
        return {"refused": done.stderr.strip().splitlines()[-1], "seconds": float("nan"), "peak": float("nan")}
    return json.loads(done.stdout.strip().splitlines()[-1])


def shipped(args):
    with open(os.path.join(os.path.dirname(__import__("quorvex.library.equation.examples.equation_blackScholes",
                                                      fromlist=["x"]).__file__), "setup.json"),
              encoding="utf-8") as handle:
        p = json.load(handle)
    values = {"nx": p["nx"], "na": p["na"], "R": p["R"], "T": p["T"], "order": p["order"], "point": p["point"],
              "dt": 0.05, **p["parameters"]}
    values.update(args)
    return values


def trotter_references(v, x):
    """The exact evolution of the circuits' operator (to Nt dt) and the closed-form price at the points x."""
    from scipy.sparse.linalg import expm_multiply

    from quorvex.library.equation.examples.equation_blackScholes._summary import call_price
    from quorvex.library.equation.examples.equation_blackScholes.algorithm import BlackScholesEquationAlgorithm

    Nx, K, r, sigma = 2 ** v["nx"], v["K"], v["r"], v["σ"]
    L1, L2 = math.log(1e-4), math.log(10 * K)
    dx = (L2 - L1) / (Nx + 1)
    grid = np.linspace(L1 + dx, L2 - dx, Nx)
    u0 = np.concatenate([-np.minimum(np.exp(grid), K),
                         BlackScholesEquationAlgorithm._sources(r, sigma, K, L1, dx, Nx, False)])
    A = BlackScholesEquationAlgorithm._central_operator(r, sigma, dx, Nx)
    steps = BlackScholesEquationAlgorithm._step_count(v["T"], v["dt"])
    exact = expm_multiply(A * (steps * v["dt"]), u0)[:len(x)] + np.exp(grid[:len(x)])
    return exact, call_price(np.asarray(x), K, r, sigma, v["T"])


def trotter_accuracy(args):
    """One line: the outcome of a set-up, and of the grid its refusal names."""
    import re

    v = shipped(args)
    result = run_trotter_case(args)
    if "refused" in result:
        found = re.search(r"'R' >= ([\d.e+]+) and 'na' >= (\d+) are needed", result["refused"])
        cell = "refused: " + (f"needs R >= {found[1]}, na >= {found[2]}" if found else result["refused"][:90])
        if found and int(found[2]) <= 10:
            retry = dict(args, R=float(found[1]), na=int(found[2]))
            return cell + "; there: " + trotter_accuracy_cell(shipped(retry), retry)
        return cell
    return trotter_accuracy_cell(v, args, result)


def trotter_accuracy_cell(v, args, result=None):
    result = run_trotter_case(args) if result is None else result
    if "refused" in result:
        return "refused: " + result["refused"][:100]
    if not result["u"]:
        return "no point reported"
    u, x = np.array(result["u"]), np.array(result["x"])
    classical = run_trotter_case(dict(args, solver="classical"))
    exact, closed = trotter_references(v, x)
    largest = np.max(np.abs(exact))
    off = [np.max(np.abs(u - reference)) / largest for reference in (exact, np.array(classical["u"]), closed)]
    return f"{off[0]:.1e} / {off[1]:.1e} / {off[2]:.1e}  ({result['seconds']:.1f} s)"


def trotter_estimate(args):
    """(bytes, seconds) the Trotter path estimates for a set-up, from the circuits it builds."""
    from quorvex.library.equation.differential_operator import TDiff
    from quorvex.library.equation.examples.equation_blackScholes.algorithm import BlackScholesEquationAlgorithm
    from quorvex.library.equation.schrodingerization import trotter_cost

    v = shipped(args)
    nx, dt, R, sigma, r = v["nx"], v["dt"], v["R"], v["σ"], v["r"]
    dx = (math.log(10 * v["K"]) - math.log(1e-4)) / (2 ** nx + 1)
    diffusion = BlackScholesEquationAlgorithm._trotter_diffusion(r, sigma, dx)
    H1, H2 = BlackScholesEquationAlgorithm._trotter_circuits(nx, dx, dt, R, r, sigma, diffusion, TDiff)
    return trotter_cost(H1, H2, v["na"], BlackScholesEquationAlgorithm._step_count(v["T"], dt))[1:]


def trotter(quick):
    print("4a. Black-Scholes Trotter path near the shipped set-up (nx = 8, na = 7, R = 2, dt = 0.05, T = 1):")
    print("    largest difference on the points reported / largest option value there, from the exact")
    print("    evolution of the circuits' operator / the classical path / the closed-form price")
    for args in (QUICK_SET_UPS if quick else TROTTER_SET_UPS):
        print(f"  {label('trotter', args):<34} {trotter_accuracy(args)}", flush=True)
    print(f"4b. Trotter estimate / measured: memory (peak RSS growth) and wall time; {threads_used()}")
    for index, args in enumerate(TROTTER_ESTIMATES):
        if quick and index not in QUICK_ESTIMATES:
            continue
        nbytes, seconds = trotter_estimate(args)
        result = run_trotter_case(args)
        outcome = result.get("refused", "ok")[:60]
        print(f"  {label('trotter', args):<58} {nbytes / 2 ** 30:7.3f} / {result['peak'] / 2 ** 30:7.3f} GiB "
              f"({nbytes / result['peak']:.2f}x) {seconds:7.1f} / {result['seconds']:7.1f} s "
              f"({seconds / result['seconds']:.2f}x)  {outcome}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--skip", default="", help="sections to skip, e.g. 2,4")
    parser.add_argument("--only", default="", help="section 2's kinds of case, e.g. pelqa,zumra")
    args = parser.parse_args()
    only = {kind for kind in args.only.split(",") if kind}
    skip = {int(s) for s in args.skip.split(",") if s}
    started = time.perf_counter()
    for number, section in ((1, refusals), (2, lambda: estimates(args.quick, only)), (3, chebyshev_accuracy),
                            (4, lambda: trotter(args.quick))):
        if number not in skip:
            section()
    print(f"({time.perf_counter() - started:.0f} s in all)")


if __name__ == "__main__":
    main()
