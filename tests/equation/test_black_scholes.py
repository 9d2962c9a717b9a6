"""The Black–Scholes example: run, the classical path and the Trotter path."""
import inspect
import json
import math
import os
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest
import scipy.linalg as sl
from scipy.stats import norm

from quorvex.core import Circuit
from quorvex.library.equation import schrodingerization
from quorvex.library.equation.differential_operator.ostrival import first_order_derivative, second_order_derivative
from quorvex.library.equation.examples.equation_blackScholes import algorithm
from quorvex.library.equation.examples.equation_blackScholes.algorithm import BlackScholesEquationAlgorithm

from executed_unitary import executed_unitary

RULE = "=" * 50
KEYS = ["status", "message", "grid", "x", "u", "circuit", "qasm_files", "plot"]
SETUP = os.path.join(os.path.dirname(algorithm.__file__), "setup.json")


def params(nx=3, na=5, solver="classical", dt=0.05, **parameters):
    with open(SETUP, encoding="utf-8") as handle:
        p = json.load(handle)
    p.update(nx=nx, na=na, solver={"type": solver, "dt": dt})
    p["parameters"].update(parameters)
    return p


def model(nx, r=0.05, sigma=0.2, K=100.0, central=False, L1=math.log(1e-4), L2=None):
    """The operator, grid and initial vector assembled independently.

    u = V - S: beyond the right end -K e^(-rt), at the left one -S, each
    entering its end's row with the weight the difference there gives that
    outside point, from a source entry of the second half: the right one
    decaying at the rate r, the left one constant.
    """
    L2 = math.log(10 * K) if L2 is None else L2
    Nx = 2 ** nx
    dx = (L2 - L1) / (Nx + 1)
    x = L1 + dx * np.arange(1, Nx + 1)
    first = first_order_derivative(Nx, dx, scheme="central" if central else "forward")[0].toarray()
    second = second_order_derivative(Nx, dx)[0].toarray()
    drift = r - sigma ** 2 / 2
    # The central difference where it is monotone, else the upwind one: the
    # central difference plus |drift| dx / 2 of second difference.
    diffusion = sigma ** 2 / 2 + (abs(drift) * dx / 2 if central and abs(drift) * dx > sigma ** 2 else 0)
    A = np.zeros((2 * Nx, 2 * Nx))
    A[:Nx, :Nx] = drift * first + diffusion * second
    A[Nx - 1, 2 * Nx - 1] = -1
    A[0, Nx] = -1
    A -= r * np.eye(2 * Nx)
    A[Nx, Nx] = 0
    # The weights of the points beyond each end: the forward difference
    # reaches only the right one, the central one both by half.
    right = diffusion / dx ** 2 + (drift / (2 * dx) if central else drift / dx)
    left = diffusion / dx ** 2 - (drift / (2 * dx) if central else 0)
    sources = np.full(Nx, K * right)
    sources[0] = left * math.exp(L1)
    u0 = np.concatenate([-np.minimum(np.exp(x), K), sources])
    return A, u0, x, dx


def call_price(S, K=100.0, r=0.05, sigma=0.2, T=1.0):
    d1 = (np.log(S / K) + (r + sigma ** 2 / 2) * T) / (sigma * math.sqrt(T))
    return S * norm.cdf(d1) - K * math.exp(-r * T) * norm.cdf(d1 - sigma * math.sqrt(T))


@pytest.fixture
def run(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)

    def go(p=None, **kwargs):
        return BlackScholesEquationAlgorithm().run(p, algo_dir=kwargs.pop("algo_dir", str(tmp_path / "out")),
                                                   **kwargs)
    return go


@pytest.mark.parametrize("nx", [3, 4, 5])
def test_classical_path_matches_an_independent_assembly(run, nx, capsys):
    result = run(params(nx=nx))
    A, u0, x, dx = model(nx)
    exact = (sl.expm(A) @ u0)[: 2 ** nx] + np.exp(x)
    end = {3: 8, 4: 15, 5: 29}[nx]
    assert list(result) == KEYS and result["status"] == "ok"
    assert result["message"] == "Black-Scholes equation solved"
    assert result["grid"] == {"n_points": 2 ** nx, "dx": pytest.approx(dx, rel=1e-15)}
    assert len(result["u"]) == end
    np.testing.assert_allclose(result["x"], np.exp(x[:end]), rtol=1e-14)
    np.testing.assert_allclose(result["u"], exact[:end], rtol=1e-8, atol=1e-8 * np.abs(exact).max())
    assert result["plot"]["format"] == "svg" and os.path.isfile(result["plot"]["filename"])
    assert all(os.path.isfile(f) for f in result["circuit"] + result["qasm_files"])


def test_classical_path_hands_the_operator_to_the_solver(run, monkeypatch):
    seen = {}
    real = schrodingerization.schro_classical

    def spy(A, u0, **kwargs):
        seen.update(A=A, u0=u0, kwargs=kwargs)
        return real(A, u0, **kwargs)

    monkeypatch.setattr(schrodingerization, "schro_classical", spy)
    run(params(nx=3))
    A, u0, _, dx = model(3)
    assert dx == pytest.approx(1.7908995167731463, rel=1e-15)
    # K (σ²/(2 dx²) + (r - σ²/2)/dx): the forward difference's weight of the
    # point beyond the right end (its central weight gave 1.4611); at the left
    # end 1e-4 σ²/(2 dx²).
    assert seen["u0"][-1] == pytest.approx(100 * (0.02 / dx ** 2 + 0.03 / dx), rel=1e-14)
    assert seen["u0"][-1] == pytest.approx(2.29870922439992, rel=1e-14)
    assert seen["u0"][8] == pytest.approx(1e-4 * 0.02 / dx ** 2, rel=1e-14)
    np.testing.assert_allclose(seen["A"].toarray(), A, rtol=1e-14, atol=1e-14)
    np.testing.assert_allclose(seen["u0"], u0, rtol=1e-14)
    assert seen["kwargs"] == {"T": 1.0, "na": 5, "R": 2.0, "order": 2, "point": 1.0}


@pytest.mark.parametrize("nx, error", [(8, 0.1255), (9, 0.0666)])
def test_classical_path_against_the_closed_form_price(run, nx, error):
    result = run(params(nx=nx))
    S, u = np.array(result["x"]), np.array(result["u"])
    window = (S > 50) & (S < 200)
    assert np.abs(u[window] - call_price(S[window])).max() == pytest.approx(error, abs=5e-4)


def logged(capsys):
    return capsys.readouterr().out.splitlines()


