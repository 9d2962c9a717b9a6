"""Refusing work that cannot fit in memory, or cannot finish, before any of it starts.

Dense operators grow as 4**nx, circuits as 2**na per step and the solvers'
circuits with their step counts: past the memory this process may still use
such a request would not fail cleanly, it would be ended by the operating
system's out-of-memory killer midway, or fail deep inside with a bare
MemoryError after minutes of work. A request whose estimated run time is
beyond `TIME_LIMIT` is refused as well: it would look like a hang.

How much memory the process may still take is `quorvex._memory`'s to say.
"""
import contextlib
import math
import os
import time

from .._memory import _kib_field, available_memory, gib, memory_bounds, physical_memory  # noqa: F401

# Runs estimated to take longer are refused (seconds). The equation layers'
# estimates come from per-gate and per-term costs measured on an idle 8-core
# machine, with MEASURED_THREADS threads, their parallel parts scaled to the
# threads the process has (`thread_rate`, `on_usable_threads`); the linear
# solvers price their work at rates this process measures (`linear_solver._rates`).
TIME_LIMIT = 600.0
MEASURED_THREADS = 8


def usable_threads():
    """The threads this process's parallel work runs on: the fewest of the CPUs its affinity allows,
    OMP_NUM_THREADS and the OpenMP runtime's own count (``strovane.max_threads()``)."""
    counts = []
    try:
        counts.append(len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        counts.append(os.cpu_count() or 1)
    setting = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    if setting.isdigit() and int(setting) > 0:
        counts.append(int(setting))
    try:
        from ..backend.pelmor import strovane

        counts.append(int(strovane.max_threads()))
    except ImportError:
        pass
    return max(1, min(counts))


def quickest(run, repeats=2):
    """The shortest of ``repeats`` timings of ``run()``: another process's burst inflates, never shortens, one."""
    best = math.inf
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def thread_rate(parallel, serial):
    """Seconds per unit of work that a kernel spreads over every thread: ``parallel`` as measured on
    MEASURED_THREADS threads; on fewer, the ``serial`` rate shared among them, never faster than
    measured (2 threads: a state pass 2.3 to 2.7 times as long, 1 thread 4.5 to 5.3 times)."""
    return max(parallel, serial / usable_threads())


def on_usable_threads(seconds):
    """``seconds`` of parallel work measured on MEASURED_THREADS threads, taken on the threads this
    process may use (2 cores: 4 times as long; more than were measured: no faster)."""
    return seconds * MEASURED_THREADS / min(usable_threads(), MEASURED_THREADS)


def duration(seconds):
    """``seconds`` in the largest unit that keeps it readable ("40 s", "12 min", "3.5 h")."""
    for unit, size in (("years", 365.25 * 86400), ("days", 86400), ("h", 3600), ("min", 60)):
        if seconds >= 2 * size:
            return f"{seconds / size:.3g} {unit}"
    return f"{seconds:.3g} s"


def _hinted(message, hint):
    return message + " " + hint if hint else message


def _naming(error):
    """Mark ``error`` as one whose message already says what ran out or could not fit."""
    error.names_what_ran_out = True
    return error


def require_memory(nbytes, what, hint=""):
    """Raise MemoryError when ``nbytes`` exceed the memory this process may still use.

    ``what`` names the data in the message, e.g. "the dense finite-difference
    matrices of nx = 15 (32768 x 32768)"; ``hint``, a sentence, ends it.
    """
    bounds = memory_bounds()
    if not bounds:
        return
    room, bound = min(bounds)
    if not nbytes <= room:
        raise _naming(MemoryError(_hinted(f"{what} would need about {gib(nbytes)} of memory; this process may "
                                          f"use about {gib(room)} ({bound}).", hint)))


def require_time(seconds, what, hint=""):
    """Raise ValueError when an estimated run time exceeds `TIME_LIMIT`."""
    if not seconds <= TIME_LIMIT:
        raise ValueError(_hinted(f"{what} would take about {duration(seconds)}; runs estimated to take more "
                                 f"than {duration(TIME_LIMIT)} are refused.", hint))


def require_resources(nbytes, seconds, what, hint=""):
    """`require_memory`, then `require_time`, for one estimate of a run."""
    require_memory(nbytes, what, hint)
    require_time(seconds, what, hint)


@contextlib.contextmanager
def naming_memory_errors(what):
    """Give every MemoryError raised inside a message naming ``what``, with the original one's text.

    The estimates refuse what cannot fit before it starts; memory that other
    processes take meanwhile can still run out, anywhere: in a native store
    ("std::bad_alloc"), in NumPy ("Unable to allocate 1.00 GiB ..."), in the
    OpenQASM writer (no text at all). A refusal that already names what could
    not fit, or an error named by an inner block, passes unchanged.
    """
    try:
        yield
    except MemoryError as error:
        if getattr(error, "names_what_ran_out", False):
            raise
        room = available_memory()
        left = "" if room is None else f" (about {gib(room)} is left)"
        detail = str(error)
        cause = "" if detail in ("", "std::bad_alloc") else f": {detail.rstrip('.')}"
        raise _naming(MemoryError(f"{what} ran out of memory{left}{cause}; no result is returned.")) from error
