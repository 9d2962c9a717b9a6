"""What a new user meets before anything runs: a missing or unusable build, dev.sh and the sanitizer script."""
import ast
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import quorvex.backend.pelmor

from repo_paths import REPO

ROOT = REPO
PACKAGE = Path(quorvex.backend.pelmor.__file__).resolve().parents[2]  # the built quorvex


def run(args, pythonpath=None, **kwargs):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if pythonpath is not None:
        env["PYTHONPATH"] = str(pythonpath)
    return subprocess.run(args, capture_output=True, text=True, env=env, timeout=120, **kwargs)


def installed_package_without_core(tmp_path):
    # The pure-Python levels down to pelmor, as an installation would hold them, without strovane.
    for rel in ("__init__.py", "_openmp.py", "_compiled.py", "backend/__init__.py", "backend/pelmor/__init__.py"):
        (tmp_path / "quorvex" / rel).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(PACKAGE / rel, tmp_path / "quorvex" / rel)
    return tmp_path


SOURCE_TREE = ("the package found is the uncompiled source tree at {package}. Build it: in the checkout,"
               " `bash dev.sh python SCRIPT` runs a script with the built package; or, with quorvex"
               " installed (`pip install .`), run Python outside the checkout's src directory and"
               " without it on PYTHONPATH.")


@pytest.mark.parametrize("layout, args, what, reason", [
    ("source", ["-c", "import quorvex.backend.pelmor"], "core `strovane`", SOURCE_TREE),
    ("source", ["-c", "from quorvex.core import Circuit"], "module `quorvex.backend.gate.morlith`", SOURCE_TREE),
    ("source", ["-m", "quorvex", "pelqa"], "module `quorvex.library.linear_solver.pelqa`", SOURCE_TREE),
    ("installed", ["-c", "import quorvex.backend.pelmor"], "core `strovane`",
     "the installed package at {package} lacks it. Reinstall quorvex (`pip install .` in its checkout)."),
])
def test_missing_core_says_what_was_found_and_what_to_do(tmp_path, layout, args, what, reason):
    path = ROOT / "src" if layout == "source" else installed_package_without_core(tmp_path)
    done = run([sys.executable, "-P", *args], pythonpath=path)
    assert done.returncode == 1
    message = f"quorvex's compiled {what} cannot be imported: " + reason.format(package=path / "quorvex")
    assert done.stderr.endswith("ImportError: " + message + "\n")
    assert done.stderr.count("Traceback") == 1 and "partially initialized" not in done.stderr


def compiled_modules():
    """The modules that the build compiles with Cython, as CMakeLists.txt lists them."""
    listed = re.search(r"^set\(QUORVEX_CYTHON_MODULES\n(.*?)^\)", (ROOT / "CMakeLists.txt").read_text(),
                       re.MULTILINE | re.DOTALL).group(1)
    return [line.strip().replace("/", ".") for line in listed.splitlines() if line.strip()]


# Each imported on its own from the source tree, in one fresh interpreter:
# the error a module raises, or "imported".
IMPORT_EACH = """
import importlib, sys
for name in sys.argv[1:]:
    try:
        importlib.import_module(name)
    except ImportError as exc:
        print(type(exc).__name__, exc)
    else:
        print("imported")
"""


def test_every_compiled_module_imported_from_its_source_refuses_at_import():
    # Uncompiled, the modules would run beside layers that expect the build
    # (where Cython is installed) or fail at `import cython` without a word
    # of why; each must refuse before anything of it runs.
    modules = compiled_modules()
    assert len(modules) == 20
    done = run([sys.executable, "-P", "-c", IMPORT_EACH, *modules], pythonpath=ROOT / "src")
    assert done.returncode == 0, done.stderr
    reason = SOURCE_TREE.format(package=ROOT / "src" / "quorvex")
    assert done.stdout.splitlines() == [f"ImportError quorvex's compiled module `{name}` cannot be imported: {reason}"
                                        for name in modules]


def test_version_is_the_one_of_pyproject():
    import tomllib

    import quorvex

    assert quorvex.__version__ == tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]


def test_another_python_is_told_the_package_is_for_3_12():
    done = run([sys.executable, "-P", "-c", "import sys; sys.version_info = (3, 11, 7, 'final', 0);"
                " from quorvex.core import Circuit"], pythonpath=PACKAGE.parent)
    assert done.returncode == 1
    assert done.stderr.endswith(f"ImportError: quorvex is built for CPython 3.12, and this is Python 3.11.7"
                                f" ({sys.executable}): run it with a 3.12 interpreter.\n")


