"""Running `python -m quorvex` in a fresh process."""
import os
import subprocess
import sys


def python(*args, extra_path=None):
    env = dict(os.environ)
    paths = [p for p in sys.path if p]
    if extra_path:
        paths.insert(0, str(extra_path))
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return subprocess.run([sys.executable, "-P", *args], capture_output=True, text=True, env=env, timeout=120)


def launch(*args, extra_path=None):
    return python("-m", "quorvex", *args, extra_path=extra_path)


def run_unchecked(name, *args):
    """The demonstration run with arguments that the launcher may refuse: what the module itself does with them."""
    return python("-c", "import quorvex.__main__ as launcher;"
                        f" launcher.run_demonstration(launcher.resolve({name!r})[0], {list(args)!r})")
