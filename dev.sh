#!/usr/bin/env bash
# Development entry point; `usage` below lists the commands. Each sets up what
# it needs first:
#   - a CPython 3.12 virtual environment kept outside the clone (default
#     ~/.cache/quorvex/venv-py312, or $QUORVEX_VENV: an environment, or a new
#     or empty directory where one is created). The demo and one's own
#     scripts need only the build tools, NumPy, SciPy and matplotlib
#     (requirements-demo.txt, the light layer); tests and benchmarks add
#     PyTorch, pytest, hypothesis and ruff (requirements-dev.txt, the full layer).
#     PyTorch from PyPI is its CUDA build, about 5.5 GB installed (of 6 GB
#     in all), which every new environment downloads again: the default one
#     is shared by all clones on the machine, each other QUORVEX_VENV has its
#     own;
#   - the package, built incrementally in build/ and installed into
#     .quorvex-site/ of this checkout, rebuilt only when a source file changed.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
venv="${QUORVEX_VENV:-$HOME/.cache/quorvex/venv-py312}"
site="$here/.quorvex-site"
build_stamp="$site/.quorvex-build-stamp"

say() { echo "dev.sh: $*" >&2; }

usage() {
    cat <<'USAGE'
usage: bash dev.sh COMMAND [ARG ...]
  demo               run the demonstration examples/demo.py (bash dev.sh demo --help: what it shows)
  test [PYTEST ARG]  run the test suite
  bench NAME [ARG]   run the benchmark bench/NAME.py (no NAME: list them)
  python [ARG]       Python with the built package (with QUORVEX_FULL=1: PyTorch installed first)
Each first sets up what it needs: a CPython 3.12 virtual environment, ~/.cache/quorvex/venv-py312
or $QUORVEX_VENV (an environment, or a new or empty directory where dev.sh creates one), and the
package, built into build/ and installed into .quorvex-site/ of the checkout.
USAGE
}

demo_usage() {
    # What the demonstration shows and takes is its docstring's to say.
    echo "usage: bash dev.sh demo"
    echo
    awk 'NR == 1 { sub(/^"""/, "") } /^"""$/ { exit } { print }' "$here/examples/demo.py"
}

is_python312() {
    "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null
}

find_python312() {
    local candidate prefix
    prefix="$(pyenv prefix 3.12.1 2>/dev/null || true)"
    for candidate in python3.12 ${prefix:+"$prefix/bin/python3.12"}; do
        if command -v "$candidate" >/dev/null 2>&1 && is_python312 "$candidate"; then
            command -v "$candidate"
            return 0
        fi
    done
    return 1
}

# What each layer adds, said before it is installed: into an environment of
# the user's own it is a surprise otherwise, and PyTorch's download is long.
layer_contents() {
    case "$1" in
        demo) echo "NumPy, SciPy, matplotlib and the build tools, about 450 MB" ;;
        dev) echo "PyTorch (its CUDA build from PyPI), pytest, hypothesis and ruff, about 5.5 GB; this takes minutes" ;;
    esac
}

has_layer() {
    [[ -x "$venv/bin/python" ]] && cmp -s "$here/requirements-$1.txt" "$venv/.quorvex-requirements-$1"
}

# ensure_venv LAYER: LAYER is "demo" or "dev"; each layer's requirements file
# is installed once and remembered by a copy of it inside the venv.
ensure_venv() {
    local layer="$1" python312
    local wanted="$here/requirements-$layer.txt" stamp="$venv/.quorvex-requirements-$layer"
    # Before anything is installed into it or built for it: the package is
    # built for the environment's Python, and only 3.12 can import it.
    if [[ -x "$venv/bin/python" ]] && ! is_python312 "$venv/bin/python"; then
        local found
        found="$("$venv/bin/python" -V 2>/dev/null)" || found="a Python that does not start"
        say "the environment $venv has ${found:-an unknown Python}, not CPython 3.12: set QUORVEX_VENV" \
            "to a 3.12 environment, or to a new directory where dev.sh creates one"
        exit 1
    fi
    if has_layer "$layer"; then
        return 0
    fi
    if [[ ! -x "$venv/bin/python" ]]; then
        # The environment is created inside the directory named: never among
        # files of the user's own.
        if [[ -e "$venv" && ! -d "$venv" ]] || [[ -d "$venv" && -n "$(ls -A "$venv")" ]]; then
            say "QUORVEX_VENV names $venv, which is not a virtual environment (it has no bin/python) and is not" \
                "an empty directory: set QUORVEX_VENV to a 3.12 environment, or to a new or empty directory where" \
                "dev.sh creates one"
            exit 1
        fi
        # An assignment keeps set -e's exit: a failure inside $(...) alone would not stop the script.
        python312="$(find_python312)" || {
            say "CPython 3.12 not found (tried python3.12 and pyenv's 3.12.1); install one and retry"
            exit 1
        }
        say "creating a virtual environment in $venv with $python312"
        "$python312" -m venv "$venv" >&2
        "$venv/bin/python" -m pip install --quiet --upgrade pip >&2
    fi
    # Standard output is the command's own (a demo's results, a script's):
    # the set-up's progress goes with dev.sh's other messages.
    say "installing requirements-$layer.txt into $venv: $(layer_contents "$layer")"
    "$venv/bin/python" -m pip install --progress-bar on -r "$wanted" >&2
    cp "$wanted" "$stamp"
}

