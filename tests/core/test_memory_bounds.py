"""The room a control group's memory limit leaves, read from either version of the control-group files, and
a state vector larger than the room refused before it is made, on every path."""
import subprocess
import sys
import textwrap

import pytest

from quorvex import _memory

UNLIMITED_V1 = 9223372036854771712


def write(root, files):
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def v1_group(directory, limit, usage, inactive, hierarchical=None):
    stat = f"cache 0\nhierarchical_memory_limit {hierarchical or UNLIMITED_V1}\ntotal_inactive_file {inactive}\n"
    return {f"{directory}/memory.limit_in_bytes": f"{limit}\n", f"{directory}/memory.usage_in_bytes": f"{usage}\n",
            f"{directory}/memory.stat": stat}


V2_GROUP = {"sys/grp/memory.max": "1000\n", "sys/grp/memory.current": "400\n",
            "sys/grp/memory.stat": "anon 300\ninactive_file 100\n"}


@pytest.mark.parametrize("cgroup, files, room", [
    # Version 2: limit - usage + inactive file pages.
    ("0::/grp\n", V2_GROUP, 700),
    ("0::/grp\n", {**V2_GROUP, "sys/grp/memory.max": "max\n"}, None),
    # Version 1's memory controller, beside the other controllers' lines.
    ("5:devices:/\n4:memory:/grp\n0::/\n", v1_group("sys/memory/grp", 1000, 400, 100), 700),
    ("4:memory:/grp\n", v1_group("sys/memory/grp", UNLIMITED_V1, 400, 100), None),
    # An ancestor's limit, which the kernel reports as the hierarchical one.
    ("4:memory:/grp\n", v1_group("sys/memory/grp", UNLIMITED_V1, 400, 100, hierarchical=800), 500),
    # A controller mounted together with another.
    ("3:cpu,memory:/grp\n", v1_group("sys/cpu,memory/grp", 2000, 500, 0), 1500),
    # A container shown the host's path, with only its own group mounted.
    ("4:memory:/host/path/of/it\n", v1_group("sys/memory", 1000, 900, 0), 100),
    # Both versions: the tighter one.
    ("4:memory:/grp\n0::/grp\n", {**V2_GROUP, **v1_group("sys/memory/grp", 650, 400, 0)}, 250),
    # Usage above the limit leaves nothing.
    ("4:memory:/grp\n", v1_group("sys/memory/grp", 1000, 1200, 0), 0),
    ("4:memory:/missing\n", {}, None),
])
def test_control_group_room(tmp_path, cgroup, files, room):
    write(tmp_path, {"cgroup": cgroup, **files})
    assert _memory._control_group_room(str(tmp_path / "cgroup"), str(tmp_path / "sys")) == room


def test_the_control_group_bound_is_one_of_the_bounds(monkeypatch):
    monkeypatch.setattr(_memory, "_control_group_room", lambda: 12345)
    assert (12345, "what its control group's memory limit leaves") in _memory.memory_bounds()
    assert _memory.available_memory() == 12345


# Each path that makes a state, with the state it would make: (qubits, dtype, rows, copies held at once).
STATE_PATHS = {
    "native": ("Circuit(30).execute()", 30, "complex128", 1, 1),
    "native complex64": ("c = Circuit(30); c.h(0); c.execute(dtype=np.complex64)", 30, "complex64", 1, 1),
    "native packed": ("c = Circuit(31, gate_storage='packed'); c.h(0); c.execute()", 31, "complex128", 1, 1),
    "PyTorch": ("c = Circuit(30); c.rz(torch.tensor(0.1), 0); c.execute()", 30, "complex128", 1, 4),
    "PyTorch beyond its storage sizes": ("c = Circuit(60); c.rz(torch.tensor(0.1), 0); c.execute()", 60,
                                         "complex128", 1, 4),
    "apply_to_batch": ("c = Circuit(20); c.h(0); "
                       "c.compile().apply_to_batch(torch.zeros(1, 2**20, dtype=torch.complex64).expand(64, -1))",
                       20, "complex64", 64, 4),
    "GPU executor": ("CuCircuitExecutor().run(Circuit(30))", 30, "complex128", 1, 1),
}