@pytest.fixture
def without_package():
    # What a Python without the package sees: skipped where quorvex is installed into it.
    probe = run([sys.executable, "-P", "-c", "import importlib.util, sys;"
                 " sys.exit(importlib.util.find_spec('quorvex') is not None)"], cwd=ROOT)
    if probe.returncode != 0:
        pytest.skip("quorvex is installed in this Python itself")


def test_demo_run_directly_says_how_to_run_it(without_package):
    done = run([sys.executable, "-P", "examples/demo.py"], cwd=ROOT)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == ("examples/demo.py: No module named 'quorvex'. Run it with `bash dev.sh demo` in the"
                           " checkout, which builds the package and its environment first, or install quorvex"
                           " into this Python (`pip install .`).\n")


def test_pytest_without_the_package_stops_with_one_sentence(without_package):
    done = run([sys.executable, "-P", "-m", "pytest", "-q", "-p", "no:cacheprovider", "tests/package/test_readme.py"],
               cwd=ROOT)
    assert done.returncode == pytest.ExitCode.USAGE_ERROR
    assert "Exit: quorvex is not installed in this Python: run the suite with `bash dev.sh test`" in done.stderr
    assert "Traceback" not in done.stdout + done.stderr


@pytest.fixture
def other_python_venv(tmp_path):
    """An environment whose Python is 3.11; it logs how it is called."""
    python = tmp_path / "venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text(f'#!/bin/sh\necho "$@" >> {tmp_path}/calls\n'
                      '[ "$1" = "-V" ] && echo "Python 3.11.7" && exit 0\nexit 1\n')
    python.chmod(0o755)
    return tmp_path


def dev_sh(venv, *args):
    return subprocess.run(["bash", str(ROOT / "dev.sh"), *args], capture_output=True, text=True,
                          env=dict(os.environ, QUORVEX_VENV=str(venv)), timeout=60)


@pytest.mark.parametrize("command", [["python", "-c", "pass"], ["test"], ["demo"]])
def test_dev_sh_stops_at_an_environment_of_another_python(other_python_venv, command):
    venv = other_python_venv / "venv"
    done = dev_sh(venv, *command)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (f"dev.sh: the environment {venv} has Python 3.11.7, not CPython 3.12: set"
                           " QUORVEX_VENV to a 3.12 environment, or to a new directory where dev.sh creates one\n")
    # Asked only what it is: nothing installed into it, nothing built.
    calls = (other_python_venv / "calls").read_text().splitlines()
    assert [call.split()[0] for call in calls] == ["-c", "-V"]


# Answers as CPython 3.12; like pip and venv, it reports on standard output.
STUB_PYTHON = """#!/bin/sh
case "$1 $2" in
    "-c "*) exit 0 ;;
    "-m venv") echo "venv: $3"; mkdir -p "$3/bin"; cp "$0" "$3/bin/python"; exit 0 ;;
    "-m pip") echo "pip: $*"; exit 0 ;;
    "-m ruff") echo "ruff: $*"; exit "${STUB_RUFF_STATUS:-0}" ;;
esac
[ "$*" = "-P -c import torch" ] && echo "ModuleNotFoundError: No module named 'torch'" >&2 && exit 1
echo "ran: $*"
"""


@pytest.fixture
def checkout_with_stub_python(tmp_path):
    """A copy of dev.sh and its requirements, and a stub python3.12 on PATH: nothing real is installed or built."""
    for name in ("dev.sh", "requirements-demo.txt", "requirements-dev.txt"):
        (tmp_path / "checkout").mkdir(exist_ok=True)
        shutil.copy(ROOT / name, tmp_path / "checkout" / name)
    stub = tmp_path / "bin" / "python3.12"
    stub.parent.mkdir()
    stub.write_text(STUB_PYTHON)
    stub.chmod(0o755)
    return tmp_path


def stub_dev_sh(tmp_path, venv, *command, **env):
    """dev.sh of the stub checkout, with the stub python3.12 first on PATH."""
    return subprocess.run(["bash", str(tmp_path / "checkout" / "dev.sh"), *command], capture_output=True, text=True,
                          env=dict(os.environ, QUORVEX_VENV=str(venv), PATH=f"{tmp_path / 'bin'}:{os.environ['PATH']}",
                                   **env), timeout=60)


