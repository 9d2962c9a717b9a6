"""The equation library's parser, logger, plots, TDiff and Schrödingerisation."""
import json
import math
import os

import numpy as np
import pytest
import scipy.linalg as sl

from quorvex.core import Circuit
from quorvex.library import _run_budget
from quorvex.library.equation import schrodingerization
from quorvex.library.equation.differential_operator import TDiff
from quorvex.library.equation.differential_operator.ostrival import first_order_derivative, second_order_derivative
from quorvex.library.equation.equation_parser import parse_equation
from quorvex.library.equation.examples.base import BaseAlgorithm, create_algorithm_logger
from quorvex.library.equation.schrodingerization import (
    P_DOMAIN_LEVEL,
    circuit_classical,
    p_domain_level,
    p_domain_needs,
    p_grid,
    p_spacing_limit,
    profile_reach,
    schro_classical,
    schro_trotter,
    trotter_cost,
    trotter_counts,
    trotter_product,
    warped_profile,
)

from executed_unitary import executed_unitary


def setup(**changes):
    params = {"parameters": {"r": 0.05, "σ": 0.2, "K": 100.0}, "T": 1.0, "nx": 3, "na": 5, "R": 2.0,
              "point": 1.0, "order": 2, "f0": "-min(exp(x), K)",
              "boundary": {"type": "dirichlet", "left_value": 0.0, "right_value": "-K*exp(-r*t)"},
              "solver": {"type": "classical", "dt": 0.05}}
    for key, value in changes.items():
        if value is KeyError:
            params.pop(key)
        else:
            params[key] = value
    return params


def test_parser_reads_a_set_up_and_its_json_text():
    params = setup(L=3.0, parameters={"r": 0.05, "σ": 0.2, "K": 100.0, "L1": -2.0})
    for given in (params, json.dumps(params)):
        eq = parse_equation(given)
        L, T, source, nx, na, R, point, order, f0 = eq.get_common_coefficients()
        assert (L, T, source, nx, na, R, point, order) == (3.0, 1.0, None, 3, 5, 2.0, 1.0, 2)
        np.testing.assert_allclose(f0(np.log([50.0, 100.0, 400.0])), [-50.0, -100.0, -100.0])
        assert eq.get_parameter("σ") == 0.2 and eq.get_parameter("L1") == -2.0
        assert eq.get_parameter("L2", 7.0) == 7.0
        with pytest.raises(KeyError):
            eq.get_parameter("L2")
        assert (eq.boundary.type, eq.boundary.left_value, eq.boundary.right_value) == (
            "dirichlet", 0.0, "-K*exp(-r*t)")
        assert (eq.solver.type, eq.solver.dt) == ("classical", 0.05)
    assert parse_equation(setup(solver={"type": "anything"})).solver.dt is None


@pytest.mark.parametrize("changes, key", [
    ({"extra": 1}, "extra"),
    ({"T": KeyError}, "T"),
    ({"parameters": {"r": 0.05, "σ": 0.2}}, "K"),
    ({"parameters": {"r": 0.05, "σ": 0.2, "K": 1.0, "q": 1}}, "q"),
    ({"T": float("nan")}, "T"),
    ({"T": -1.0}, "T"),
    ({"nx": -1}, "nx"),
    ({"nx": 2.0}, "nx"),
    ({"na": 0}, "na"),
    ({"order": True}, "order"),
    ({"R": 0.0}, "R"),
    ({"point": 2 * math.pi}, "point"),
    ({"point": -0.1}, "point"),
    ({"parameters": {"r": 0.05, "σ": 0.2, "K": 0.0}}, "K"),
    ({"parameters": {"r": 0.05, "σ": -0.2, "K": 1.0}}, "σ"),
    ({"parameters": {"r": float("inf"), "σ": 0.2, "K": 1.0}}, "r"),
    ({"f0": "__import__('os')"}, "f0"),
    ({"solver": {"type": "trotter"}}, "dt"),
    ({"solver": {"type": "trotter", "dt": 0.0}}, "dt"),
    ({"solver": {"type": "trotter", "dt": 1.5}}, "dt"),
    ({"solver": {"type": 3}}, "type"),
    ({"boundary": {"type": "dirichlet", "left_value": 0.0}}, "right_value"),
    # Integers beyond the double range are as non-finite as inf.
    ({"T": 10 ** 400}, "T"),
    ({"parameters": {"r": 0.05, "σ": 0.2, "K": -10 ** 400}}, "K"),
    ({"L": 10 ** 400}, "L"),
    ({"solver": {"type": "trotter", "dt": 1e-320}}, "dt"),
    ({"nx": 10 ** 400}, "nx"),
    ({"nx": 40, "na": 22}, "na"),
])
def test_parser_refusals_name_the_key(changes, key):
    with pytest.raises(ValueError, match=repr(key).replace("(", r"\(")):
        parse_equation(setup(**changes))