# dt = 0.3 takes 3 steps of T = 1, which the path says.
@pytest.mark.filterwarnings("ignore:'T' = 1.0 is not a whole number of steps")
def test_log_lines_of_both_paths(run, capsys):
    run(params(nx=3))
    out = logged(capsys)
    assert out[:9] == [RULE, "Stage 1/5: Parsing Black-Scholes equation parameters...",
                       "- Risk-free rate r = 0.05", "- Volatility σ = 0.2", "- Strike price K = 100.0",
                       "- Final time T = 1.0", "- Spatial qubits nx = 3", "- Ancilla qubits na = 5",
                       "Stage 1/5: Parameter parsing complete"]
    assert out[-4:] == ["Stage 5/5: Quantum circuit diagrams complete", RULE,
                        "All stages complete, computation successful！", RULE]
    run(params(nx=4, na=7, solver="trotter", dt=0.3))
    out = logged(capsys)
    assert out[5:8] == ["- Final time T = 1.0", "- Time step dt = 0.3", "- Spatial qubits nx = 4"]
    i = out.index("Stage 3/5: Starting quantum circuit execution...")
    assert out[i + 1] == "- Total time steps: 3"


# Coarse on purpose, its splitting unchecked: the run says it is off its operator.
@pytest.mark.filterwarnings("ignore:The Trotter run's option values end")
def test_trotter_steps_and_their_circuits(run, monkeypatch):
    calls = []

    class Recorder(Circuit):
        def append(self, sub, *args, **kwargs):
            calls.append(("append", self.get_num_qubits(), args, kwargs))
            return super().append(sub, *args, **kwargs)

        def mcrx(self, *args, **kwargs):
            calls.append(("mcrx", args, kwargs))
            return super().mcrx(*args, **kwargs)

        def mcry(self, *args, **kwargs):
            calls.append(("mcry", args, kwargs))
            return super().mcry(*args, **kwargs)

        def unitary(self, *args, **kwargs):
            calls.append(("unitary", args, kwargs))
            return super().unitary(*args, **kwargs)

        def gp(self, *args):
            calls.append(("gp", args))
            return super().gp(*args)

    monkeypatch.setattr(algorithm, "Circuit", Recorder)
    # The circuits, not the accuracy of so coarse a grid, are what is checked.
    monkeypatch.setattr(schrodingerization, "TROTTER_SPLIT_LEVEL", math.inf)
    p = params(nx=3, na=8, solver="trotter", dt=0.1)
    p["R"] = 4.0
    result = run(p)
    assert result["grid"] == {"n_points": 8, "dx": pytest.approx(1.7908995167731463), "dt": 0.1, "nt": 10}
    assert len(result["circuit"]) == len(result["qasm_files"]) == 3
    own = [c for c in calls if c[0] != "append" or c[1] == 4]
    assert [c[0] for c in own] == ["append", "mcrx", "mcrx", "gp", "unitary", "append", "mcry", "mcry"]
    for index, rotation_angle in [(0, 0.025), (5, 0.1)]:
        _, width, args, kwargs = own[index]
        assert width == 4 and args == ()
        assert kwargs["target"] == range(3) and kwargs["control"] == 3 and kwargs["control_state"] == "0"
    # The last grid point (controls 1) with the right source, the first
    # (controls 0) with the left one; the left source keeps its value: the
    # phase undoes -r there.
    assert own[1][1:] == ((pytest.approx(0.025), range(3), 3), {})
    assert own[2][1:] == ((pytest.approx(0.025), range(3), 3), {"control_state": [0, 0, 0]})
    assert own[3][1] == (pytest.approx(-0.025 * 0.05),)
    matrix = own[4][1][0]
    assert np.angle(matrix[0][0]) == pytest.approx(0.025 * 0.05)
    assert own[4][2] == {"target": [], "control": [0, 1, 2, 3], "control_state": [0, 0, 0, 1]}
    assert own[6][1:] == ((0.1, range(3), 3), {})
    assert own[7][1:] == ((0.1, range(3), 3), {"control_state": [0, 0, 0]})


