"""The wait settings of the OpenMP runtimes in a quorvex process.

The runtime (GNU OpenMP) reads its wait settings once, when it is loaded.
quorvex's native modules run on their own copy of it, ``libquorvex-gomp.so.1``
beside ``strovane``, with its symbols renamed so that no other copy in the
process can serve them: it is loaded with ``strovane`` and starts with the
bounded spin whatever was imported before quorvex (PyTorch included), unless
the user chose a policy or a spin count.

The process's shared copy, ``libgomp.so.1``, serves the libraries that use
OpenMP themselves. PyTorch brings one under that name and uses the copy
loaded first: ``import quorvex`` loads the shared copy with the bounded spin
too when nothing has loaded one yet, so that PyTorch imported after quorvex
(or through it) does not spin for milliseconds on the cores quorvex's gates
need. A copy loaded before quorvex keeps its own settings; quorvex's gates
do not run on it.
"""
import contextlib
import os
import sys

# How long an idle OpenMP worker spins before it sleeps. The runtime counts
# its spin in rounds (one pause instruction each), and a pause takes from a
# few to some 150 cycles depending on the processor: a count of rounds that
# carries the team from one gate to the next on one processor lets it fall
# asleep between gates on another. So a round is timed once per process,
# before the runtime loads, and the rounds are set for this time: long enough for the
# team to stay awake across the serial work between parallel gates (a gate
# on 2**18 amplitudes takes some 100 us on one core, and the kernels measure
# serial against parallel gates in turns), short enough that on cores shared
# with other work a waiting worker gives its core back within a fraction of
# a millisecond rather than the runtime's default of milliseconds. On a
# loaded machine the kernels run the gates that a team loses serially, so
# the workers then seldom wait at all.
SPIN_SECONDS = 200e-6
# Bounds on the rounds, whatever a round measured.
SPIN_ROUNDS_MIN, SPIN_ROUNDS_MAX = 300, 300_000
# A round's time where it cannot be measured (the EPYC's).
FALLBACK_ROUND_NS = 26.0

# The library that times a round (no OpenMP in it), beside this module.
SPIN_PROBE = "libquorvex-spin-probe.so"

# The copy the native modules run on (the build names it so), and the
# prefix its symbols carry there.
RUNTIME_COPY = "libquorvex-gomp.so.1"
SYMBOL_PREFIX = "quorvex_"

_SHARED_RUNTIME = "libgomp.so.1"
_CHOICES = ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")

# The shared runtime loaded here, held for the life of the process.
_runtime = None


_rounds = None


def round_ns():
    """Nanoseconds one round of the runtime's spin takes on this processor (a fresh measurement)."""
    import ctypes
    try:
        probe = ctypes.CDLL(os.path.join(os.path.dirname(os.path.abspath(__file__)), SPIN_PROBE))
    except OSError:
        return FALLBACK_ROUND_NS
    probe.quorvex_spin_round_ns.restype = ctypes.c_double
    probe.quorvex_spin_round_ns.argtypes = [ctypes.c_int, ctypes.c_int]
    # Five passes of 1,000 rounds: about 0.1 ms with a 26 ns round.
    measured = probe.quorvex_spin_round_ns(1000, 5)
    return measured if measured > 0 else FALLBACK_ROUND_NS


def spin_rounds():
    """The rounds of the bounded spin, as a string: SPIN_SECONDS at this processor's round, measured once."""
    global _rounds
    if _rounds is None:
        rounds = round(SPIN_SECONDS * 1e9 / round_ns())
        _rounds = str(min(max(rounds, SPIN_ROUNDS_MIN), SPIN_ROUNDS_MAX))
    return _rounds


def user_chose():
    """Whether the user set a wait policy or spin count, which is then left alone."""
    return any(name in os.environ for name in _CHOICES)


@contextlib.contextmanager
def bounded_spin():
    """The bounded spin in the environment while a runtime may be loaded, unless the user chose.

    The variable is removed again afterwards, so that nothing else started
    from this process inherits it.
    """
    if user_chose():
        yield
        return
    os.environ["GOMP_SPINCOUNT"] = spin_rounds()
    try:
        yield
    finally:
        os.environ.pop("GOMP_SPINCOUNT", None)


def start():
    """Load the process's shared runtime with the bounded spin, unless it is loaded already."""
    global _runtime
    if user_chose() or not sys.platform.startswith("linux"):
        return
    import ctypes
    try:
        # Finds a copy of any path under that name, PyTorch's included.
        ctypes.CDLL(_SHARED_RUNTIME, mode=os.RTLD_NOLOAD)
    except OSError:
        pass
    else:
        return
    with bounded_spin():
        try:
            _runtime = ctypes.CDLL(_SHARED_RUNTIME)
        except OSError:
            # None installed: the libraries that would use it bring their own.
            pass