@pytest.mark.parametrize("changes, message", [
    ({"parameters": {"r": 0.05, "σ": 0.2, "K": 1.0, "sigma": 0.2}},
     "unknown key 'sigma' in 'parameters'; the keys it takes are 'r', 'σ', 'K', 'L1', 'L2'"),
    ({"extra": 1}, "unknown key 'extra' in the equation set-up; the keys it takes are 'parameters', 'T', 'nx', "
                   "'na', 'R', 'point', 'order', 'f0', 'boundary', 'solver', 'L', 'source'"),
    ({"solver": {"type": "trotter", "dt": 0.1, "steps": 3}},
     "unknown key 'steps' in 'solver'; the keys it takes are 'type', 'dt'"),
    ({"boundary": {"type": "dirichlet", "left_value": 0.0, "right_value": 0.0, "kind": 1}},
     "unknown key 'kind' in 'boundary'; the keys it takes are 'type', 'left_value', 'right_value'"),
])
def test_an_unknown_key_is_named_with_the_keys_taken(changes, message):
    with pytest.raises(ValueError) as info:
        parse_equation(setup(**changes))
    assert str(info.value) == message


def test_parser_refuses_a_huge_integer_in_json_text():
    text = json.dumps(setup()).replace('"T": 1.0', '"T": 1' + "0" * 400)
    with pytest.raises(ValueError, match="^'T' must be finite, got an integer of 1329 bits$"):
        parse_equation(text)
    assert parse_equation(setup(nx=40, na=21)).get_common_coefficients()[3:5] == (40, 21)


@pytest.mark.parametrize("bad", ["{not json", "[1, 2]", 3])
def test_parser_refuses_what_is_no_set_up(bad):
    with pytest.raises(ValueError):
        parse_equation(bad)


def test_logger_prints_and_appends(tmp_path, capsys):
    directory = tmp_path / "new" / "dir"
    logger = create_algorithm_logger(str(directory))
    logger.info("first σ")
    logger.error("second")
    assert capsys.readouterr().out == "first σ\nsecond\n"
    text = (directory / "algorithm.log").read_text(encoding="utf-8")
    assert "first σ" in text and "second" in text and text.index("first") < text.index("second")


@pytest.mark.parametrize("title", ["../x", "", "/etc/passwd", "a" * 300, "Ünïcode ☃ title"])
def test_files_stay_inside_the_results_directory(tmp_path, title):
    base = BaseAlgorithm()
    base.algo_dir = str(tmp_path / "out")
    plot = base._generate_solution_plot(title, [1, 2], [3, 4], xlabel="S", ylabel="V", bd="d", ul=0, ur=1)
    qc = Circuit(2)
    qc.h(0)
    qc.cx(0, 1)
    diagrams, qasm = base._generate_circuit_plots(title, qc, qc)
    for path in [plot, *diagrams, *qasm]:
        assert os.path.dirname(path) == base.algo_dir and os.path.isfile(path)
        assert len(os.path.basename(path)) <= 100 + len("_circuit_1.qasm")
    assert len(diagrams) == len(qasm) == 2 and diagrams[0] != diagrams[1]
    assert open(plot).read().lstrip().startswith("<?xml")
    assert "OPENQASM 3" in open(qasm[0]).read()


def test_a_circuit_without_openqasm_form_leaves_no_file(tmp_path):
    base = BaseAlgorithm()
    base.algo_dir = str(tmp_path)
    qc = Circuit(1)
    qc.unitary(np.array([[0.0, 1.0], [1.0, 0.0]]), [0])
    with pytest.raises(ValueError):
        base._generate_circuit_plots("dense", qc)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("n", [1, 2, 3, 4])
