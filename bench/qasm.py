"""Reading time of OpenQASM programs: ordinary ones and hostile shapes, by size.

For each shape and size (bytes of program text) prints the time to read
the text into a gate sequence, or to refuse it, min and median of a few
runs, and the time per byte. Reading runs in one thread (pure Python).
The time per byte should stay flat as the size grows: a shape whose time
per byte climbs with the size reads in more than linear time.

Shapes:
  ordinary      gate calls, angles, measurements and a definition, repeated
  measure_ws    'measure' + a run of spaces + 'x;' (refused)
  measure_tabs  'measure' + tabs and newlines + 'q[0];' (refused: no bits)
  call_ws       'x' + a run of spaces + 'q[0];'
  comments      one call with a run of '/**/' comments inside it
  modifiers     one call under a run of 'inv @' modifiers
  chain_empty   gate g0 a { }, gate gi a { g(i-1) a; }, then as many calls of the last
  chain_x       the same chain with an x in g0: one gate a call
  chain_angle   the same chain passing an angle down to rx, one angle for every call
  chain_angles  the same, each call with an angle of its own
  chain_arith   the same, each level computing its callee's angle (t/2): refused
                past 300,000 terms of angle arithmetic and one a byte
  chain_limit   the same with as few calls as keep it under that limit: the most
                angle arithmetic a program of that size is read with
The arithmetic chains run from 10 KB to 200 KB.

Run: bash dev.sh bench qasm [--max-bytes N] [--repeat K]
"""
import argparse
import statistics
import time

from quorvex.backend.qasm import costs
from quorvex.backend.qasm.qasm import gate_sequence_from_qasm

HEADER = "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[4] q;\nbit[4] c;\n"


def ordinary(size):
    unit = ("h q[0];\ncx q[0], q[1];\nrz(0.125) q[2];\nctrl @ x q[1], q[3];\n"
            "u(0.1, 0.2, pi/4) q[3];\nbell q[2], q[3];\nc[0] = measure q[0];\n")
    text = HEADER + "gate bell a, b { h a; cx a, b; }\n"
    return text + unit * max(1, (size - len(text)) // len(unit))


def measure_ws(size):
    return "OPENQASM 2.0;\nqreg q[1];\ncreg c[1];\nmeasure" + " " * size + "x;\n"


def measure_tabs(size):
    return "OPENQASM 2.0;\nqreg q[1];\ncreg c[1];\nmeasure" + "\t\n" * (size // 2) + "q[0];\n"


def call_ws(size):
    return "OPENQASM 2.0;\nqreg q[1];\nx" + " " * size + "q[0];\n"


def comments(size):
    return "OPENQASM 2.0;\nqreg q[1];\nx " + "/**/" * (size // 4) + "q[0];\n"


def modifiers(size):
    return "OPENQASM 3.0;\nqubit[1] q;\n" + "inv @ " * (size // 6) + "x q[0];\n"


def _chain(size, leaf, formal="", argument="", distinct=False, passed=None, depth=None, calls=None):
    # the definitions take about half the text and the calls the rest
    passed = formal if passed is None else passed
    per_level = len("gate g%d%s a { g%d%s a; }\n" % (10**4, formal, 10**4, passed))
    depth = depth or max(1, size // 2 // per_level)
    lines = ["OPENQASM 2.0;", "qreg q[1];", "gate g0%s a { %s }" % (formal, leaf)]
    lines += ["gate g%d%s a { g%d%s a; }" % (i, formal, i - 1, passed) for i in range(1, depth + 1)]
    call = "g%d%s q[0];" % (depth, argument)
    calls = calls or max(1, (size - sum(map(len, lines))) // (len(call) + 1))
    if distinct:
        lines += ["g%d(%s) q[0];" % (depth, repr(0.5 + i * 1e-6)[:len(argument) - 2]) for i in range(calls)]
    else:
        lines += [call] * calls
    return "\n".join(lines) + "\n"


def chain_empty(size):
    return _chain(size, "")


def chain_x(size):
    return _chain(size, "x a;")


def chain_angle(size):
    return _chain(size, "rx(t) a;", "(t)", "(0.5)")


def chain_angles(size):
    return _chain(size, "rx(t) a;", "(t)", "(0.500000)", distinct=True)


def chain_arith(size):
    return _chain(size, "rz(t) a;", "(t)", "(0.500000)", distinct=True, passed="(t/2)")


def chain_limit(size):
    # 3 terms (t/2) a level at every call, one gate a call: of the chains
    # whose calls fit the size and the limit, the one evaluating the most
    best = None
    call = len("g10000(0.500000) q[0];\n")
    for depth in range(size // 30 // 20, size // 30 + 1, max(1, size // 30 // 20)):
        definitions = len(_chain(0, "rz(t) a;", "(t)", "(0.500000)", passed="(t/2)", depth=depth, calls=1))
        allowed = costs._TERMS_FLOOR + costs._TERMS_PER_BYTE * definitions
        calls = min(allowed // (3 * depth - costs._TERMS_PER_GATE), (size - definitions) // call)
        if calls >= 1 and (best is None or depth * calls > best[0] * best[1]):
            best = depth, calls
    depth, calls = best
    return _chain(size, "rz(t) a;", "(t)", "(0.500000)", distinct=True, passed="(t/2)", depth=depth, calls=calls)


SHAPES = [ordinary, measure_ws, measure_tabs, call_ws, comments, modifiers, chain_empty, chain_x, chain_angle,
          chain_angles, chain_arith, chain_limit]
# The arithmetic chains: sizes of their own, up to 200 KB.
ARITHMETIC = {chain_arith, chain_limit}


def read(text):
    start = time.perf_counter()
    try:
        outcome = str(len(gate_sequence_from_qasm(text).data())) + " gates"
    except (ValueError, MemoryError) as exc:
        outcome = "refused: " + type(exc).__name__
    return time.perf_counter() - start, outcome


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--max-bytes", type=int, default=10_000_000,
                        help="largest program of the ordinary shape (the hostile ones stop at a tenth of it)")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each program")
    args = parser.parse_args()
    sizes = [10_000, 100_000, 200_000, 1_000_000, 10_000_000]
    arithmetic_sizes = [10_000, 20_000, 50_000, 100_000, 200_000]
    print("threads: 1 (the reader is pure Python); runs per program:", args.repeat)
    print("%-13s %10s %10s %10s %12s  %s" % ("shape", "bytes", "min s", "median s", "ns/byte", "outcome"))
    for shape in SHAPES:
        limit = args.max_bytes if shape is ordinary else max(10_000, args.max_bytes // 10)
        for size in (arithmetic_sizes if shape in ARITHMETIC else sizes):
            if size > limit:
                break
            text = shape(size)
            times, outcome = [], ""
            for _ in range(args.repeat):
                seconds, outcome = read(text)
                times.append(seconds)
            best, median = min(times), statistics.median(times)
            print("%-13s %10d %10.4f %10.4f %12.1f  %s"
                  % (shape.__name__, len(text), best, median, best / len(text) * 1e9, outcome), flush=True)


if __name__ == "__main__":
    main()
