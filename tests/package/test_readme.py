"""The README and docs/: examples run as they stand and print what they show; what they name exists."""
import contextlib
import importlib
import importlib.machinery
import importlib.util
import inspect
import io
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

from repo_paths import REPO

README = REPO / "README.md"
ROOT = REPO
DOCUMENTS = [README, *sorted((ROOT / "docs").glob("*.md"))]
FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.MULTILINE | re.DOTALL)


def examples():
    """(code, printed, name): each python block, with the text block right after it, if any."""
    found = []
    for path in DOCUMENTS:
        text = path.read_text()
        blocks = [(m.group(1), m.group(2), text.count("\n", 0, m.start()) + 1, m.start(), m.end())
                  for m in FENCE.finditer(text)]
        for i, (kind, body, line, _, end) in enumerate(blocks):
            if kind != "python":
                continue
            following = blocks[i + 1] if i + 1 < len(blocks) else None
            printed = following[1] if following and following[0] == "text" and \
                text[end:following[3]].strip() == "" else None
            name = f"{path.relative_to(ROOT)}:{line}"
            found.append(pytest.param(body, printed, name, id=name))
    return found


@pytest.mark.parametrize("code, printed, name", examples())
def test_example_runs(code, printed, name, tmp_path, monkeypatch):
    # Anything an example writes into the current directory lands in tmp_path.
    monkeypatch.chdir(tmp_path)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, name, "exec"), {"__name__": "__readme__"})
    if printed is not None:
        assert out.getvalue() == printed


def test_readme_is_a_few_screens():
    assert len(README.read_bytes()) <= 12 * 1024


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


def sections(level, path=README):
    """{title: text} of the sections of ``level`` ("##" or "###"), each up to the next of its level or above."""
    text = path.read_text()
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


def test_extension_module_count_is_the_one_the_build_makes():
    # Runtime libraries the build ships beside them (lib*.so) are no modules.
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    built = [path for package in ("quorvex", "quorvex_cu12")
             for folder in importlib.util.find_spec(package).submodule_search_locations
             for path in Path(folder).rglob("*") if path.name.endswith(suffixes) and not path.name.startswith("lib")]
    stated = re.search(r"compiled core: (\d+) extension modules", " ".join(README.read_text().split())).group(1)
    assert int(stated) == len(built) > 20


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
    text = (ROOT / "docs" / "modules.md").read_text()
    table = text[text.index("| module | what you call |"):].split("\n\n")[0]
    for row in table.splitlines()[2:]:
        modules, names = (re.findall(r"`([\w.]+)`", cell) for cell in row.split("|")[1:3])
        imported = []
        for module in modules:
            # ".generative": a sibling of the module before it.
            full = module if not module.startswith(".") else imported[-1].__name__.rsplit(".", 1)[0] + module
            imported.append(importlib.import_module(full))
        for name in names:
            assert any(hasattr(module, name) for module in imported), (name, modules)


def source_map():
    """The paths of the source map's first column."""
    table = sections("##", ROOT / "docs" / "development.md")["Source tree"]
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


@pytest.mark.parametrize("path", DOCUMENTS, ids=lambda path: path.name)
def test_relative_links_lead_to_files(path):
    for target in re.findall(r"\]\(([^)#:]+)\)", path.read_text()):
        assert (path.parent / target).exists(), target


# Made by a run, in the checkout or the current directory, not kept in the tree.
MADE_BY_RUNS = ("build/", ".quorvex-site/", "results/")


def test_files_and_paths_named_exist():
    # A path is written from the checkout's root, or as the tail of one (a
    # table of the source tree names `gate/morlith` under `src/quorvex/backend/`).
    files = tracked_files()
    paths = {str(Path(*Path(name).parts[:end])) for name in files for end in range(1, len(Path(name).parts) + 1)}
    paths |= {name.removesuffix(".py") for name in paths}
    named = {(document.name, token) for document in DOCUMENTS
             for token in re.findall(r"`([\w.-]+(?:/[\w.-]*)*)`", document.read_text())
             if ("/" in token or re.search(r"\.(py|md|txt|sh|toml|json|cpp|cmake)$", token)) and "NAME" not in token}
    missing = [(name, token) for name, token in named if not token.startswith(MADE_BY_RUNS)
               and not any(path == token.rstrip("/") or path.endswith("/" + token.rstrip("/")) for path in paths)]
    assert len(named) > 20 and not missing


def bench_commands():
    """Every `bash dev.sh bench NAME ...` quoted in the README and docs/, as words."""
    found = []
    for path in DOCUMENTS:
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
    return [line for path in DOCUMENTS for kind, body in FENCE.findall(path.read_text()) if kind == "sh"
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


@pytest.mark.parametrize("command", [
    ["bash", "dev.sh", "--help"], ["bash", "dev.sh", "demo", "--help"], ["bash", "dev.sh", "bench"],
    [sys.executable, "-P", "-m", "quorvex"], [sys.executable, "-P", "-m", "quorvex", "--help"],
    [sys.executable, "-P", "-m", "quorvex", "pelqa", "--help"],
], ids=lambda command: " ".join(command[2:] if command[0] == sys.executable else command[1:]))
def test_listings_the_docs_point_to_succeed(command):
    # A listing asked for is a success, printed on standard output, and
    # runs nothing (dev.sh's listings touch no environment).
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run(command, cwd=ROOT, capture_output=True, text=True, env=env, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith("usage: ")