@pytest.mark.parametrize("order", [1, 2])
def test_tdiff_step_is_the_exponential(n, order):
    N, dx, c = 2 ** n, 0.7, 1.3
    data = (c * TDiff(n=n, dx=dx, order=order)).data()
    assert data[order - 1] is None
    step = data[2 - order]
    if order == 2:
        D = second_order_derivative(N, dx)[0].toarray()
        exact = lambda t: sl.expm(1j * t * c * D)
        theta = lambda t: t * c / dx ** 2
    else:
        D = first_order_derivative(N, dx, scheme="central")[0].toarray()
        exact = lambda t: sl.expm(t * c * D)
        theta = lambda t: t * c / (2 * dx)
    errors = []
    for t in (0.02, 0.01):
        qc = step(t)
        assert qc.get_num_qubits() == n
        errors.append(np.abs(executed_unitary(qc) - exact(t)).max())
    # Third order in t (exact on one qubit): halving t divides the error by 8.
    assert errors[0] <= 2 * theta(0.02) ** 3 + 1e-12
    assert errors[1] <= errors[0] / 6 + 1e-12


@pytest.mark.parametrize("order", [1, 2])
def test_tdiff_long_step_is_split_so_that_no_pair_turns_far(order):
    # A pair turned by 0.8 at once: the split's third-order error would be
    # about 0.8**3; four steps of 0.2 keep it to four times 0.2**3.
    n, dx = 3, 1.0
    c = 8.0 if order == 1 else 4.0
    step = (c * TDiff(n=n, dx=dx, order=order)).data()[2 - order]
    if order == 2:
        exact = sl.expm(1j * 0.2 * c * second_order_derivative(2 ** n, dx)[0].toarray())
    else:
        exact = sl.expm(0.2 * c * first_order_derivative(2 ** n, dx, scheme="central")[0].toarray())
    long, short = step(0.2), step(0.01)
    assert len(long.gate_sequence.data()) == 4 * len(short.gate_sequence.data())
    assert np.abs(executed_unitary(long) - exact).max() <= 2 * 4 * 0.2 ** 3
    with pytest.raises(ValueError, match=r"^a step of this operator turns a pair of grid points by 2\.4e\+06: more "
                                         r"than the 10000 steps of at most 0\.2 it may be split into"):
        step(6e5)


def test_tdiff_circuits_export_and_scale():
    t = TDiff(n=3, dx=0.5, order=2)
    assert (2.0 * t).coefficient == 2.0 and t.coefficient == 1.0
    assert "OPENQASM 3" in t.data()[0](0.1).gate_sequence.to_openqasm()
    for bad in [dict(n=0, dx=1.0, order=2), dict(n=2, dx=0.0, order=2), dict(n=2, dx=1.0, order=3)]:
        with pytest.raises(ValueError):
            TDiff(**bad)


def test_p_grid_and_profile():
    p = p_grid(3, 2.0)
    np.testing.assert_allclose(p, np.array([0, 1, 2, 3, -4, -3, -2, -1]) * (2 * math.pi * 2.0 / 8))
    q = np.array([-1.0, 0.0, 2.0])
    np.testing.assert_allclose(warped_profile(q, 2), [math.exp(-1) * (1 + 2), 1.0, math.exp(-2)])
    np.testing.assert_allclose(warped_profile(q, 1), [math.exp(-1), 1.0, math.exp(-2)])


@pytest.mark.parametrize("order", [1, 2, 4, 8, 30])
@pytest.mark.parametrize("point, reach", [(1.0, 0.0), (1.0, 20.0), (2.5, 300.0)])
def test_p_domain_needs_hold_the_read_out_and_resolve_the_profile(order, point, reach):
    R, na = p_domain_needs(point, order, reach)
    assert p_domain_level(na, R, point, order, reach) <= P_DOMAIN_LEVEL
    assert 2 * math.pi * R / 2 ** na <= p_spacing_limit(order) < 2 * math.pi * R / 2 ** (na - 1)
    # Less of either is not enough, or no smaller grid would do.
    assert (p_domain_level(na, 0.9 * R, point, order, reach) > P_DOMAIN_LEVEL
            or 2 * math.pi * 0.9 * R / 2 ** (na - 1) <= p_spacing_limit(order))
    depth = profile_reach(order, 0.01)
    beyond = -np.linspace(depth, depth + 200, 2001)
    assert warped_profile(-depth, order) == pytest.approx(0.01, rel=1e-6)
    assert np.all(warped_profile(beyond[1:], order) < 0.01)