# nx = 2 prices nothing: both checks after the run say so.
@pytest.mark.filterwarnings("ignore:The Trotter run's option values end")
@pytest.mark.filterwarnings("ignore:The option values are off")
def test_trotter_circuits_are_the_split_exponentials(run, monkeypatch):
    built = {}
    real = schrodingerization.schro_trotter

    def spy(**kwargs):
        built.update(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(schrodingerization, "schro_trotter", spy)
    monkeypatch.setattr(schrodingerization, "TROTTER_SPLIT_LEVEL", math.inf)
    p = params(nx=2, na=7, solver="trotter", dt=0.05)
    run(p)
    A, u0, _, _ = model(2, central=True)
    Hs, Aa = (A + A.T) / 2, (A - A.T) / 2
    R = p["R"]
    np.testing.assert_allclose(executed_unitary(built["H1"]), sl.expm(1j * 0.05 / R * Hs), atol=2e-4)
    np.testing.assert_allclose(executed_unitary(built["H2"]), sl.expm(0.05 * Aa), atol=2e-4)
    np.testing.assert_allclose(built["u0"], u0, rtol=1e-14)
    assert built["Nt"] == 20 and built["backend"] == "torch" and built["dtype"] is np.complex128


def test_trotter_path_converges_at_first_order(run):
    A, u0, x, _ = model(4, central=True)
    exact = (sl.expm(A) @ u0)[:16] + np.exp(x)
    errors = []
    for dt in (0.2, 0.1):
        result = run(params(nx=4, na=7, solver="trotter", dt=dt))
        errors.append(np.abs(np.array(result["u"]) - exact[: len(result["u"])]).max())
    # Values reach about 100; the error halves with the step.
    assert errors[1] < 0.6 * errors[0] and errors[1] < 0.05


def test_run_reads_setup_json_only_without_params(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    loaded = []
    real_load = json.load

    def spy(handle, *args, **kwargs):
        loaded.append(handle.name)
        return real_load(handle, *args, **kwargs)

    monkeypatch.setattr(json, "load", spy)
    result = BlackScholesEquationAlgorithm().run({**params(nx=3)})
    assert loaded == [SETUP]  # only the helper above read it
    directory = tmp_path / "results" / "equation" / "equation_blackScholes"
    assert directory.is_dir() and os.path.dirname(result["plot"]["filename"]) == str(directory)
    loaded.clear()
    result = BlackScholesEquationAlgorithm().run()
    assert loaded == [SETUP]
    assert result["grid"]["n_points"] == 256


@pytest.mark.parametrize("kwargs, message", [
    ({"backend": None}, "Argument 'backend' has incorrect type (expected str, got NoneType)"),
    ({"device": 1}, "Argument 'device' has incorrect type (expected str, got int)"),
    ({"algo_dir": b"x"}, "Argument 'algo_dir' has incorrect type (expected str, got bytes)"),
])
def test_typed_parameters_are_checked_before_anything(tmp_path, monkeypatch, kwargs, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as info:
        BlackScholesEquationAlgorithm().run(params(), **kwargs)
    assert str(info.value) == message
    assert os.listdir(tmp_path) == []
    with pytest.raises(TypeError, match="'backend'"):
        BlackScholesEquationAlgorithm()._solve_trotter(None, backend=None)


def test_unsupported_method_and_parse_failures(run, tmp_path, capsys):
    with pytest.raises(ValueError) as info:
        run(params(solver="Classical"))
    assert str(info.value) == "method Classical is not supported!"
    assert logged(capsys) == [RULE, "Stage 1/5: Parsing Black-Scholes equation parameters..."]

    bad = params()
    bad["nx"] = -1
    with pytest.raises(ValueError) as info:
        run(bad)
    out = logged(capsys)
    assert out[-1] == f"Parameter parsing failed: {info.value}"
    log = (tmp_path / "out" / "algorithm.log").read_text(encoding="utf-8")
    assert f"Parameter parsing failed: {info.value}" in log


def test_parse_failure_reraises_the_same_object(run, monkeypatch):
    failure = RuntimeError("boom")

    def fail(params):
        raise failure

    monkeypatch.setattr(algorithm, "parse_equation", fail)
    with pytest.raises(RuntimeError) as info:
        run(params())
    assert info.value is failure


def test_solver_result_must_be_a_dict(run, monkeypatch):
    monkeypatch.setattr(BlackScholesEquationAlgorithm, "_solve_classical", lambda self, eq: [1])
    with pytest.raises(TypeError, match="Expected dict, got list"):
        run(params())


@pytest.mark.parametrize("solver", ["classical", "trotter"])
def test_a_grid_starting_above_twice_the_strike_keeps_no_point(run, solver):
    result = run(params(nx=2, na=7, solver=solver, dt=0.5, L1=math.log(300.0)))
    assert result["x"] == [] and result["u"] == []


@pytest.mark.parametrize("L1, L2", [(math.log(1000.0), math.log(1e-4)), (1.0, 1.0)])
@pytest.mark.parametrize("solver", ["classical", "trotter"])
def test_interval_ends_must_be_ordered(run, L1, L2, solver):
    with pytest.raises(ValueError) as info:
        run(params(nx=2, na=3, solver=solver, dt=0.5, L1=L1, L2=L2))
    assert str(info.value) == f"L2 must be greater than L1, got L1 = {L1} and L2 = {L2}"


@pytest.mark.parametrize("L1, L2", [(-1e308, 1e308), (0.0, 1e-300)])
@pytest.mark.parametrize("solver", ["classical", "trotter"])
def test_interval_ends_must_give_a_usable_spacing(run, L1, L2, solver):
    # dx overflows, or dx**2 underflows: the operators divide by both.
    with pytest.raises(ValueError) as info:
        run(params(nx=2, na=3, solver=solver, dt=0.5, L1=L1, L2=L2))
    dx = (L2 - L1) / 5
    assert str(info.value) == (f"L1 = {L1} and L2 = {L2} give no usable grid on 4 points: dx = {dx}, and dx, "
                               "dx**2 and 1/dx**2 must be finite and nonzero")


@pytest.mark.parametrize("setup, message", [
    (params(nx=20), r"^the dense finite-difference matrices of nx = 20 \(1048576 x 1048576\) would need "
                    r"about 3\.28e\+04 GiB of memory; this process may use about [\d.]+ GiB \(.+\)\.$"),
    (params(nx=2, na=50, solver="trotter", dt=0.5), r"^the state vector of nx \+ 1 \+ na = 53 qubits would "
                                                     r"need about 1\.34e\+08 GiB of memory"),
])
def test_sizes_beyond_memory_are_refused_before_allocation(run, capsys, setup, message):
    with pytest.raises(MemoryError, match=message):
        run(setup)
    assert "Stage 1/5: Parameter parsing complete" not in capsys.readouterr().out


@pytest.mark.parametrize("solver, changes, bad", [
    ("classical", {"r": -1000.0}, 8),
    ("trotter", {"L2": 800.0}, 1),
])
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_a_result_that_is_not_finite_is_an_error(run, tmp_path, capsys, solver, changes, bad):
    with pytest.raises(RuntimeError, match=rf"^The Black-Scholes solution \(r = .*\) is not finite at {bad} "
                                           r"of 8 grid points; no result is reported\.$") as info:
        run(params(nx=3, na=7, solver=solver, dt=0.5, **changes))
    out = capsys.readouterr().out
    assert str(info.value) + "\n" in out and "successful" not in out
    assert not list((tmp_path / "out").glob("*.svg"))


def test_an_overflowing_classical_solution_is_refused_without_warnings(run, capsys):
    # The refusal says it; NumPy's overflow warnings on the way would only precede it.
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeError, match=r"is not finite at 8 of 8 grid points"):
            run(params(nx=3, na=3, solver="classical", dt=0.5, r=-1000.0))


def test_module_surface():
    # What the module offers: the algorithm, an example's base class, and the
    # parser and circuit it works with; no name of the compiled-only check.
    from quorvex.core import Circuit as public_circuit
    from quorvex.library.equation.equation_parser import parse_equation
    from quorvex.library.equation.examples.base import BaseAlgorithm

    classes = [value for value in vars(algorithm).values()
               if inspect.isclass(value) and value.__module__ == algorithm.__name__]
    assert classes == [BlackScholesEquationAlgorithm] and issubclass(BlackScholesEquationAlgorithm, BaseAlgorithm)
    assert algorithm.parse_equation is parse_equation and algorithm.Circuit is public_circuit
    assert "refuse_source" not in vars(algorithm)
    doc = algorithm.__doc__
    assert doc.startswith("\nBlack-Scholes Equation Algorithm Module\n\nSolve the one-dimensional")
    assert "∂u/∂t + (1/2)σ²S²∂²u/∂S² + rS∂u/∂S - ru = 0" in doc
    sig = inspect.signature(BlackScholesEquationAlgorithm.run)
    assert str(sig) == ("(self, params=None, algo_dir: 'str' = None, backend: 'str' = 'torch',"
                        " device: 'str' = 'cpu', dtype=<class 'numpy.complex128'>) -> 'Dict[str, Any]'")
    assert BlackScholesEquationAlgorithm.__doc__.startswith("Black-Scholes Equation Algorithm")
    assert BlackScholesEquationAlgorithm._solve_trotter.__doc__ is None


def test_launcher_runs_the_shipped_example(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    module = "quorvex.library.equation.examples.equation_blackScholes.algorithm"
    quiet = subprocess.run([sys.executable, "-P", "-c", f"import {module}"], cwd=tmp_path,
                           capture_output=True, text=True, env=env, timeout=120)
    assert quiet.returncode == 0 and quiet.stdout == ""
    done = subprocess.run([sys.executable, "-P", "-m", "quorvex", module], cwd=tmp_path,
                          capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    out_dir = tmp_path / "results" / "equation" / "equation_blackScholes"
    done_line, figures, lowest, files = done.stdout.splitlines()[-4:]
    assert done_line == "Execution completed: ok (Black-Scholes equation solved)"
    # Plain ASCII: what the values are, and how far from the exact price.
    assert done.stdout.splitlines()[-6] == "All stages complete, computation successful！"
    assert (figures + lowest).isascii()
    assert figures == ("European call values V at T = 1.0 on 231 of 256 grid points, S = 0.0001065 ... 195.8: "
                       "V = 0 ... 100.7, each within 0.13 of the closed-form Black-Scholes price")
    assert lowest == ("(the lowest value computed, -0.04349 at S = 49.27, is 0 within that: a call is never worth "
                      "less)")
    written = sorted(path.name for path in out_dir.iterdir() if path.suffix in (".svg", ".qasm"))
    assert files.startswith(f"Files in {out_dir}: ") and sorted(files.split(": ", 1)[1].split(", ")) == written
    assert len(written) == 3 and (out_dir / "algorithm.log").is_file()


@pytest.mark.parametrize("solver, changes, message", [
    ("classical", {"σ": 1e200}, r"^'σ' = 1e\+200 is too large: σ\*\*2 = inf is not finite$"),
    ("trotter", {"σ": 1e200}, r"^'σ' = 1e\+200 is too large"),
    ("classical", {"r": 1e200}, r"^'T', 'r' and 'σ' \(T = 1\.0, r = 1e\+200, σ = 0\.2\) make T A too large"),
    ("classical", {"T": 1e300}, r"^'T', 'r' and 'σ' \(T = 1e\+300, r = 0\.05, σ = 0\.2\) make T A too large"),
    ("classical", {"r": 1e307, "L1": 0.0, "L2": 1e-3}, r"^'r', 'σ', 'L1' and 'L2' .* give \(r - σ\*\*2/2\)/dx = inf"),
    ("classical", {"K": 1e308}, r"^L2 must be greater than L1, got L1 = -9\.21\d* and L2 = inf \(L2 = ln\(10 K\) "
                                r"was derived from K = 1e\+308, not given\)$"),
    ("trotter", {"K": 1e-308}, r"^L2 must be greater than L1, .* \(L2 = ln\(10 K\) was derived from K = 1e-308, "
                               r"not given\)$"),
])
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_set_ups_whose_coefficients_overflow_name_their_keys(run, solver, changes, message):
    setup = params(nx=3, na=3, solver=solver, dt=0.5)
    if "T" in changes:
        setup["T"] = changes.pop("T")
    setup["parameters"].update(changes)
    with pytest.raises(ValueError, match=message):
        run(setup)


@pytest.mark.parametrize("nx, changes, T, message", [
    (8, {"σ": 1e10}, 1.0, r"^Evolving to 'T' = 1\.0 with 'r' = 0\.05 and 'σ' = 10000000000\.0 \([\d.e+]+ products "
                          r"of expm_multiply with the 512 x 512 operator\) would take about [\d.e+]+ years; runs "
                          r"estimated to take more than 10 min are refused\. A smaller 'T', 'σ' or 'nx' needs fewer\.$"),
    (8, {}, 1e8, r"^Evolving to 'T' = 100000000\.0 with 'r' = 0\.05 and 'σ' = 0\.2 \(8\.\d+e\+09 products "
                 r"of expm_multiply with the 512 x 512 operator\) would take about [\d.]+ (h|days);"),
])
def test_classical_evolution_that_cannot_finish_is_refused_before_it_starts(run, monkeypatch, nx, changes, T,
                                                                            message):
    evolve = schrodingerization.expm_multiply

    def only_timed_steps(B, u):
        # The estimate times a step or three of B scaled to a norm of 9.9.
        if abs(B).sum(axis=0).max() > 3 * 9.9 + 1e-6:
            pytest.fail("evolution started")
        return evolve(B, u)

    monkeypatch.setattr(schrodingerization, "expm_multiply", only_timed_steps)
    setup = params(nx=nx, **changes)
    setup["T"] = T
    with pytest.raises(ValueError, match=message):
        run(setup)


def test_classical_path_accepts_the_end_time_zero(run):
    # dt is not used here: T = 0 gives the initial values, the payoff max(S - K, 0).
    setup = params(nx=3)
    setup["T"] = 0.0
    result = run(setup)
    S = np.array(result["x"])
    np.testing.assert_allclose(result["u"], np.maximum(S - 100.0, 0.0), atol=1e-9)


@pytest.mark.parametrize("nx, na, R, dt, memory, error, message", [
    # 10**6 steps of 3,195 gates: 3.2e9 gates, about 2,400 GiB and 19 hours.
    (3, 7, 2.0, 1e-6, 2 ** 34, MemoryError, r"^'dt' = 1e-06 with 'T' = 1\.0 \(1000000 Trotter steps of 3195 gates on "
                                            r"nx \+ 1 \+ na = 11 qubits\) would need about 2\.39e\+03 GiB of memory; "
                                            r"this process may use about 16 GiB \(the memory available on this "
                                            r"machine\)\. A larger 'dt', or a smaller 'nx' or 'na', needs fewer\.$"),
    (3, 7, 2.0, 1e-6, 2 ** 50, ValueError, r"^'dt' = 1e-06 with 'T' = 1\.0 \(1000000 Trotter steps of 3195 gates on "
                                           r"nx \+ 1 \+ na = 11 qubits\) would take about 19\.\d h;"),
    # 1,000 steps of 14,075 gates: about 11.5 GiB.
    (8, 8, 4.4, 1e-3, 2 ** 32, MemoryError, r"^'dt' = 0\.001 with 'T' = 1\.0 \(1000 Trotter steps of 14075 gates "
                                            r"on nx \+ 1 \+ na = 17 qubits\) would need about 11\.\d GiB of memory"),
])
def test_trotter_steps_that_cannot_fit_or_finish_are_refused_before_the_circuit(run, monkeypatch, memory_limit, nx, na,
                                                                               R, dt, memory, error, message):
    memory_limit(memory)
    monkeypatch.setattr(schrodingerization, "schro_trotter", lambda **kw: pytest.fail("circuit built"))
    setup = params(nx=nx, na=na, solver="trotter", dt=dt)
    setup["R"] = R
    with pytest.raises(error, match=message):
        run(setup)


@pytest.mark.parametrize("changes, na, R, point, T, rate", [
    # r < 0 grows the solution as e^{-r t}; the read-out at p = pi/2 cannot recover it.
    ({"r": -5.0}, 3, 2.0, 1.0, 1.0, "5.13"),
    ({"r": -1000.0}, 3, 2.0, 1.0, 1.0, "1000"),
    ({"r": -1.0}, 7, 4.0, 1.0, 1.0, "1.31"),
    # Even at r > 0 the couplings to the boundary sources grow by 0.46 per unit of time.
    ({}, 7, 2.0, 1.0, 3.0, "0.46"),
])
def test_trotter_read_out_below_the_growth_of_the_set_up_is_refused(run, monkeypatch, changes, na, R, point, T, rate):
    monkeypatch.setattr(schrodingerization, "schro_trotter", lambda **kw: pytest.fail("circuit built"))
    setup = params(nx=3, na=na, solver="trotter", dt=0.5, **changes)
    setup.update(R=R, point=point, T=T)
    with pytest.raises(ValueError, match=rf"^'point' = {point} reads the solution out at p = [\d.]+, but 'r' = "
                                         rf"[-\d.]+ and 'σ' = 0\.2 make it grow at the rate {rate}\d* \(.*\), .* "
                                         rf"p >= rate \* 'T' = [\d.]+: the result would be wrong\."):
        run(setup)


# r = -1 at nx = 6: 1.65% off its operator and far off the price, and said.
@pytest.mark.filterwarnings("ignore:The Trotter run's option values end")
@pytest.mark.filterwarnings("ignore:The option values are off")
def test_trotter_read_out_above_the_growth_matches_the_solution(run):
    # r = -1: growth rate 1.31 at nx = 3, 1.1 at nx = 6; read out at p = 2.06 (point 2.0, R = 3).
    setup = params(nx=6, na=7, solver="trotter", dt=0.025, r=-1.0)
    setup.update(R=3.0, point=2.0)
    result = run(setup)
    A, u0, x, _ = model(6, r=-1.0, central=True)
    exact = (sl.expm(A) @ u0)[:64] + np.exp(x)
    np.testing.assert_allclose(result["u"], exact[: len(result["u"])], rtol=0, atol=0.03 * np.abs(exact).max())


@pytest.mark.parametrize("solver, nx, order, message", [
    ("trotter", 0, 2, r"^'nx' must be at least 1 for the trotter solver, got 0$"),
    ("trotter", 3, 171, r"^order must be at most 170 \(.*\), got 171$"),
    ("classical", 3, 171, None),  # the classical path does not use order
])
def test_sizes_the_trotter_path_cannot_use_are_named(run, solver, nx, order, message):
    setup = params(nx=nx, na=7, solver=solver, dt=0.5)
    setup["order"] = order
    if message is None:
        assert run(setup)["status"] == "ok"
    else:
        with pytest.raises(ValueError, match=message):
            run(setup)


def test_the_boundary_type_is_a_label(run):
    # Dirichlet values are always used: "neumann" gives the same solution.
    results = []
    for kind in ("dirichlet", "neumann"):
        setup = params(nx=3)
        setup["boundary"]["type"] = kind
        results.append(run(setup)["u"])
    assert results[0] == results[1]
    setup["boundary"]["type"] = "dirichlett"
    with pytest.raises(ValueError, match="^'type' of 'boundary' must be one of"):
        run(setup)


@pytest.mark.parametrize("u, lines", [
    # A value below zero is never shown as a price: it is 0 within the grid's error.
    ([0.0, -0.01, 0.0], ["European call values V at T = 1.0 on 3 of 8 grid points, S = 90 ... 110: V = 0 ... 10, each "
                         "within 0.01 of the closed-form Black-Scholes price",
                         "(the lowest value computed, -0.01 at S = 100, is 0 within that: a call is never worth less)"]),
    ([0.0, 0.0, 0.0], ["European call values V at T = 1.0 on 3 of 8 grid points, S = 90 ... 110: V = 0 ... 10, each "
                       "within 0 of the closed-form Black-Scholes price"]),
    ([], ["No grid point lies below S = 2K (of 8 points)"]),
])
def test_the_summary_says_what_the_values_are(monkeypatch, u, lines):
    from quorvex.library.equation.equation_parser import parse_equation
    from quorvex.library.equation.examples.equation_blackScholes import _summary

    setup = params(nx=3)
    setup["parameters"].update(σ=0.0, r=0.0)  # the price is max(S - K, 0)
    S = [90.0, 100.0, 110.0][:len(u)]
    result = {"status": "ok", "message": "Black-Scholes equation solved", "grid": {"n_points": 8}, "x": S,
              "u": [max(s - 100.0, 0.0) + v for s, v in zip(S, u)]}
    assert _summary.summary_lines(result, parse_equation(setup)) == [
        "Execution completed: ok (Black-Scholes equation solved)"] + lines


def test_a_results_directory_that_cannot_be_written_is_named(run, tmp_path):
    # A regular file where a directory is needed (tests run as root, which
    # writes everywhere else).
    (tmp_path / "taken").write_text("")
    with pytest.raises(OSError, match=rf"^The results directory {tmp_path}/taken/out cannot be written to \("):
        run(params(nx=3), algo_dir=str(tmp_path / "taken" / "out"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    (tmp_path / "results").write_text("")
    done = subprocess.run([sys.executable, "-P", "-m", "quorvex", "equation_blackScholes.algorithm"], cwd=tmp_path,
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr == (f"The results directory {tmp_path}/results/equation/equation_blackScholes cannot be "
                           f"written to (Not a directory).\n")


class Reached(Exception):
    """Raised in place of the Trotter run: every check before it passed."""


def stop_before_trotter(monkeypatch, steps=None):
    """The Trotter run raises Reached instead of running, after checking its step count when one is given."""
    def reached(**kwargs):
        if steps is not None:
            assert kwargs["Nt"] == steps
        raise Reached

    monkeypatch.setattr(schrodingerization, "schro_trotter", reached)


def trotter_setup(R=2.0, na=7, dt=0.05, T=1.0, order=2, nx=8, **parameters):
    setup = params(nx=nx, na=na, solver="trotter", dt=dt, **parameters)
    setup.update(R=R, T=T, order=order)
    return setup


# Set-ups near the shipped ones (R = 2, na = 7) whose p domain the read-out
# wraps around, or whose p grid is too coarse for the profile, with what each
# needs. Run, they were 1-130% off while reporting "ok".
P_DOMAIN_CASES = [
    ({}, "4.37", 8),
    ({"σ": 0.4}, "14.08", 10),
    ({"σ": 0.8}, "52.92", 12),
    ({"T": 3.0}, "10.86", 9),
    ({"nx": 10}, "52.62", 12),
    ({"order": 8}, "6.85", 7),
    ({"order": 1}, "3.94", 9),
    ({"r": 5.0}, "30.43", 11),  # the drift's upwind difference widens the decay rates
    ({"R": 10.0}, "10", 9),  # a domain long enough, its points too far apart
    ({"r": 1e6}, "5.23436e+06", 28),
    ({"σ": 1e10}, "8.09231e+21", 79),
]


@pytest.mark.parametrize("changes, R_needed, na_needed", P_DOMAIN_CASES)
def test_trotter_p_domain_too_short_or_coarse_is_refused_with_what_it_needs(run, monkeypatch, changes, R_needed,
                                                                           na_needed):
    monkeypatch.setattr(schrodingerization, "schro_trotter", lambda **kw: pytest.fail("circuit run"))
    setup = trotter_setup(**changes)
    with pytest.raises(ValueError, match=rf"^'R' = {setup['R']} and 'na' = 7 give the Trotter read-out too short or "
                                         rf"too coarse a p domain: .* else the result is wrong\. 'R' >= "
                                         rf"{re.escape(R_needed)} and 'na' >= {na_needed} are needed(, where the run "
                                         rf"takes about [\d.e+]+ GiB of memory)?; a smaller 'T', 'r', 'σ' or 'nx' "
                                         rf"needs less\.$"):
        run(setup)


@pytest.mark.parametrize("changes, R_needed, na_needed", [case for case in P_DOMAIN_CASES if case[2] <= 10])
def test_trotter_p_domain_the_refusal_names_is_accepted(run, monkeypatch, changes, R_needed, na_needed):
    stop_before_trotter(monkeypatch)
    setup = trotter_setup(**changes)
    setup.update(R=float(R_needed), na=na_needed)
    with pytest.raises(Reached):
        run(setup)


def test_trotter_result_on_the_p_domain_it_needs_is_the_solution(run):
    # At the shipped R = 2 the read-out wraps around: 0.94% off the exact
    # evolution of the circuits' operator, refused; on the grid named it is
    # within 0.03%, closer to the closed-form price than the classical path.
    setup = trotter_setup(nx=7, dt=0.1, σ=0.3)
    with pytest.raises(ValueError, match=r"'R' >= 2\.96 and 'na' >= 7 are needed"):
        run(setup)
    setup["R"] = 2.96
    result = run(setup)
    A, u0, x, _ = model(7, sigma=0.3, central=True)
    end = len(result["u"])
    exact = (sl.expm(A) @ u0)[:end] + np.exp(x[:end])
    largest = np.abs(exact).max()
    assert np.abs(np.array(result["u"]) - exact).max() < 1e-3 * largest
    closed = call_price(np.exp(x[:end]), sigma=0.3)
    assert np.abs(np.array(result["u"]) - closed).max() < 2e-3 * largest


@pytest.mark.parametrize("nx, r, dt, off, needed", [
    (4, 1.0, 1.0, "2.97%", "T / 7 = 0.142857142857"),
    (4, 0.05, 1.0, "0.71%", "T / 2 = 0.5"),
    (3, 0.05, 0.5, "15.95%", "T / 71 = 0.0140845070423"),
])
def test_trotter_step_whose_splitting_puts_the_result_off_is_refused(run, monkeypatch, nx, r, dt, off, needed):
    monkeypatch.setattr(schrodingerization, "schro_trotter", lambda **kw: pytest.fail("circuit run"))
    with pytest.raises(ValueError, match=rf"^'dt' = {dt} is too long a Trotter step for this set-up \('r' = {r}, "
                                         rf"'σ' = 0\.2, nx = {nx}\): the {int(1 / dt)} steps alone, exactly "
                                         rf"exponentiated, end {off} of the largest option value .* A 'dt' of "
                                         rf"at most {re.escape(needed)} is needed"):
        run(trotter_setup(nx=nx, dt=dt, r=r))
    # The step named divides T: taken, it runs without a warning of a maturity fallen short.
    steps = int(needed.split()[2])

    stop_before_trotter(monkeypatch, steps)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(Reached):
            run(trotter_setup(nx=nx, dt=float(needed.split(" = ")[1]), r=r))


@pytest.mark.parametrize("T, dt, steps, reached, named", [
    (0.5, 0.3, 1, "0.3", "T / 2 = 0.25"),
    (0.7, 0.3, 2, "0.6", "T / 3 = 0.233333333333"),
])
def test_a_maturity_the_steps_fall_short_of_is_said(run, monkeypatch, T, dt, steps, reached, named):
    stop_before_trotter(monkeypatch, steps)
    setup = trotter_setup(R=4.37, na=8, T=T, dt=dt, nx=6)
    with pytest.warns(UserWarning, match=rf"^'T' = {T} is not a whole number of steps of 'dt' = {dt} .*: the "
                                         rf"Trotter path takes int\(T / dt\) = {steps} steps, so its values are "
                                         rf"the option prices at time {reached}, not at 'T'\. A 'dt' that divides "
                                         rf"'T' \(such as {named}\) reaches 'T'\.$") as said, \
            pytest.raises(Reached):
        run(setup)
    assert [w.filename for w in said] == [__file__]
    # The step named divides T and is not warned about.
    setup["solver"]["dt"] = float(named.split(" = ")[1])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        stop_before_trotter(monkeypatch)
        with pytest.raises(Reached):
            run(setup)


@pytest.mark.parametrize("T, dt, steps", [(0.3, 0.05, 6), (0.7, 0.1, 7), (1.0, 0.1, 10), (3.0, 0.3, 10), (1.0, 0.3, 3)])
def test_trotter_steps_are_counted_with_a_tolerance(run, monkeypatch, T, dt, steps):
    # 0.3 / 0.05 is 5.999... in floating point: truncated, it ran 5 steps, to t = 0.25.
    stop_before_trotter(monkeypatch, steps)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        if steps * dt < T * (1 - 1e-9):  # 1.0 / 0.3: three whole steps, and the shortfall is said
            warnings.filterwarnings("ignore", "'T' = 1.0 is not a whole number of steps")
        with pytest.raises(Reached):
            run(trotter_setup(R=4.37, na=8, T=T, dt=dt, nx=6))


@pytest.mark.parametrize("solver", ["classical", "trotter"])
def test_every_memory_error_of_a_run_names_what_ran_out(run, monkeypatch, solver):
    from quorvex.library.equation.examples.base import BaseAlgorithm

    def plots(self, *args):
        raise MemoryError("Unable to allocate 1.00 GiB for an array with shape (134217728,) and data type "
                          "complex128")

    monkeypatch.setattr(BaseAlgorithm, "_generate_circuit_plots", plots)
    what = ("The classical evolution of nx = 4 to 'T' = 1.0" if solver == "classical" else
            "The Trotter run of 5 steps on nx + 1 + na = 12 qubits")
    with pytest.raises(MemoryError, match=rf"^{re.escape(what)} ran out of memory \(about [\d.e+]+ GiB is left\): "
                                          r"Unable to allocate 1\.00 GiB for an array with shape \(134217728,\) and "
                                          r"data type complex128; no result is returned\.$"):
        run({**trotter_setup(nx=4, dt=0.2), "solver": {"type": solver, "dt": 0.2}})


# A European call set-up of either path, on a grid small enough to run the
# table below in seconds: the Trotter path on the p grid its refusal names.
PRICE_WARNING = r"^The option values are off the closed-form Black-Scholes price C by more than "


def beyond_the_price(S, V, closed):
    """The points where |V - C| exceeds 5% of C plus 0.5% of the largest C, and the one furthest beyond."""
    error = np.abs(V - closed)
    accepted = 0.05 * closed + 0.005 * closed.max()
    over = error > accepted
    if not over.any():
        return 0, None
    excess = np.where(over, error / np.where(accepted > 0, accepted, 1e-300), 0)
    return int(over.sum()), int(np.argmax(excess))
RUN_WARNING = r"^The Trotter run's option values end .* away from the exact evolution of the operator its circuits carry"


def priced(run, solver, r, sigma, nx, dt=0.1, R=2.0, na=7):
    """(result or None if refused, the warnings' texts, the setup that ran)."""
    setup = trotter_setup(nx=nx, dt=dt, R=R, na=na, r=r, σ=sigma)
    setup["solver"]["type"] = solver
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        try:
            result = run(setup)
        except ValueError as refusal:
            found = re.search(r"'R' >= ([\d.]+) and 'na' >= (\d+) are needed", str(refusal))
            if found and int(found[2]) <= 8 and (R, na) == (2.0, 7):
                return priced(run, solver, r, sigma, nx, dt, float(found[1]), int(found[2]))
            return None, [str(refusal)], setup
    return result, [str(w.message) for w in said], setup


@pytest.mark.parametrize("sigma", [0.1, 0.25, 0.4])
@pytest.mark.parametrize("r", [-1.0, -0.8, -0.5, -0.2, 0.05, 0.5, 1.0])
def test_a_price_off_the_closed_form_or_the_paths_own_evolution_is_never_silent(run, capsys, monkeypatch, r, sigma):
    # A falling drift made the forward difference anti-diffusive: at nx = 8
    # r = -0.8 gave u from -113 to 106 and r = -1 ±5.8e4, with status "ok".
    from quorvex.library.equation.examples.base import BaseAlgorithm

    # The values are what is checked here, not the figures and files.
    monkeypatch.setattr(BaseAlgorithm, "_generate_solution_plot", lambda self, *a, **k: "plot.svg")
    monkeypatch.setattr(BaseAlgorithm, "_generate_circuit_plots", lambda self, *a: ([], []))
    outcomes = {}
    for solver, nx in (("classical", 5), ("trotter", 4)):
        result, said, setup = priced(run, solver, r, sigma, nx)
        capsys.readouterr()
        if result is None:
            outcomes[solver] = "refused"
            # A refusal says what to change.
            assert re.search(r"is needed|are needed", said[0]), said
            continue
        assert result["status"] == "ok"
        S, V = np.array(result["x"]), np.array(result["u"])
        closed = call_price(S, r=r, sigma=sigma)
        over, worst = beyond_the_price(S, V, closed)
        warned = [w for w in said if re.match(PRICE_WARNING, w)]
        assert bool(warned) == bool(over), (over, said)
        outcomes[solver] = "warned" if warned else "ok"
        if solver == "trotter":
            A, u0, x, _ = model(nx, r=r, sigma=sigma, central=True)
            exact = (sl.expm(A) @ u0)[:len(V)] + np.exp(x[:len(V)])
            own = np.abs(V - exact).max() / np.abs(exact).max()
            assert any(re.match(RUN_WARNING, w) for w in said) == (own > 0.01), (own, said)
    # Near the shipped rate both paths price the call (on these coarse grids
    # some points are off their own price, and said to be).
    if r == 0.05:
        assert "refused" not in outcomes.values(), outcomes
    if r <= -0.5:
        assert "ok" not in outcomes.values(), outcomes


@pytest.mark.parametrize("r, sigma, scheme", [(-0.8, 0.2, "backward"), (-0.5, 0.2, "central"), (-1.0, 0.2, "backward"),
                                              (-0.2, 0.1, "backward"), (-0.2, 0.2, "central")])
def test_classical_path_takes_a_falling_drift_on_a_monotone_difference(run, monkeypatch, r, sigma, scheme):
    # The set-ups of nx = 8 that ended 17% to 17 times the largest price off with status "ok".
    seen = {}
    real = schrodingerization.schro_classical

    def spy(A, u0, **kwargs):
        seen.update(A=A.toarray(), u0=u0)
        return real(A, u0, **kwargs)

    monkeypatch.setattr(schrodingerization, "schro_classical", spy)
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        result = run(params(nx=8, na=8, r=r, σ=sigma))
    # The central difference while it is monotone, the backward one beyond:
    # the operator the Trotter circuits carry, every neighbour's weight >= 0.
    A, u0, _, _ = model(8, r=r, sigma=sigma, central=True)
    np.testing.assert_allclose(seen["A"], A, rtol=1e-12, atol=1e-9)
    np.testing.assert_allclose(seen["u0"], u0, rtol=1e-12)
    grid = seen["A"][:256, :256]
    assert np.all(np.diag(grid, 1) >= 0) and np.all(np.diag(grid, -1) > 0)
    dx = result["grid"]["dx"]
    assert (scheme == "central") == (abs(r - sigma ** 2 / 2) * dx <= sigma ** 2)
    S, V = np.array(result["x"]), np.array(result["u"])
    closed = call_price(S, r=r, sigma=sigma)
    off = np.abs(V - closed).max() / closed.max()
    # Within 5% of K where they were 17 to 580 times the largest price off; said where that is too far.
    assert np.abs(V - closed).max() < 5
    assert bool(beyond_the_price(S, V, closed)[0]) == any(re.match(PRICE_WARNING, str(w.message)) for w in said)
    if scheme == "central":
        assert off < 0.02


@pytest.mark.filterwarnings("ignore:The option values are off")  # nx = 3, two steps
def test_a_trotter_run_off_its_own_operator_is_said(run, monkeypatch):
    # With the step-size check before the run taken away, two steps of 0.5
    # end 16% off the exact evolution: whatever puts the circuits' values off
    # their operator, the check after the run says so.
    monkeypatch.setattr(schrodingerization, "TROTTER_SPLIT_LEVEL", math.inf)
    with pytest.warns(UserWarning, match=RUN_WARNING + r" \(.*\), more than the 1% accepted: the circuits' steps "
                                         r"are that far off\. A smaller 'dt' \(now 0\.5\) .*'R' \(now 2\.0\) "
                                         r"and 'na' \(now 7\) a finer read-out\.$"):
        result = run(trotter_setup(nx=3, dt=0.5))
    assert result["status"] == "ok"
    log = open(os.path.join(os.path.dirname(result["plot"]["filename"]), "algorithm.log"), encoding="utf-8").read()
    assert "WARNING The Trotter run's option values end" in log


@pytest.mark.parametrize("changes, needed", [({}, 8), ({"nx": 10}, 12), ({"σ": 0.8}, 12)])
def test_a_p_domain_refusal_says_the_memory_of_the_grid_it_names(run, monkeypatch, changes, needed):
    # R and na whose run needed 3.6 to 17.5 GiB were named without it.
    from quorvex.library import _run_budget

    monkeypatch.setattr(schrodingerization, "schro_trotter", lambda **kw: pytest.fail("circuit run"))
    with pytest.raises(ValueError) as refusal:
        run(trotter_setup(**changes))
    found = re.search(rf"'na' >= {needed} are needed, where the run takes about ([\d.e+]+) GiB of memory;",
                      str(refusal.value))
    assert found, str(refusal.value)
    # The figure is the one the run on that grid is held to before it starts.
    R = float(re.search(r"'R' >= ([\d.]+)", str(refusal.value))[1])
    monkeypatch.setattr(_run_budget, "memory_bounds", lambda: [(float(found[1]) * 0.99 * 2 ** 30, "a test's bound")])
    with pytest.raises(MemoryError, match=r"would need about"):
        run(trotter_setup(R=R, na=needed, **changes))


@pytest.mark.filterwarnings("error")
def test_an_R_whose_p_domain_overflows_is_refused_by_name(run):
    # "cannot convert float infinity to integer", after NumPy's RuntimeWarnings.
    setup = trotter_setup(R=1e308)
    with pytest.raises(ValueError, match=r"^R = 1e\+308 is too large: the p domain's length 2 pi R lies beyond the "
                                         r"floating-point range; R must be at most 2\.86\d*e\+307$"):
        run(setup)


def without_figures(monkeypatch):
    """The values are what is checked: no plot or circuit files are drawn."""
    from quorvex.library.equation.examples.base import BaseAlgorithm

    monkeypatch.setattr(BaseAlgorithm, "_generate_solution_plot", lambda self, *a, **k: "plot.svg")
    monkeypatch.setattr(BaseAlgorithm, "_generate_circuit_plots", lambda self, *a: ([], []))


def priced_with_ends(run, solver, r, sigma, L1, L2, nx):
    """(S, V, the closed-form prices, the warnings' texts) of a run with the ends L1 and L2 (None: the default);
    the Trotter path on the p grid its refusal names."""
    ends = {key: value for key, value in (("L1", L1), ("L2", L2)) if value is not None}
    setup = trotter_setup(nx=nx, dt=0.1, r=r, σ=sigma, **ends)
    setup["solver"]["type"] = solver
    for _ in range(3):
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")
            try:
                result = run(setup)
                break
            except ValueError as refusal:
                grid = re.search(r"'R' >= ([\d.]+) and 'na' >= (\d+) are needed", str(refusal))
                step = re.search(r"A 'dt' of at most T / \d+ = ([\d.]+) is needed", str(refusal))
                assert grid or step, str(refusal)
                if grid:
                    setup.update(R=float(grid[1]), na=int(grid[2]))
                else:
                    setup["solver"]["dt"] = float(step[1])
    S, V = np.array(result["x"]), np.array(result["u"])
    return S, V, call_price(S, r=r, sigma=sigma), [str(w.message) for w in said]


LN = math.log
# r, σ and the ends (None: the default, L1 = ln 1e-4 and L2 = ln 10K): a set
# L1 or a near L2 put values up to 39% of the largest price off.
PRICE_TABLE = [
    (r, sigma, L1, L2)
    for r in (-0.5, 0.05, 0.5, 1.0)
    for sigma in (0.1, 0.2, 0.4)
    for L1, L2 in ((None, None), (LN(5), None), (LN(10), LN(300)), (None, LN(250)))
]


@pytest.mark.parametrize("r, sigma, L1, L2", PRICE_TABLE)
def test_no_value_is_off_its_own_price_without_a_warning_classical(run, capsys, monkeypatch, r, sigma, L1, L2):
    without_figures(monkeypatch)
    S, V, closed, said = priced_with_ends(run, "classical", r, sigma, L1, L2, nx=8)
    capsys.readouterr()
    over, worst = beyond_the_price(S, V, closed)
    warned = [w for w in said if re.match(PRICE_WARNING, w)]
    assert len(warned) == bool(over), (over, said)
    if over:
        # The point named is the one furthest beyond what it may be off.
        assert f"at {over} of {len(S)} points reported; the furthest beyond it is S = {S[worst]:.4g}: V = " \
               f"{V[worst]:.4g} against C = {closed[worst]:.4g}, " in warned[0], (warned[0], S[worst])
    # With the ends' values and weights those of the operator, a grid whose
    # drift the diffusion outweighs is within 2% of the largest price.
    dx = (LN(1000) if L2 is None else L2) - (LN(1e-4) if L1 is None else L1)
    if abs(r - sigma ** 2 / 2) * dx / 257 <= sigma ** 2:
        assert np.abs(V - closed).max() < 0.02 * closed.max()


@pytest.mark.parametrize("r, sigma, L1, L2", [
    (0.05, 0.2, None, None), (0.05, 0.2, LN(5), None), (0.5, 0.2, None, LN(300)), (0.5, 0.4, LN(10), LN(300)),
    (1.0, 0.4, LN(5), LN(250)), (-0.5, 0.4, LN(10), None), (-0.5, 0.2, None, LN(300)),
])
def test_no_value_is_off_its_own_price_without_a_warning_trotter(run, capsys, monkeypatch, r, sigma, L1, L2):
    without_figures(monkeypatch)
    S, V, closed, said = priced_with_ends(run, "trotter", r, sigma, L1, L2, nx=5)
    capsys.readouterr()
    over, worst = beyond_the_price(S, V, closed)
    warned = [w for w in said if re.match(PRICE_WARNING, w)]
    assert len(warned) == bool(over), (over, said)
    if over:
        assert f"the furthest beyond it is S = {S[worst]:.4g}: V = {V[worst]:.4g} against C = " \
               f"{closed[worst]:.4g}, " in warned[0]


@pytest.mark.parametrize("solver, nx, changes, S_named, before", [
    # The right end's source had the central difference's weight under the
    # forward drift: V(199.8) = 151.75 where the price is 139.20, 9.0% of the
    # largest, without a warning.
    ("classical", 8, {"r": 0.5, "L2": LN(300)}, 199.8, 151.75),
    # A set L1 held V = S at the left end: V(5.10) = 4.50 where the price is
    # 3e-49, V(10.18) = 9.13; on either path.
    ("classical", 8, {"L1": LN(5)}, 5.10, 4.50),
    ("classical", 8, {"L1": LN(10)}, 10.18, 9.13),
    ("trotter", 6, {"L1": LN(5)}, 5.10, 4.50),
    ("trotter", 6, {"L1": LN(10)}, 10.18, 9.13),
])
def test_the_ends_values_and_weights_are_those_of_the_operator(run, capsys, monkeypatch, solver, nx, changes,
                                                               S_named, before):
    without_figures(monkeypatch)
    S, V, closed, said = priced_with_ends(run, solver, changes.get("r", 0.05), 0.2, changes.get("L1"),
                                          changes.get("L2"), nx)
    capsys.readouterr()
    largest = closed.max()
    i = int(np.argmin(np.abs(S - S_named)))
    if nx == 8:
        assert S[i] == pytest.approx(S_named, abs=0.06)
    # Within 1% of the largest price at the end, and everywhere.
    assert abs(V[i] - closed[i]) < 0.01 * largest, (V[i], closed[i], before)
    assert np.abs(V - closed).max() < 0.01 * largest
    over, _ = beyond_the_price(S, V, closed)
    assert bool(over) == any(re.match(PRICE_WARNING, w) for w in said)


def test_the_left_end_holds_the_call_worth_nothing(run, monkeypatch):
    # With L1 above the default, the left end's source enters the first
    # point's row, constant in time: the values there stay near 0 as the call's
    # price does, however long the evolution.
    without_figures(monkeypatch)
    for T in (0.5, 4.0):
        setup = params(nx=6, L1=LN(20), L2=LN(400))
        setup["T"] = T
        result = run(setup)
        S, V = np.array(result["x"]), np.array(result["u"])
        closed = call_price(S, T=T)
        assert abs(V[0]) < 1e-3 * closed.max() and abs(V[0] - closed[0]) < 1e-3 * closed.max()