def refusal_start(n, dtype, rows, copies):
    """How the MemoryError for such a state begins, up to the room it names."""
    one = rows * (8 if dtype == "complex64" else 16) << n
    what = "A state" if rows == 1 else "A batch of " + str(rows) + " states"
    held = ""
    if copies != 1:
        held = (" and PyTorch holds " + str(copies) + " of " + ("it" if rows == 1 else "them")
                + " at once while it runs: " + str(one * copies) + " bytes (" + _memory.gib(one * copies) + ")")
    return ("MemoryError " + what + " of " + str(n) + " qubits in " + dtype + " takes " + str(one)
            + " bytes (" + _memory.gib(one) + ")" + held + ", more than the ")


def test_a_state_larger_than_the_room_is_refused_before_it_is_made_on_every_path():
    # Under an address-space limit that leaves 256 MiB, in one subprocess; each refusal must come from
    # the comparison, not from an allocation that failed (NumPy's and PyTorch's own words).
    code = textwrap.dedent("""
        import os, resource
        import numpy as np
        import torch
        from quorvex._memory import _LIMIT_RESERVE, available_memory
        from quorvex.backend.execution.vorthane import CuCircuitExecutor
        from quorvex.core import Circuit
        mapped = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (mapped + 2**28 + _LIMIT_RESERVE,
                                                resource.getrlimit(resource.RLIMIT_AS)[1]))
        assert available_memory() <= 2**28
        for statement in STATEMENTS:
            try:
                exec(statement)
            except BaseException as exc:
                print(type(exc).__name__, str(exc).replace(chr(10), " "))
            else:
                print("ran")
        c = Circuit(10)
        c.h(0)
        print(abs(c.execute().state[1]) ** 2)
    """).replace("STATEMENTS", repr([statement for statement, *_ in STATE_PATHS.values()]))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == len(STATE_PATHS) + 1 and abs(float(lines[-1]) - 0.5) < 1e-12
    for line, (path, (_, n, dtype, rows, copies)) in zip(lines, STATE_PATHS.items()):
        start = refusal_start(n, dtype, rows, copies)
        assert line.startswith(start) and line.endswith(" this process can still allocate."), (path, line)
        room = int(line[len(start):].split()[0])
        assert room <= 2**28, (path, line)


def test_the_pytorch_path_counts_its_working_copies_where_one_state_fits():
    # 256 MiB left: one state of 24 qubits in complex64 (128 MiB) fits, as the native path's check finds, and the
    # four PyTorch holds at once do not; refused before PyTorch allocates, whichever way the tensor angle came.
    code = textwrap.dedent("""
        import os, resource
        import numpy as np
        import torch
        from quorvex._memory import _LIMIT_RESERVE, available_memory, check_state_room
        from quorvex.backend.gate.morlith import QuantumGate
        from quorvex.core import Circuit
        mapped = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (mapped + 2**28 + _LIMIT_RESERVE,
                                                resource.getrlimit(resource.RLIMIT_AS)[1]))
        theta = torch.tensor(0.1, requires_grad=True)
        for storage in ("list", "packed"):
            for add in (lambda c: c.rz(theta, 0), lambda c: c.add_gate(QuantumGate("rx", 0, parameter=theta))):
                c = Circuit(24, gate_storage=storage)
                add(c)
                try:
                    c.execute(dtype=np.complex64)
                except BaseException as exc:
                    print(type(exc).__name__, str(exc).replace(chr(10), " "))
                else:
                    print("ran")
        check_state_room(24, "complex64", 8)
        print("one state fits", available_memory() > 2**27)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == "one state fits True" and len(lines) == 5, lines
    start = refusal_start(24, "complex64", 1, 4)
    for line in lines[:-1]:
        assert line.startswith(start) and line.endswith(" this process can still allocate."), line