def test_circuit_classical_is_the_identity_on_its_registers():
    qc = circuit_classical(2, 3)
    assert qc.get_num_qubits() == 5
    np.testing.assert_allclose(executed_unitary(qc), np.eye(32), atol=1e-12)
    assert "OPENQASM 3" in qc.gate_sequence.to_openqasm()


def test_schro_classical_is_the_exact_limit():
    rng = np.random.default_rng(1)
    A, u0 = rng.normal(size=(4, 4)), rng.normal(size=4)
    np.testing.assert_allclose(schro_classical(A, u0, T=0.7, na=3, R=2.0, order=2, point=1.0),
                               (sl.expm(0.7 * A) @ u0).real, rtol=1e-12)
    with pytest.raises(ValueError):
        schro_classical(A, u0, T=0.7, na=0, R=2.0, order=2, point=1.0)


def matrix_circuit(M):
    n = int(np.log2(M.shape[0]))
    qc = Circuit(n)
    qc.unitary(M, list(range(n)))
    return qc


def test_schro_trotter_converges_to_the_exponential():
    rng = np.random.default_rng(4)
    B = rng.normal(size=(4, 4))
    Hs = -(B @ B.T) / 8 - 0.1 * np.eye(4)          # dissipative symmetric part
    Aa = rng.normal(size=(4, 4))
    Aa = (Aa - Aa.T) / 4
    u0 = rng.normal(size=4)
    T, R = 1.0, 2.0
    exact = sl.expm(T * (Hs + Aa)) @ u0
    errors = []
    for Nt in (4, 8):
        dt = T / Nt
        H1 = matrix_circuit(sl.expm(1j * dt / R * Hs))
        H2 = matrix_circuit(sl.expm(dt * Aa))
        u, qc = schro_trotter(u0=u0, H1=H1, H2=H2, R=R, na=7, Nt=Nt, order=2, point=1.0,
                              backend="torch", device="cpu", dtype=np.complex128)
        assert qc.get_num_qubits() == 2 + 7 and u.shape == (4,)
        errors.append(np.abs(u - exact).max())
    assert errors[1] < 0.7 * errors[0] and errors[1] < 0.05 * np.abs(exact).max()
    with pytest.raises(ValueError):
        schro_trotter(u0=np.zeros(4), H1=H1, H2=H2, R=R, na=7, Nt=1, order=2, point=1.0,
                      backend="torch", device="cpu", dtype=np.complex128)
    with pytest.raises(ValueError):
        schro_trotter(u0=np.ones(8), H1=H1, H2=H2, R=R, na=7, Nt=1, order=2, point=1.0,
                      backend="torch", device="cpu", dtype=np.complex128)


