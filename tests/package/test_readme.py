"""The README's Python examples run as they stand and print what it shows."""
import contextlib
import importlib
import inspect
import io
import re
import shlex
import subprocess
from pathlib import Path

import pytest
from repo_paths import REPO

README = REPO / "README.md"
FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.MULTILINE | re.DOTALL)


def examples():
    """(line, code, printed): each python block, with the text block right after it, if any."""
    text = README.read_text()
    blocks = [(m.group(1), m.group(2), text.count("\n", 0, m.start()) + 1, m.start(), m.end())
              for m in FENCE.finditer(text)]
    found = []
    for i, (kind, body, line, _, end) in enumerate(blocks):
        if kind != "python":
            continue
        following = blocks[i + 1] if i + 1 < len(blocks) else None
        printed = following[1] if following and following[0] == "text" and \
            text[end:following[3]].strip() == "" else None
        found.append(pytest.param(body, printed, id=f"README.md:{line}"))
    return found


@pytest.mark.parametrize("code, printed", examples())
def test_example_runs(code, printed):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, "README.md", "exec"), {"__name__": "__readme__"})
    if printed is not None:
        assert out.getvalue() == printed


def test_circuit_gate_methods_are_the_listed_ones():
    # The limits say which gates have no method; a new method must show in the list.
    from quorvex.core import Circuit

    text = README.read_text()
    table = text[text.index("`Circuit`'s gate methods"):text.index("Any other gate")]
    listed = dict(re.findall(r"`(\w+)(\([^`]*\))`", table))
    not_gates = {"copy", "dagger", "decompose", "execute", "compile", "get_num_qubits"}
    methods = {name for name in vars(Circuit) if not name.startswith("_") and callable(getattr(Circuit, name))}
    assert set(listed) == methods - not_gates
    # Each written out in full, as it is called: a parameter misnamed in the
    # table is an error in the caller's code.
    for name, written in listed.items():
        parameters = list(inspect.signature(getattr(Circuit, name)).parameters.values())[1:]
        assert written == str(inspect.Signature(parameters)), name


def sections(level):
    """{title: text} of the README's sections of ``level`` ("##" or "###"), each up to the next of its level or above."""
    text = README.read_text()
    heads = [(m.start(), len(m.group(1)), m.group(2)) for m in re.finditer(r"^(#+) (.+)$", text, re.MULTILINE)
             if not in_fence(text, m.start())]
    found = {}
    for i, (start, depth, title) in enumerate(heads):
        if depth != len(level):
            continue
        end = next((s for s, d, _ in heads[i + 1:] if d <= depth), len(text))
        found[title] = text[start:end]
    return found


def in_fence(text, position):
    return text.count("\n```", 0, position) % 2 == 1


def test_quick_start_is_the_two_commands():
    quick = sections("##")["Quick start"]
    commands = [line.split("#")[0].strip() for kind, body in FENCE.findall(quick) if kind == "sh"
                for line in body.splitlines() if line.strip()]
    assert commands == ["bash dev.sh demo", "bash dev.sh test"]


def test_threads_section_fits_on_a_screen():
    # What a user sets; the tuning notes live in docs/performance.md.
    threads = sections("##")["Threads and vector width"]
    assert len(threads.rstrip("\n").splitlines()) <= 50
    assert "(docs/performance.md)" in threads


def test_modules_table_names_what_each_module_has():
    text = README.read_text()
    table = text[text.index("| module | what you call |"):text.index("Each example below")]
    for row in filter(None, table.splitlines()[2:]):
        modules, names = (re.findall(r"`([\w.]+)`", cell) for cell in row.split("|")[1:3])
        imported = []
        for module in modules:
            # ".generative": a sibling of the module before it.
            full = module if not module.startswith(".") else imported[-1].__name__.rsplit(".", 1)[0] + module
            imported.append(importlib.import_module(full))
        for name in names:
            assert any(hasattr(module, name) for module in imported), (name, modules)


ROOT = README.parent


def source_map():
    """The paths of the source map's first column."""
    table = sections("##")["Source tree"]
    return [path for row in table.splitlines()[4:] if row.startswith("| `")
            for path in re.findall(r"`([^`]+)`", row.split("|")[1])]


def tracked_files():
    done = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip("not a git checkout")
    # Files added in this checkout and not yet committed count too.
    others = subprocess.run(["git", "ls-files", "--others", "--exclude-standard"], cwd=ROOT, capture_output=True,
                            text=True).stdout
    return [name for name in (done.stdout + others).splitlines() if (ROOT / name).exists()]


def test_source_map_paths_exist_and_cover_the_tree():
    paths = source_map()
    missing = [path for path in paths if not (ROOT / path).exists()]
    assert not missing
    # Every file of the checkout lies in a place the map names, apart from
    # the files a checkout has anyway.
    files = [name for name in tracked_files() if name not in {".gitignore", "README.md"}]
    uncovered = [name for name in files if not any(name == path or name.startswith(path.rstrip("/") + "/")
                                                   for path in paths)]
    assert not uncovered
    # Native tests are run on their own, not by the package: each of their
    # directories is named.
    test_dirs = {str(Path(name).parent) + "/" for name in files
                 if name.startswith("src/") and "tests" in Path(name).parts}
    assert test_dirs and test_dirs <= set(paths)


def test_relative_links_lead_to_files():
    for text in (README.read_text(), (ROOT / "docs" / "performance.md").read_text()):
        for target in re.findall(r"\]\(([^)#:]+)\)", text):
            assert (ROOT / target).exists(), target


def bench_commands():
    """Every `bash dev.sh bench NAME ...` quoted in the README and docs/performance.md, as words."""
    found = []
    for path in (README, ROOT / "docs" / "performance.md"):
        for quoted in re.findall(r"`(bash dev\.sh bench [^`]+)`", path.read_text()):
            words = quoted.split()[3:]
            if words[0] != "NAME":
                found.append(pytest.param(words, id=" ".join(words)))
    return found


@pytest.mark.parametrize("words", bench_commands())
def test_quoted_benchmark_commands_name_a_benchmark_and_its_options(words):
    bench = ROOT / "bench" / f"{words[0]}.py"
    assert bench.is_file()
    source = bench.read_text()
    for option in (word for word in words[1:] if word.startswith("--")):
        assert f'"{option}"' in source, option


def shell_commands():
    return [line for kind, body in FENCE.findall(README.read_text()) if kind == "sh"
            for line in body.splitlines() if line.strip()]


def test_shell_commands_work_in_a_fresh_clone():
    # There, only dev.sh has the package: a bare `python -m quorvex ...` fails
    # with "No module named quorvex".
    commands = shell_commands()
    assert commands and all(command.startswith("bash dev.sh ") for command in commands)


def test_demonstration_commands_name_a_demonstration_and_arguments_it_accepts():
    import quorvex.__main__ as launcher

    prefix = ["bash", "dev.sh", "python", "-m", "quorvex"]
    launches = [words[len(prefix):] for words in (shlex.split(command, comments=True) for command in shell_commands())
                if words[:len(prefix)] == prefix]
    assert len(launches) == len(launcher.DEMONSTRATIONS)
    for name, *args in launches:
        spec, failure = launcher.resolve(name)
        assert failure is None
        assert launcher.refusal(launcher.DEMONSTRATIONS[spec.name], args) is None
