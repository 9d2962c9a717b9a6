"""The equation layers' name for the run budget, `quorvex.library._run_budget`.

This name is bound to that same module object, not to a copy, so that a
limit set through either name (a test's memory bound, say) holds for every
user of both.
"""
import sys

from .. import _run_budget

sys.modules[__name__] = _run_budget