@pytest.mark.parametrize("dense", [True, False])
def test_trotter_product_is_the_split_evolution(monkeypatch, dense):
    if not dense:
        monkeypatch.setattr(schrodingerization, "_DENSE_STEP_SIZE", 0)
    rng = np.random.default_rng(3)
    A, u0 = rng.normal(size=(6, 6)), rng.normal(size=6)
    Hs, As = (A + A.T) / 2, (A - A.T) / 2
    split, exact = trotter_product(A, u0, 0.1, 5)
    np.testing.assert_allclose(split, np.linalg.matrix_power(sl.expm(0.1 * As) @ sl.expm(0.1 * Hs), 5) @ u0,
                               rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(exact, sl.expm(0.5 * A) @ u0, rtol=1e-10, atol=1e-12)


def test_trotter_counts_are_the_circuit_schro_trotter_builds():
    rng = np.random.default_rng(2)
    H1, H2 = Circuit(3), Circuit(3)
    H1.mcrx(0.1, [1, 2], 0)
    H1.h(1)
    H2.mcry(0.2, [0], 2)
    u, qc = schro_trotter(u0=rng.normal(size=8), H1=H1, H2=H2, R=2.0, na=3, Nt=2, order=2, point=1.0,
                          backend="torch", device="cpu", dtype=np.complex128)
    counts = trotter_counts(H1, H2, 3, 2)
    gates = qc.gate_sequence.data()
    assert counts["step"] == 7 * 2 + 1 and counts["qubits"] == 6
    assert counts["own"][0] + counts["steps"][0] == len(gates)
    assert counts["own"][1] + counts["steps"][1] == sum(len(g.control) + len(g.target) for g in gates)


def test_schro_trotter_estimate_counts_the_state_preparation(monkeypatch, memory_limit):
    # nx = 20, na = 3, 2 steps: the rotation tree of 2**21 gates and its
    # OpenQASM export took 5.05 GiB, where 0.75 GiB was estimated.
    H1, H2 = Circuit(21), Circuit(21)
    H1.append(TDiff(n=20, dx=1e-3, order=2).data()[0](1e-9), target=range(20), control=20, control_state="0")
    H2.append(TDiff(n=20, dx=1e-3, order=1).data()[1](1e-9), target=range(20), control=20, control_state="0")
    _, nbytes, seconds = trotter_cost(H1, H2, 3, 2)
    assert 5.05 / 1.25 <= nbytes / 2 ** 30 <= 1.25 * 5.05
    # Without the export, the circuit alone still needs more than 1 GiB.
    _, inner, _ = trotter_cost(H1, H2, 3, 2, export=False)
    assert inner > 1 << 30
    memory_limit(int(0.9 * inner))
    monkeypatch.setattr(schrodingerization, "_prepare_real", lambda *a: pytest.fail("preparation built"))
    with pytest.raises(MemoryError, match=r"^the Trotter circuit of 2 steps of \d+ gates on 24 qubits would need "
                                          r"about [\d.]+ GiB"):
        schro_trotter(u0=np.ones(2 ** 21), H1=H1, H2=H2, R=2.0, na=3, Nt=2, order=2, point=1.0,
                      backend="torch", device="cpu", dtype=np.complex128)


def test_schro_trotter_refuses_a_circuit_beyond_memory(monkeypatch, memory_limit):
    # 5 steps of 2**10 - 1 applications of a 2-gate H1: about 10**4 gates,
    # some 9 MB executed; with 0.5 MB of memory nothing may be allocated.
    memory_limit(2 ** 19)
    H = Circuit(1)
    H.h(0)
    H.h(0)
    built = []
    monkeypatch.setattr(Circuit, "append", lambda *args, **kwargs: built.append(args))
    with pytest.raises(MemoryError, match=r"^the Trotter circuit of 5 steps of 2048 gates on 11 qubits "
                                          r"would need about 0\.00\d+ GiB of memory; this process may "
                                          r"use about 0\.000488 GiB \(the memory available on this "
                                          r"machine\)\.$"):
        schro_trotter(u0=np.ones(2), H1=H, H2=H, R=2.0, na=10, Nt=5, order=2, point=1.0,
                      backend="torch", device="cpu", dtype=np.complex128)
    assert built == []


@pytest.mark.parametrize("boundary, error", [
    ({"type": "dirichlet", "left_value": 0.0, "right_value": 1.0}, None),
    ({"type": "neumann", "left_value": 0.0, "right_value": 1.0}, None),
    ({"type": "periodic", "left_value": 0.0, "right_value": 1.0}, None),
    ({"type": "Dirichlet", "left_value": 0.0, "right_value": 1.0},
     "'type' of 'boundary' must be one of 'dirichlet', 'neumann', 'periodic', got 'Dirichlet'"),
    ({"type": "robin", "left_value": 0.0, "right_value": 1.0},
     "'type' of 'boundary' must be one of 'dirichlet', 'neumann', 'periodic', got 'robin'"),
])
def test_parser_knows_the_boundary_types(boundary, error):
    if error is None:
        assert parse_equation(setup(boundary=boundary)).boundary.type == boundary["type"]
    else:
        with pytest.raises(ValueError, match="^" + error.replace("(", r"\(") + "$"):
            parse_equation(setup(boundary=boundary))


@pytest.mark.parametrize("solver, T, error", [
    # dt is not used by the classical solver: T = 0, and a dt above T, are fine.
    ({"type": "classical", "dt": 0.05}, 0.0, None),
    ({"type": "classical", "dt": 2.0}, 1.0, None),
    ({"type": "classical", "dt": -0.05}, 1.0, "'dt' must be positive, got -0.05"),
    ({"type": "trotter", "dt": 0.05}, 0.0, r"'dt' must lie in \(0, T\], got 0.05 with T = 0.0"),
])
def test_time_step_is_checked_where_it_is_used(solver, T, error):
    if error is None:
        assert parse_equation(setup(solver=solver, T=T)).get_common_coefficients()[1] == T
    else:
        with pytest.raises(ValueError, match="^" + error + "$"):
            parse_equation(setup(solver=solver, T=T))


def run_python(code):
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_memory_is_what_the_process_may_still_use():
    bounds = _run_budget.memory_bounds()
    # Two readings of the machine's available memory, which other processes
    # change between them: equal up to what they may take meanwhile.
    assert bounds and abs(_run_budget.available_memory() - min(bounds)[0]) <= 2 ** 28
    # The machine's available memory, never its total.
    assert any(what == "the memory available on this machine" for _, what in bounds)
    assert _run_budget.available_memory() <= _run_budget.physical_memory()
    # An address-space limit 1 GiB and the reserve above what the process maps
    # leaves it about 1 GiB: the reserve is for thread stacks, late libraries
    # and BLAS buffers, which no estimate counts.
    out = run_python(
        "import resource\n"
        "from quorvex import _memory as shared\n"
        "from quorvex.library import _run_budget\n"
        "used = _run_budget._kib_field('/proc/self/status', 'VmSize')\n"
        "resource.setrlimit(resource.RLIMIT_AS, (used + 2 ** 30 + shared._LIMIT_RESERVE, resource.RLIM_INFINITY))\n"
        "room, what = min(_run_budget.memory_bounds())\n"
        "print(round(room / 2 ** 30, 1), what)\n"
        "try:\n"
        "    _run_budget.require_memory(2 ** 31, 'two GiB')\n"
        "except MemoryError as error:\n"
        "    print(error)\n")
    assert out.splitlines() == [
        "1.0 what its address-space limit (RLIMIT_AS) leaves",
        "two GiB would need about 2 GiB of memory; this process may use about 1 GiB (what its address-space "
        "limit (RLIMIT_AS) leaves)."]


def test_estimated_time_beyond_the_limit_is_refused():
    _run_budget.require_time(_run_budget.TIME_LIMIT, "a run")
    with pytest.raises(ValueError, match=r"^a run would take about 11 min; runs estimated to take more than "
                                         r"10 min are refused\. Use less\.$"):
        _run_budget.require_time(660.0, "a run", hint="Use less.")
    with pytest.raises(ValueError, match=r"about 3\.17e\+09 years"):
        _run_budget.require_time(1e17, "a run")
    with pytest.raises(ValueError):
        _run_budget.require_time(float("nan"), "a run")


@pytest.mark.parametrize("raised, message", [
    (MemoryError(), r"^the circuit ran out of memory \(about [\d.e+]+ GiB is left\); no result is returned\.$"),
    (MemoryError("std::bad_alloc"), r"^the circuit ran out of memory"),
    (MemoryError("Unable to allocate 8 GiB for an array."), r"^the circuit ran out of memory \(about [\d.e+]+ GiB is "
                                                           r"left\): Unable to allocate 8 GiB for an array; no "
                                                           r"result is returned\.$"),
])
def test_a_memory_error_says_what_ran_out(raised, message):
    with pytest.raises(MemoryError, match=message) as info:
        with _run_budget.naming_memory_errors("the circuit"):
            raise raised
    assert info.value is raised or info.value.__cause__ is raised


def test_schro_trotter_refuses_a_series_order_beyond_the_double_range():
    H = Circuit(1)
    H.h(0)
    with pytest.raises(ValueError, match=r"^order must be at most 170 \(.*\), got 171$"):
        schro_trotter(u0=np.ones(2), H1=H, H2=H, R=2.0, na=3, Nt=1, order=171, point=1.0,
                      backend="torch", device="cpu", dtype=np.complex128)
    assert np.all(np.isfinite(warped_profile(p_grid(3, 2.0), 170)))


# Past a norm of 6.4 the count is exact; below it expm_multiply may take
# fewer than the 55 it is estimated at.
@pytest.mark.parametrize("nx, T, sigma", [(3, 3e4, 0.2), (5, 1e3, 0.2), (8, 300.0, 0.2), (8, 1.0, 0.0), (6, 0.0, 0.2)])
def test_expm_multiply_cost_is_its_own_count(monkeypatch, nx, T, sigma):
    import scipy.sparse as sp
    import scipy.sparse.linalg._expm_multiply as internals

    from quorvex.library.equation.schrodingerization import expm_multiply_cost

    counted = []
    core = getattr(internals, "_expm_multiply_simple_core", None)
    if core is None:
        pytest.skip("this SciPy organises expm_multiply otherwise")

    def spy(A, B, t, mu, m_star, s, *args, **kwargs):
        counted.append(m_star * s)
        return core(A, B, t, mu, m_star, s, *args, **kwargs)

    monkeypatch.setattr(internals, "_expm_multiply_simple_core", spy)
    Nx, r = 2 ** nx, 0.05
    dx = (math.log(1000.0) - math.log(1e-4)) / (Nx + 1)
    A = (r - sigma ** 2 / 2) * first_order_derivative(Nx, dx)[0] + sigma ** 2 / 2 * second_order_derivative(Nx, dx)[0]
    A.resize(2 * Nx, 2 * Nx)
    A = sp.csc_matrix(A - r * sp.identity(2 * Nx))
    products, seconds = expm_multiply_cost(A, T)
    schro_classical(A, np.ones(2 * Nx), T=T, na=3, R=2.0, order=2, point=1.0)
    if T == 0:
        assert (products, seconds) == (0, 0.0)
    else:
        # the last run is the evolution's, after the estimate's own
        assert products == max(counted[-1], 55) and 0 < seconds < 10


def test_expm_multiply_is_priced_a_step_at_what_a_step_takes_here(monkeypatch):
    # A run's steps at the time one takes in this process, without the cost
    # of a call besides them (choosing the steps), which a run of one step
    # alone would have priced at every step (a fixed figure was a third of
    # a step on another machine).
    import scipy.sparse as sp

    clock = [0.0]

    def fake_run(B, u):
        norm = abs(B).sum(axis=0).max()
        clock[0] += 0.01 + 0.002 * math.ceil(norm / 9.9 - 1e-9)  # 10 ms a call, 2 ms a step
        return u

    monkeypatch.setattr(schrodingerization, "expm_multiply", fake_run)
    monkeypatch.setattr(_run_budget.time, "perf_counter", lambda: clock[0])
    A = sp.csc_matrix(np.diag(np.linspace(-1.0, 1.0, 16)))
    products, seconds = schrodingerization.expm_multiply_cost(A, 99.0)
    assert products == 55 * 10 and seconds == pytest.approx(10 * 0.002)


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 4,
                    reason="needs CPU affinity and four CPUs")