LAYERS = {"demo": "NumPy, SciPy, matplotlib and the build tools, about 450 MB",
          "dev": "PyTorch (its CUDA build from PyPI), pytest, hypothesis and ruff, about 5.5 GB; this takes minutes"}


@pytest.mark.parametrize("full, layers", [("", ["demo"]), ("0", ["demo"]), ("1", ["demo", "dev"])])
def test_dev_sh_python_installs_pytorch_only_when_asked_and_says_what_first(checkout_with_stub_python, full,
                                                                              layers):
    # An environment of the user's own: what goes into it is said before pip starts.
    tmp_path = checkout_with_stub_python
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    shutil.copy(tmp_path / "bin" / "python3.12", venv / "bin" / "python")
    done = stub_dev_sh(tmp_path, venv, "python", "-c", "pass", QUORVEX_FULL=full)
    assert (done.returncode, done.stdout) == (0, "ran: -P -c pass\n")
    lines = [line for line in done.stderr.splitlines() if line.startswith(("dev.sh: installing", "pip: -m pip install -"))]
    assert lines == [line for layer in layers for line in (
        f"dev.sh: installing requirements-{layer}.txt into {venv}: {LAYERS[layer]}",
        f"pip: -m pip install --progress-bar on -r {tmp_path}/checkout/requirements-{layer}.txt")]


def test_dev_sh_python_says_how_to_get_pytorch_when_a_script_needs_it(checkout_with_stub_python):
    tmp_path = checkout_with_stub_python
    done = stub_dev_sh(tmp_path, tmp_path / "venv", "python", "-c", "import torch")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.endswith(
        "ModuleNotFoundError: No module named 'torch'\n"
        "dev.sh: this needs torch, which the light environment does not have: QUORVEX_FULL=1 bash dev.sh python ..."
        f" installs requirements-dev.txt first ({LAYERS['dev']})\n")


@pytest.mark.parametrize("venv_state", ["missing", "empty", "environment"])
@pytest.mark.parametrize("command, ran", [(["demo"], "-P {checkout}/examples/demo.py"),
                                          (["python", "-c", "pass"], "-P -c pass")])
def test_dev_sh_set_up_output_goes_to_standard_error(checkout_with_stub_python, venv_state, command, ran):
    # Standard output holds only what the command runs prints, even on the first run.
    tmp_path = checkout_with_stub_python
    venv = tmp_path / "venv"
    if venv_state != "missing":
        venv.mkdir()
    if venv_state == "environment":
        (venv / "bin").mkdir()
        shutil.copy(tmp_path / "bin" / "python3.12", venv / "bin" / "python")
    done = stub_dev_sh(tmp_path, venv, *command)
    assert (done.returncode, done.stdout) == (0, "ran: " + ran.format(checkout=tmp_path / "checkout") + "\n")
    assert f"pip: -m pip install --progress-bar on -r {tmp_path}/checkout/requirements-demo.txt\n" in done.stderr
    created = any(line.startswith("venv: ") for line in done.stderr.splitlines())
    assert created != (venv_state == "environment")


@pytest.mark.parametrize("status", ["0", "1"])
def test_dev_sh_test_checks_the_whole_tree_with_ruff_before_the_build_and_the_suite(checkout_with_stub_python,
                                                                                      status):
    # The tests asked for do not narrow the check; a finding stops the command before a build of minutes.
    tmp_path = checkout_with_stub_python
    done = stub_dev_sh(tmp_path, tmp_path / "venv", "test", "tests/store", "-q", STUB_RUFF_STATUS=status)
    ruff = "ruff: -m ruff check --quiet src tests bench examples\n"
    built = (tmp_path / "checkout" / ".quorvex-site").exists()
    if status == "0":
        assert (done.returncode, done.stdout, built) == (0, ruff + "ran: -P -m pytest tests/store -q\n", True)
    else:
        assert (done.returncode, done.stdout, built) == (1, ruff, False)
        assert done.stderr.endswith("dev.sh: ruff check found the problems listed above (rules in pyproject.toml);"
                                    " the tests run once it passes\n")