sources_changed() {
    [[ -f "$build_stamp" ]] || return 0
    # Directories are listed too: adding or removing a file changes their time.
    [[ -n "$(find "$here/src" "$here/CMakeLists.txt" "$here/pyproject.toml" \
                -newer "$build_stamp" -not -name '__pycache__' -print -quit 2>/dev/null)" ]]
}

build() {
    if ! sources_changed; then
        return 0
    fi
    local started="$site.stamp-new" log="$here/build/dev.log"
    if [[ -f "$here/build/dev/build.ninja" ]]; then
        say "building the package into .quorvex-site (incremental: what changed)"
    else
        say "building the package into .quorvex-site; a first build takes about a minute"
    fi
    mkdir -p "$site" "$here/build"
    touch "$started"
    # pip's verbose output carries the build tool's own progress, one line a
    # step ("[12/80] Cythonizing ..."): those lines are shown, the whole goes
    # to the log, shown in full when the build fails.
    if ! "$venv/bin/python" -m pip install --verbose --no-build-isolation --no-deps \
            --upgrade --target "$site" "$here" \
            -Cbuild-dir="$here/build/dev" -Ccmake.build-type=Release 2>&1 |
         tee "$log" | sed -un 's/^ *\(\[[0-9]*\/[0-9]*\]\)/  \1/p' >&2; then
        cat "$log" >&2
        say "the build failed; its output is above and in build/dev.log"
        exit 1
    fi
    # Files edited during the build are newer than this stamp and rebuild next time.
    mv "$started" "$build_stamp"
}

# The whole tree is checked, whatever tests were asked for: an undefined
# name in a module the chosen tests skip still fails here, in a second.
lint() {
    if ! (cd "$here" && "$venv/bin/python" -m ruff check --quiet src tests bench examples); then
        say "ruff check found the problems listed above (rules in pyproject.toml); the tests run once it passes"
        exit 1
    fi
}

benchmarks() {
    # A benchmark is a script of bench/ that runs as a program; the others
    # there are helpers the benchmarks import.
    (cd "$here/bench" && grep -lE "^if __name__ == ['\"]__main__['\"]:" -- *.py | sed 's/\.py$//')
}

run_python() {
    # -P keeps the checkout's source tree off sys.path: the compiled package
    # in .quorvex-site is what gets imported.
    PYTHONPATH="$site" "$venv/bin/python" -P "$@"
}

# Runs Python as run_python does; a script that stops at a module of the
# full layer is told how to get it. Standard error is passed on as it comes.
run_python_saying_what_is_missing() {
    local errors status=0 missing
    errors="$(mktemp)"
    { run_python "$@" 2>&1 1>&3 3>&- | tee "$errors" >&2; } 3>&1 || status=$?
    missing="$(sed -n "s/^ModuleNotFoundError: No module named '\(torch\|pytest\|hypothesis\)[.'].*/\1/p" \
                   "$errors" | tail -n 1)"
    rm -f "$errors"
    if [[ -n "$missing" ]]; then
        say "this needs $missing, which the light environment does not have: QUORVEX_FULL=1 bash dev.sh python ..." \
            "installs requirements-dev.txt first ($(layer_contents dev))"
    fi
    return "$status"
}

command="${1:-}"
[[ $# -gt 0 ]] && shift
case "$command" in
    -h|--help)
        usage ;;
    demo)
        if [[ $# -eq 1 && ( "$1" == -h || "$1" == --help ) ]]; then
            demo_usage; exit 0
        fi
        # It reads no argument: one given would be ignored after a run of a minute or more.
        [[ $# -eq 0 ]] || { say "the demonstration takes no argument, not '$*' (bash dev.sh demo --help says what it shows)"; exit 2; }
        ensure_venv demo; build
        run_python "$here/examples/demo.py" ;;
    test)
        ensure_venv demo; ensure_venv dev; lint; build
        cd "$here"; run_python -m pytest "$@" ;;
    bench)
        known="$(benchmarks)"; listed="${known//$'\n'/ }"
        # The listing is what was asked for.
        [[ $# -gt 0 ]] || { echo "usage: bash dev.sh bench NAME [args...]   (NAME: $listed)"; exit 0; }
        name="${1%.py}"; shift
        grep -qxF -- "$name" <<< "$known" || { say "no benchmark named '$name'; the benchmarks are: $listed"; exit 2; }
        ensure_venv demo; ensure_venv dev; build
        cd "$here"; run_python "bench/$name.py" "$@" ;;
    python)
        # One's own script gets the light layer, unless the full one is there
        # already or asked for: most scripts never import PyTorch, whose
        # download is 5 GB.
        ensure_venv demo
        [[ "${QUORVEX_FULL:-}" != 1 ]] || ensure_venv dev
        build
        if has_layer dev; then
            run_python "$@"
        else
            run_python_saying_what_is_missing "$@"
        fi ;;
    *)
        usage >&2; exit 2 ;;
esac