@pytest.mark.parametrize("cpus, setting, threads", [(2, None, 2), (4, "3", 3), (1, "6", 1), (4, "8", 4), (4, "x", 4)])
def test_time_estimates_count_the_threads_the_process_may_use(cpus, setting, threads):
    # An idle 8-core machine was assumed: on 2 cores the runs took 2.1-3.3 times their estimates.
    env = "" if setting is None else f"os.environ['OMP_NUM_THREADS'] = {setting!r}\n"
    out = run_python(
        "import os\n" + env +
        f"os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:{cpus}])\n"
        "from quorvex.library import _run_budget\n"
        "from quorvex.backend.pelmor import strovane\n"
        "print(_run_budget.usable_threads(), strovane.max_threads(), _run_budget.on_usable_threads(1.0))\n")
    count, runtime, scale = out.split()
    assert int(count) == threads and int(runtime) >= threads
    assert float(scale) == pytest.approx(8 / threads)
    rate = run_python(f"import os\nos.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:{cpus}])\n" + env +
                      "from quorvex.library import _run_budget\nprint(_run_budget.thread_rate(1.0, 8.0))\n")
    assert float(rate) == pytest.approx(max(1.0, 8.0 / threads))


def test_the_parallel_parts_of_the_estimates_scale_with_the_threads(usable_threads):
    H1, H2 = Circuit(13), Circuit(13)
    for q in range(12):
        H1.h(q)
        H2.x(q)
    usable_threads(8)
    trotter8 = trotter_cost(H1, H2, 7, 100, export=False)[2]
    usable_threads(2)
    trotter2 = trotter_cost(H1, H2, 7, 100, export=False)[2]
    # Mostly passes over states of 2**20 amplitudes on every thread, each at
    # the serial rate shared by 2 threads (the team's start stays).
    assert 2 < trotter2 / trotter8 <= 2.7
    usable_threads(1)
    assert trotter_cost(H1, H2, 7, 100, export=False)[2] > 1.8 * trotter2
    usable_threads(64)  # no faster than measured
    assert trotter_cost(H1, H2, 7, 100, export=False)[2] == trotter8