@pytest.mark.parametrize("holds", ["files", "a file"])
@pytest.mark.parametrize("command", [["demo"], ["test"], ["python", "-c", "pass"]])
def test_dev_sh_refuses_a_venv_path_that_holds_something_else(checkout_with_stub_python, holds, command):
    # An environment made there would sit among the user's own files.
    tmp_path = checkout_with_stub_python
    venv = tmp_path / "mine"
    if holds == "files":
        (venv / "notes").mkdir(parents=True)
        (venv / "data.txt").write_text("kept\n")
    else:
        venv.write_text("kept\n")
    before = sorted(tmp_path.rglob("*"))
    done = stub_dev_sh(tmp_path, venv, *command)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (f"dev.sh: QUORVEX_VENV names {venv}, which is not a virtual environment (it has no"
                           " bin/python) and is not an empty directory: set QUORVEX_VENV to a 3.12 environment, or"
                           " to a new or empty directory where dev.sh creates one\n")
    assert sorted(tmp_path.rglob("*")) == before


def demo_docstring():
    return ast.get_docstring(ast.parse((ROOT / "examples" / "demo.py").read_text()), clean=False)


USAGE = "usage: bash dev.sh COMMAND [ARG ...]\n"  # its first line
REFUSED = "dev.sh: the demonstration takes no argument, not {} (bash dev.sh demo --help says what it shows)\n"


@pytest.mark.parametrize("args, code, stream, text", [
    (["--help"], 0, "stdout", USAGE),
    (["-h"], 0, "stdout", USAGE),
    ([], 2, "stderr", USAGE),
    (["nonsense"], 2, "stderr", USAGE),
    (["demo", "--help"], 0, "stdout", None),
    (["demo", "-h"], 0, "stdout", None),
    (["demo", "--fast"], 2, "stderr", REFUSED.format("'--fast'")),
    (["demo", "--help", "x"], 2, "stderr", REFUSED.format("'--help x'")),
])
def test_dev_sh_help_and_refusals_touch_no_environment(other_python_venv, args, code, stream, text):
    # The environment answers as another Python and logs every call: a
    # command that reached it would be stopped there, and be seen to.
    done = dev_sh(other_python_venv / "venv", *args)
    other = "stderr" if stream == "stdout" else "stdout"
    assert (done.returncode, getattr(done, other)) == (code, "")
    shown = getattr(done, stream)
    if text is None:
        # What the demonstration shows and takes, from its own docstring.
        assert shown == "usage: bash dev.sh demo\n\n" + demo_docstring()
    elif text == USAGE:
        assert shown.startswith(USAGE)
    else:
        assert shown == text
    assert not (other_python_venv / "calls").exists()


def test_dev_sh_usage_names_every_command():
    done = subprocess.run(["bash", str(ROOT / "dev.sh"), "--help"], capture_output=True, text=True, timeout=60)
    listed = {line.split()[0] for line in done.stdout.splitlines()[1:] if line.startswith("  ")}
    cases = set(re.findall(r"^    (\w+)\)$", (ROOT / "dev.sh").read_text(), re.MULTILINE))
    assert listed == cases == {"demo", "test", "bench", "python"}


@pytest.mark.parametrize("args", [[], ["load"], ["load.py"], ["no_such_bench"]])
def test_dev_sh_offers_and_accepts_only_benchmarks(other_python_venv, args):
    # The environment would stop any run: a name that passed would show its message instead.
    done = dev_sh(other_python_venv / "venv", "bench", *args)
    # The listing asked for is a success, on standard output; a wrong name is a usage error.
    code, shown, other = (2, done.stderr, done.stdout) if args else (0, done.stdout, done.stderr)
    assert (done.returncode, other) == (code, "")
    listed = shown.rstrip("\n").rsplit(": ", 1)[1].rstrip(")").split()
    assert "load" not in listed and "kernels" in listed
    assert all((ROOT / "bench" / f"{name}.py").is_file() for name in listed)
    if args:
        assert done.stderr.startswith(f"dev.sh: no benchmark named '{args[0].removesuffix('.py')}'")


@pytest.mark.parametrize("venv", ["missing", "other"])
def test_sanitizer_script_without_a_test_environment_says_how_to_make_one(other_python_venv, venv):
    path = other_python_venv / ("no_such_venv" if venv == "missing" else "venv")
    done = subprocess.run(["bash", str(ROOT / "src/quorvex/native/store/tests/sanitize.sh")], capture_output=True,
                          text=True, env=dict(os.environ, QUORVEX_VENV=str(path)), timeout=60)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (f"sanitize.sh: no test environment at {path}: run `bash dev.sh test` first (with the"
                           " same QUORVEX_VENV), which creates it, or create it as dev.sh does: a CPython 3.12"
                           " venv with requirements-demo.txt and requirements-dev.txt installed\n")
