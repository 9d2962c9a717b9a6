"""The package's compiled modules, found as their sources: a refusal at import.

The build compiles twenty of the package's Python files with Cython and
installs only the extension modules; an installed quorvex holds none of those
files. Python finds one only where the checkout's ``src`` directory is on
``sys.path`` (Python started inside it, or ``PYTHONPATH=src``). Imported from
there, a module would run uncompiled beside plain-Python layers that expect
the built package (or stop at ``import cython`` where Cython is missing), so
each such module calls `refuse_source` first.
"""
import os

# quorvex's parent directory: the checkout's src, or site-packages.
_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def source_tree_reason(package):
    """Why nothing compiled is found in the source tree at ``package``, and what to do."""
    return (f"the package found is the uncompiled source tree at {package}. Build it: in the checkout,"
            " `bash dev.sh python SCRIPT` runs a script with the built package; or, with quorvex"
            " installed (`pip install .`), run Python outside the checkout's src directory and"
            " without it on PYTHONPATH")


def refuse_source(path):
    """Raises ImportError when the module at ``path`` (its ``__file__``) is its Python source, not its build."""
    if os.path.splitext(path)[1] != ".py":
        return
    path = os.path.abspath(path)
    name = ".".join(os.path.splitext(os.path.relpath(path, _ROOT))[0].split(os.sep))
    raise ImportError(f"quorvex's compiled module `{name}` cannot be imported: "
                      + source_tree_reason(os.path.join(_ROOT, "quorvex")) + ".", name=name, path=path)
