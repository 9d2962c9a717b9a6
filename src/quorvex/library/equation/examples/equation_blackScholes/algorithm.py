"""
Black-Scholes Equation Algorithm Module

Solve the one-dimensional Black-Scholes equation based on the Schrödingerization method:
∂u/∂t + (1/2)σ²S²∂²u/∂S² + rS∂u/∂S - ru = 0
"""
# Compiled only: its source refuses to be imported (see quorvex._compiled),
# and the module keeps no name of the check.
from quorvex._compiled import refuse_source

refuse_source(__file__)
del refuse_source

import os
import sys
import time
from typing import Any, Dict

import numpy as np

try:
    from ..base import BaseAlgorithm, create_algorithm_logger
except ImportError:
    _algorithms_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if _algorithms_dir not in sys.path:
        sys.path.insert(0, _algorithms_dir)
    from base import BaseAlgorithm, create_algorithm_logger

import matplotlib

matplotlib.use("Agg")

from .....core import Circuit
from ...equation_parser import parse_equation


class BlackScholesEquationAlgorithm(BaseAlgorithm):
    """Black-Scholes Equation Algorithm

    Solves ∂u/∂t + (1/2)σ²S²∂²u/∂S² + rS∂u/∂S - ru = 0 in the log-price
    variable x = ln S.

    Supported solution methods:
    - Classical: Classical matrix exponentiation method
    - Trotter: Trotter decomposition method
    """

    def run(self, params=None, algo_dir: str = None, backend: str = "torch", device: str = "cpu",
            dtype=np.complex128) -> Dict[str, Any]:
        """Execute the Black-Scholes equation solving algorithm.

        Args:
            params: a dict of parsed parameters or a JSON string; None reads
                setup.json automatically.
            algo_dir: results directory; None derives it from the current
                working directory.
            backend, device, dtype: passed to the Trotter path.

        Returns:
            dict: the results of the selected solution method.
        """
        default_dir = algo_dir is None
        if default_dir:
            module_file = os.path.abspath(__file__)
            algo_dir = os.path.join(os.getcwd(), "results", "equation",
                                    os.path.basename(os.path.dirname(module_file)))
        try:
            if default_dir:
                os.makedirs(algo_dir, exist_ok=True)
            self.algo_dir = algo_dir
            self.logger = create_algorithm_logger(algo_dir)
            # The first line opens the log file: a directory that cannot be
            # written shows here, before any work.
            self.logger.info("=" * 50)
        except OSError as error:
            raise type(error)(f"The results directory {algo_dir} cannot be written to "
                              f"({error.strerror or error}).") from error
        self.logger.info("Stage 1/5: Parsing Black-Scholes equation parameters...")
        try:
            if params is None:
                import json
                setup = os.path.join(os.path.dirname(os.path.abspath(__file__)), "setup.json")
                with open(setup, "r", encoding="utf-8") as handle:
                    params = json.load(handle)
            eq = parse_equation(params)
        except Exception as e:
            self.logger.error(f"Parameter parsing failed: {e}")
            raise e

        method = eq.solver.type
        if method == "classical":
            return self._solve_classical(eq)
        elif method == "trotter":
            return self._solve_trotter(eq, backend=backend, device=device, dtype=dtype)
        raise ValueError(f"method {method} is not supported!")

    def _solve_classical(self, eq):
        """Solve the 1-D Black-Scholes equation using the classical Schrödingerization method.

        A finite-difference system matrix is built and evolved to time T by
        matrix exponentiation.

        Args:
            eq: an Equation returned by parse_equation.

        Returns:
            dict: the results.
        """
        from ...._run_budget import naming_memory_errors, require_memory, require_time
        from ...schrodingerization import circuit_classical, expm_multiply_cost, schro_classical as schro

        L, T, source, nx, na, R, point, order, f0 = eq.get_common_coefficients()
        bd = eq.boundary.type
        r = eq.get_parameter("r")
        sigma = eq.get_parameter("σ")
        K = eq.get_parameter("K")
        default_L1 = np.log(0.0001)
        L1 = eq.get_parameter("L1", default_L1)
        default_L2 = np.log(10 * K)
        L2 = eq.get_parameter("L2", default_L2)
        Nx = 2 ** nx
        dx = self._grid_spacing(L1, L2, Nx, derived=self._derived_L2(eq, K))
        # A rising drift r - σ²/2 >= 0 takes the forward difference, its
        # upwind side. For a falling one the forward difference is
        # anti-diffusive once |r - σ²/2| dx > σ²/2 (r = -0.8, σ = 0.2 at
        # nx = 8: u from -113 to 106 where a call is worth 0 to 7): it takes
        # the operator the Trotter circuits carry, the central difference
        # while that is monotone and the backward one beyond.
        drift = r - 0.5 * (sigma * sigma)  # sigma ** 2 would raise where the check below names the key
        forward = drift >= 0
        size = self._checked_coefficients(r, sigma, K, T, dx, L1, forward)
        # expm_multiply picks its step count from norm estimates of the
        # powers of T A up to the ninth: past the ninth root of the largest
        # double they overflow and the count cannot be formed at all.
        if not size <= np.finfo(float).max ** (1 / 9):
            raise ValueError(f"'T', 'r' and 'σ' (T = {T}, r = {r}, σ = {sigma}) make T A too large to evolve: "
                             f"its norm, about {size:.3g}, exceeds {np.finfo(float).max ** (1 / 9):.3g}")
        # The difference builders work on dense Nx x Nx arrays, up to four at once.
        require_memory(32 * Nx ** 2, f"the dense finite-difference matrices of nx = {nx} ({Nx} x {Nx})")
        x = np.linspace(L1 + dx, L2 - dx, Nx)
        payoff = f0(x)
        u0 = np.concatenate((payoff, self._sources(r, sigma, K, L1, dx, Nx, forward)))

        log = self.logger.info
        log(f"- Risk-free rate r = {r}")
        log(f"- Volatility σ = {sigma}")
        log(f"- Strike price K = {K}")
        log(f"- Final time T = {T}")
        log(f"- Spatial qubits nx = {nx}")
        log(f"- Ancilla qubits na = {na}")
        log("Stage 1/5: Parameter parsing complete")
        log("=" * 50)
        log("Stage 2/5: Building finite difference matrix...")

        from ...differential_operator.ostrival import first_order_derivative, second_order_derivative

        if forward:
            A1, _ = first_order_derivative(N=Nx, dx=dx)
            A2, _ = second_order_derivative(N=Nx, dx=dx)
            A = self._with_sources(drift * A1 + (0.5 * sigma ** 2) * A2, Nx, r)
        else:
            A = self._central_operator(r, sigma, dx, Nx)
        # expm_multiply takes a number of products with A that grows with
        # ||T A||: refused here when they cannot finish.
        products, seconds = expm_multiply_cost(A, T)
        require_time(seconds, f"Evolving to 'T' = {T} with 'r' = {r} and 'σ' = {sigma} ({products:.3g} products of "
                              f"expm_multiply with the {A.shape[0]} x {A.shape[0]} operator)",
                     hint="A smaller 'T', 'σ' or 'nx' needs fewer.")
        log("Stage 2/5: Finite difference matrix complete")
        log("=" * 50)
        log("Stage 3/5: Starting computation...")

        with naming_memory_errors(f"The classical evolution of nx = {nx} to 'T' = {T}"):
            start_time = time.time()
            u = schro(A, u0, T=T, na=na, R=R, order=order, point=point)
            qc = circuit_classical(nx + 1, na)
            end_time = time.time()
            u = u[:Nx] + np.exp(x)
            self._require_finite(u, f"Black-Scholes solution (r = {r}, σ = {sigma}, K = {K}, T = {T})")
            self._check_prices(x, u, payoff, self._reported_points(K, L1, dx, Nx), r, sigma, K, T, nx, L2 - L1)
            return self._finish(eq, bd, end_time - start_time, f"1D Black Scholes Classical nx={nx} na={na} T={T}",
                                x, u, self._reported_points(K, L1, dx, Nx), {"n_points": 2 ** nx, "dx": dx}, qc)

    @staticmethod
    def _checked_coefficients(r, sigma, K, T, dx, L1, forward):
        """Refuse a set-up whose operator coefficients are not finite.

        sigma ** 2 raises OverflowError from sigma = 1e155 on, and a coefficient
        that overflows to inf turns the evolution into NaN or stops it with an
        unrelated error; each is a ValueError naming the keys it comes from, as
        a non-finite key itself is. Returns a bound on the 1-norm of T A.
        """
        sigma2 = float(sigma) * float(sigma)
        if not np.isfinite(sigma2):
            raise ValueError(f"'σ' = {sigma} is too large: σ**2 = {sigma2} is not finite")
        derived = [
            ("r - σ**2/2", float(r) - 0.5 * sigma2, "'r' and 'σ'"),
            ("σ**2/(2 dx**2)", 0.5 * sigma2 / (dx * dx), "'σ', 'L1' and 'L2'"),
            ("(r - σ**2/2)/dx", (float(r) - 0.5 * sigma2) / dx, "'r', 'σ', 'L1' and 'L2'"),
        ]
        # σ**2 is finite from here on: the weights of the ends' outside points
        # can be formed, and are checked in turn.
        with np.errstate(over="ignore", invalid="ignore"):
            left, right = BlackScholesEquationAlgorithm._sources(r, sigma, K, L1, dx, 2, forward)
        derived += [("the right boundary's source K times the weight of the point beyond the grid", float(right),
                     "'K', 'r' and 'σ'"),
                    ("the left boundary's source e^L1 times the weight of the point before the grid", float(left),
                     "'L1', 'r' and 'σ'")]
        rate = abs(derived[1][1]) * 4 + abs(derived[2][1]) * 2 + abs(float(r))
        derived.append(("T times the operator's size", float(T) * rate, "'T', 'r' and 'σ'"))
        for what, value, keys in derived:
            if not np.isfinite(value):
                raise ValueError(f"{keys} (r = {r}, σ = {sigma}, K = {K}, T = {T}, dx = {dx}) give {what} = "
                                 f"{value}, which is not finite")
        return derived[-1][1]

    @staticmethod
    def _trotter_diffusion(r, sigma, dx):
        """The coefficient of the second difference that the Trotter circuits carry.

        Their drift is the central difference, antisymmetric, so that its step
        is a unitary. It keeps the evolution monotone only while
        |r - σ²/2| dx <= σ²; beyond, the central difference's weight of one
        neighbour turns negative and the prices oscillate (r = -0.8, σ = 0.2
        at nx = 8: 19% off the closed form). There the upwind difference is
        carried instead: the central one plus |r - σ²/2| dx / 2 times the
        second difference, which joins the symmetric part.
        """
        drift = r - 0.5 * sigma ** 2
        if abs(drift) * dx <= sigma ** 2:
            return 0.5 * sigma ** 2
        return 0.5 * sigma ** 2 + 0.5 * abs(drift) * dx

    @staticmethod
    def _boundary_weights(r, sigma, dx, forward):
        """(left, right): the weights that the first grid point gives its outside neighbour at L1,
        and the last one its outside neighbour at L2, in the difference the operator uses.

        The forward difference of the drift reaches only to the right: there
        the weight is σ²/(2 dx²) + (r - σ²/2)/dx, on the left σ²/(2 dx²). The
        operator of the Trotter circuits, its diffusion D and the central
        difference, gives D/dx² -+ (r - σ²/2)/(2 dx).
        """
        drift = r - 0.5 * sigma ** 2
        if forward:
            c2 = 0.5 * sigma ** 2 / dx ** 2
            return c2, c2 + drift / dx
        c2 = BlackScholesEquationAlgorithm._trotter_diffusion(r, sigma, dx) / dx ** 2
        c1 = drift / (2 * dx)
        return c2 - c1, c2 + c1

    @staticmethod
    def _sources(r, sigma, K, L1, dx, Nx, forward):
        """The second half of the initial vector: the boundary values times their weights.

        u = V - S is -K e^(-r t) beyond the right end (V = S - K e^(-r t)) and
        -S = -e^L1 at the left end, where a call is worth nothing. The last
        entry carries the right one and decays at the rate r; the first the
        left one, constant in time. Each enters its end's row with the
        coefficient -1 (`_with_sources`). The entries between are not coupled.
        """
        left, right = BlackScholesEquationAlgorithm._boundary_weights(r, sigma, dx, forward)
        sources = np.full(max(Nx, 2), K * right)
        sources[0] = left * np.exp(L1)
        return sources

    @staticmethod
    def _with_sources(grid, Nx, r):
        """The operator of the grid's Nx x Nx ``grid`` operator with its boundary sources.

        On the grid half ``grid`` - r, the sources' half -r but 0 on its first
        entry (the left source, constant in time), and -1 from the first grid
        point to the left source, from the last one to the right source (the
        last entry). A one-point grid gets a third entry, so that its two
        sources stay apart.
        """
        import scipy.sparse as sparse

        m = max(Nx, 2)
        size = Nx + m
        diagonal = np.full(size, -float(r))
        diagonal[Nx] = 0.0
        couplings = sparse.csr_matrix(([-1.0, -1.0], ([0, Nx - 1], [Nx, size - 1])), shape=(size, size))
        A = sparse.block_diag([sparse.csr_matrix(grid), sparse.csr_matrix((m, m))], format="csr")
        return (A + couplings + sparse.diags(diagonal, format="csr")).tocsr()

    @staticmethod
    def _rate_range(r, diffusion, dx, Nx):
        """Smallest and largest eigenvalue of the symmetric part of the operator the Trotter circuits carry.

        That part is ``diffusion`` D2 - r on the grid half, -r on the source half
        but 0 on the left source, and -1/2 between each end grid point and its
        source: -r plus the spectrum of the tridiagonal c [1, -2, 1]
        (c = diffusion/dx²) bordered by -1/2 at both ends, with r on the left
        border's diagonal. Taken of a chain of 65,536 grid points at most
        (within 1e-9 c of the full one's ends), and of the matrix divided by c,
        so that no entry overflows.
        """
        from scipy.linalg import eigvalsh_tridiagonal

        c = float(diffusion) / (dx * dx)
        if c == 0:
            # Two uncoupled pairs, each end grid point with its source, and -r elsewhere.
            root = 0.5 * (r * r + 1) ** 0.5
            return min(-0.5 - r, -0.5 * r - root), max(0.5 - r, -0.5 * r + root)
        m = min(Nx, 1 << 16)
        diagonal = np.concatenate(([r / c], np.full(m, -2.0), [0.0]))
        off = np.concatenate(([-0.5 / c], np.ones(m - 1), [-0.5 / c]))
        # Each end by itself: bisection finds one eigenvalue in O(m), all of them in O(m^2).
        lowest, highest = (float(eigvalsh_tridiagonal(diagonal, off, select="i", select_range=(i, i))[0])
                           for i in (0, m + 1))
        # Bisection finds them to about 1e-16 of the matrix's norm, 4c: the
        # sources' eigenvalues, near 0, drown in that once c is large (σ = 1e10:
        # 7e5 where they are 1e-21). Gershgorin's discs of the matrix with the
        # sources' rows divided by s and columns multiplied by s bound the
        # largest by max(0, -r) + 1/(2s) for s <= 2c (s = 1: by 1/2 - min(r, 0)).
        s = max(1.0, 2 * c)
        bound = max(0.5 / s - min(r, 0.0), -r, -c - r + 0.5 * s)
        return c * lowest - r, min(c * highest - r, bound)

    @staticmethod
    def _central_operator(r, sigma, dx, Nx):
        """The operator the Trotter circuits carry, sparse: D D2 + (r - σ²/2) C1 on the grid (C1 the
        central difference, D the diffusion of `_trotter_diffusion`) with its sources (`_with_sources`)."""
        import scipy.sparse as sparse

        diffusion = BlackScholesEquationAlgorithm._trotter_diffusion(r, sigma, dx)
        c2, c1 = diffusion / dx ** 2, (r - 0.5 * sigma ** 2) / (2 * dx)
        grid = sparse.diags([np.full(Nx - 1, c2 - c1), np.full(Nx, -2 * c2), np.full(Nx - 1, c2 + c1)], [-1, 0, 1])
        return BlackScholesEquationAlgorithm._with_sources(grid, Nx, r)

    @staticmethod
    def _trotter_circuits(nx, dx, dt, R, r, sigma, diffusion, TDiff):
        """(H1, H2): one Trotter step's circuits, the symmetric part's (divided by R) and the drift's.

        Qubit nx tells the grid (0) from the sources (1); the last grid point
        couples to the right source, the first to the left one, which alone
        of the sources does not decay: a phase undoes -r there.
        """
        first = [0] * nx
        H1 = Circuit(nx + 1)
        func1 = (diffusion * TDiff(n=nx, dx=dx, order=2)).data()[0]
        H1.append(func1(dt / R), target=range(nx), control=nx, control_state="0")
        H1.mcrx(dt / R, range(nx), nx)
        H1.mcrx(dt / R, range(nx), nx, control_state=first)
        H1.gp((-r) * dt / R)
        H1.unitary([[np.exp(1j * r * dt / R)]], target=[], control=list(range(nx + 1)), control_state=first + [1])

        H2 = Circuit(nx + 1)
        func2 = ((r - sigma ** 2 / 2) * TDiff(n=nx, dx=dx, order=1)).data()[1]
        H2.append(func2(dt), target=range(nx), control=nx, control_state="0")
        H2.mcry(dt, range(nx), nx)
        H2.mcry(dt, range(nx), nx, control_state=first)
        return H1, H2

    @staticmethod
    def _derived_L2(eq, K):
        if eq.get_parameter("L2", None) is not None:
            return ""
        return f"L2 = ln(10 K) was derived from K = {K}, not given"

    def _solve_trotter(self, eq, backend: str = "torch", device: str = "cpu", dtype=np.complex128):
        import math

        from ...._run_budget import gib, naming_memory_errors, require_memory, require_resources
        from ...differential_operator import TDiff
        from ...schrodingerization import (
            P_DOMAIN_LEVEL,
            TROTTER_SPLIT_LEVEL,
            check_options,
            check_profile_order,
            p_domain_level,
            p_domain_needs,
            p_grid,
            p_points_needed,
            p_spacing_limit,
            profile_reach,
            readout_index,
            schro_trotter as schro,
            trotter_cost,
            trotter_product,
        )

        L, T, source, nx, na, R, point, order, f0 = eq.get_common_coefficients()
        bd = eq.boundary.type
        r = eq.get_parameter("r")
        sigma = eq.get_parameter("σ")
        K = eq.get_parameter("K")
        dt = eq.solver.dt
        Nt = self._step_count(T, dt)
        default_L1 = np.log(0.0001)
        L1 = eq.get_parameter("L1", default_L1)
        default_L2 = np.log(10 * K)
        L2 = eq.get_parameter("L2", default_L2)
        # The difference circuits act on the nx grid qubits.
        if nx < 1:
            raise ValueError(f"'nx' must be at least 1 for the trotter solver, got {nx}")
        Nx = 2 ** nx
        dx = self._grid_spacing(L1, L2, Nx, derived=self._derived_L2(eq, K))
        self._checked_coefficients(r, sigma, K, T, dx, L1, False)
        # The circuit's state is the largest array of this path.
        require_memory(16 << (nx + 1 + na), f"the state vector of nx + 1 + na = {nx + 1 + na} qubits")
        check_options(na, R, order, point)
        check_profile_order(order)
        # The read-out recovers u at p only while p >= lambda T, lambda the
        # largest growth rate of the operator; below it the result is wrong,
        # however fine the steps (r = -5: 131 where the solution reaches 7,698).
        diffusion = self._trotter_diffusion(r, sigma, dx)
        lowest, rate = self._rate_range(r, diffusion, dx, Nx)
        p_star = float(p_grid(na, R)[readout_index(na, R, point)])
        if rate > 0 and p_star < rate * T * (1 - 1e-12):
            raise ValueError(f"'point' = {point} reads the solution out at p = {p_star:.6g}, but 'r' = {r} and "
                             f"'σ' = {sigma} make it grow at the rate {rate:.6g} (the largest eigenvalue of the "
                             f"symmetric part of the operator), and the Trotter read-out recovers it only at "
                             f"p >= rate * 'T' = {rate * T:.6g}: the result would be wrong. A 'point' of at least "
                             f"that (with 'R' above point / pi), or a smaller 'T', is needed.")
        # Its domain of dependence reaches -lowest * T above p*: the periodic p
        # domain must hold it with the profile's tail, or the read-out wraps
        # around (σ = 0.4 at the shipped R = 2: 11% off), and its points must
        # resolve the profile (its order-th derivative jumps at p = 0).
        reach = max(-lowest, 0.0) * T
        spacing, limit = 2 * math.pi * R / (1 << na), p_spacing_limit(order)
        if p_domain_level(na, R, point, order, reach) > P_DOMAIN_LEVEL or spacing > limit:
            R_needed, na_needed = p_domain_needs(point, order, reach)
            if R >= R_needed:
                R_needed, na_needed = R, p_points_needed(R, order)
            depth = profile_reach(order, P_DOMAIN_LEVEL * math.exp(-p_star))
            # What the run on that grid would take: its circuits' records and
            # state grow with na (nx = 8 at na = 12: some GiB).
            try:
                needs = trotter_cost(*self._trotter_circuits(nx, dx, dt, R_needed, r, sigma, diffusion, TDiff),
                                     na_needed, Nt)[1]
                memory = f", where the run takes about {gib(needs)} of memory"
            except ValueError:  # a step the difference circuits cannot take: refused later on its own
                memory = ""
            raise ValueError(f"'R' = {R} and 'na' = {na} give the Trotter read-out too short or too coarse a p "
                             f"domain: reading out at p = {p_star:.3g} after 'T' = {T} draws on p up to "
                             f"{p_star + reach:.4g} ({-lowest:.4g}, the fastest decay rate of the operator at "
                             f"'σ' = {sigma}, 'r' = {r} and nx = {nx}, times 'T'), and the periodic domain of "
                             f"length 2 pi R = {2 * math.pi * R:.4g} must reach {depth:.3g} beyond that (where "
                             f"the warped profile of 'order' = {order} falls below {P_DOMAIN_LEVEL:g} e^-p), "
                             f"with p points at most {limit:.3g} apart (now {spacing:.3g}); else the result is "
                             f"wrong. 'R' >= {math.ceil(R_needed * 100) / 100:g} and 'na' >= {na_needed} are "
                             f"needed{memory}; a smaller 'T', 'r', 'σ' or 'nx' needs less.")
        x = np.linspace(L1 + dx, L2 - dx, Nx)
        payoff = f0(x)
        u0 = np.concatenate((payoff, self._sources(r, sigma, K, L1, dx, Nx, False)))

        log = self.logger.info
        log(f"- Risk-free rate r = {r}")
        log(f"- Volatility σ = {sigma}")
        log(f"- Strike price K = {K}")
        log(f"- Final time T = {T}")
        log(f"- Time step dt = {dt}")
        log(f"- Spatial qubits nx = {nx}")
        log(f"- Ancilla qubits na = {na}")
        log("Stage 1/5: Parameter parsing complete")
        log("=" * 50)
        log("Stage 2/5: Building quantum circuit...")

        H1, H2 = self._trotter_circuits(nx, dx, dt, R, r, sigma, diffusion, TDiff)
        # Every step is executed gate by gate: a step count that cannot fit or
        # finish is refused before the circuit is built.
        step_gates, nbytes, seconds = trotter_cost(H1, H2, na, Nt)
        require_resources(nbytes, seconds, f"'dt' = {dt} with 'T' = {T} ({Nt} Trotter steps of {step_gates} gates "
                                           f"on nx + 1 + na = {nx + 1 + na} qubits)",
                          hint="A larger 'dt', or a smaller 'nx' or 'na', needs fewer.")
        # On a sound p grid the read-out is the product of the steps'
        # exponentials of the operator's symmetric and antisymmetric parts:
        # its splitting error, first order in dt, is that product's distance
        # from the exact evolution (nx = 4, r = 1, dt = 1: 5% off).
        end = self._reported_points(K, L1, dx, Nx)
        exact = None
        if end:
            A = self._central_operator(r, sigma, dx, Nx)
            split, exact = trotter_product(A, u0, dt, Nt)
            largest = float(np.max(np.abs(exact[:end] + np.exp(x[:end]))))
            off = float(np.max(np.abs(split[:end] - exact[:end]))) / largest if largest > 0 else 0.0
            if off > TROTTER_SPLIT_LEVEL:
                # Named as a whole fraction of T, so that following it reaches T.
                steps = math.ceil(T / (dt * TROTTER_SPLIT_LEVEL / off * 0.9))
                raise ValueError(f"'dt' = {dt} is too long a Trotter step for this set-up ('r' = {r}, 'σ' = {sigma}, "
                                 f"nx = {nx}): the {Nt} steps alone, exactly exponentiated, end {off:.2%} of the "
                                 f"largest option value ({largest:.4g}) away from the exact evolution on the "
                                 f"points reported, more than the {TROTTER_SPLIT_LEVEL:.2%} accepted, and the "
                                 f"result would be that far off. A 'dt' of at most T / {steps} = "
                                 f"{T / steps:.12g} is needed (first order: the error shrinks with 'dt').")

        # The steps are int(T / dt): where they fall short of T the values are
        # those of an earlier time, and the caller must hear of it.
        if Nt * dt < T * (1 - 1e-9):
            import warnings
            steps = math.ceil(T / dt * (1 - 1e-9))
            # Compiled, this module runs no frame of its own: the warning
            # names the line that called run.
            warnings.warn(f"'T' = {T} is not a whole number of steps of 'dt' = {dt} (T / dt = {T / dt!r}): the "
                          f"Trotter path takes int(T / dt) = {Nt} steps, so its values are the option prices at "
                          f"time {Nt * dt:.6g}, not at 'T'. A 'dt' that divides 'T' (such as T / {steps} = "
                          f"{T / steps:.12g}) reaches 'T'.", UserWarning)

        log("Stage 2/5: Quantum circuit complete")
        log("=" * 50)
        log("Stage 3/5: Starting quantum circuit execution...")
        log(f"- Total time steps: {Nt}")

        # Memory that other processes take meanwhile can still run out, anywhere
        # from the circuit to the OpenQASM files: said as such, with what ran out.
        with naming_memory_errors(f"The Trotter run of {Nt} steps on nx + 1 + na = {nx + 1 + na} qubits"):
            start_time = time.time()
            u, qc = schro(u0=u0, H1=H1, H2=H2, R=R, na=na, Nt=Nt, order=order, point=point,
                          backend=backend, device=device, dtype=dtype)
            end_time = time.time()
            u = u[:Nx] + np.exp(x)
            self._require_finite(u, f"Black-Scholes solution (r = {r}, σ = {sigma}, K = {K}, T = {T}, dt = {dt})")
            if exact is not None:
                self._check_trotter_run(x, u, exact, end, dt, R, na)
            self._check_prices(x, u, payoff, end, r, sigma, K, Nt * dt, nx, L2 - L1)
            return self._finish(eq, bd, end_time - start_time,
                                f"1D Black Scholes Lie-Trotter nx={nx} na={na} T={T} dt={dt}", x, u,
                                self._reported_points(K, L1, dx, Nx),
                                {"n_points": 2 ** nx, "dx": dx, "dt": dt, "nt": Nt}, qc, H1, H2)

    def _finish(self, eq, bd, seconds, name, x, u, end, grid, *circuits):
        """Either path's last stages: the solution plot, the circuit files and the result."""
        log = self.logger.info
        log(f"- Actual computation time: {seconds:.4f} seconds")
        log("Stage 3/5: Quantum circuit execution complete")
        log("=" * 50)
        log("Stage 4/5: Generating solution visualization...")
        plot = self._generate_solution_plot(name, np.exp(x[:end]), u[:end], xlabel="S", ylabel="Option Price",
                                            bd=bd, ul=eq.boundary.left_value, ur=eq.boundary.right_value)
        log("Stage 4/5: Solution visualization complete")
        log("=" * 50)
        log("Stage 5/5: Generating quantum circuit diagrams...")
        circuit, qasm_files = self._generate_circuit_plots(name, *circuits)
        log("Stage 5/5: Quantum circuit diagrams complete")
        log("=" * 50)
        log("All stages complete, computation successful！")
        log("=" * 50)
        return {
            "status": "ok",
            "message": "Black-Scholes equation solved",
            "grid": grid,
            "x": np.exp(x[:end]).tolist(),
            "u": u[:end].tolist(),
            "circuit": circuit,
            "qasm_files": qasm_files,
            "plot": {"format": "svg", "filename": plot},
        }

    # A Trotter run further than this share of the largest option value from
    # its own operator's exact evolution is warned of; so is a value of either
    # path further from a call's closed-form price C than _PRICE_SHARE of C
    # plus _PRICE_FLOOR of the largest C, each point judged by its own price.
    _RUN_LEVEL = 0.01
    _PRICE_SHARE = 0.05
    _PRICE_FLOOR = 0.005

    @staticmethod
    def _step_count(T, dt):
        """Whole steps of ``dt`` in ``T``: T / dt rounded where it lies within 1e-9 of a whole number
        (0.3 / 0.05 is 5.999... in floating point), truncated otherwise."""
        steps = T / dt
        if not np.isfinite(steps):
            raise ValueError(f"'T' = {T} and 'dt' = {dt} give no step count: T / dt = {steps} is not finite")
        nearest = round(steps)
        return int(nearest) if abs(steps - nearest) <= 1e-9 * max(nearest, 1) else int(steps)

    def _warn(self, message):
        """Log ``message`` and raise it as a UserWarning; the result is still returned."""
        import warnings

        self.logger.warning(message)
        # Compiled, this module runs no frame of its own: the warning names the
        # line that called run.
        warnings.warn(message, UserWarning)

    def _check_trotter_run(self, x, u, exact, end, dt, R, na):
        """Warn when the circuit's values on the reported points are further than _RUN_LEVEL of the
        largest option value from the exact evolution of the operator its steps carry.

        The step size and p domain are checked before the run; the circuits'
        own discretisation of each step (the difference circuits split into
        pair rotations, the boundary coupling) is checked only here.
        """
        reference = exact[:end] + np.exp(x[:end])
        largest = float(np.max(np.abs(reference)))
        error = np.abs(u[:end] - reference)
        i = int(np.argmax(error))
        off = float(error[i]) / largest if largest > 0 else 0.0
        if off > self._RUN_LEVEL:
            self._warn(f"The Trotter run's option values end {off:.2%} of the largest one ({largest:.4g}) away "
                       f"from the exact evolution of the operator its circuits carry ({u[i]:.4g} against "
                       f"{reference[i]:.4g} at S = {np.exp(x[i]):.4g}), more than the {self._RUN_LEVEL:.0%} "
                       f"accepted: the circuits' steps are that far off. A smaller 'dt' (now {dt}) makes each "
                       f"step's circuit closer to its exponential; a larger 'R' (now {R}) and 'na' (now {na}) "
                       f"a finer read-out.")

    def _check_prices(self, x, u, payoff, end, r, sigma, K, T, nx, length):
        """Warn when a reported value of a European call is further from its closed-form price C than
        _PRICE_SHARE of C plus _PRICE_FLOOR of the largest C, naming the point furthest beyond that;
        say where the values leave the bounds that every call price meets,
        max(S - K e^{-rT}, 0) <= V <= S.

        Each point is judged by its own price: against the largest price
        alone, values far off where the call is worth little pass (a value of
        4.5 where the price is 3e-49). Only the call's payoff -min(e^x, K) has
        a closed form: a run of any other f0 is not checked. Where the drift
        outweighs the diffusion on the grid (|r - σ²/2| dx > σ²), the drift's
        upwind difference adds as much diffusion as there is: the message
        names the nx that avoids it.
        """
        import math

        if not end or not np.allclose(payoff, -np.minimum(np.exp(x), K), rtol=1e-12, atol=0):
            return
        from ._summary import call_price

        S, V = np.exp(x[:end]), u[:end]
        closed = call_price(S, K, r, sigma, T)
        largest = float(np.max(closed))
        error = np.abs(V - closed)
        accepted = self._PRICE_SHARE * closed + self._PRICE_FLOOR * largest
        beyond = error > accepted
        if not beyond.any():
            return
        # The point furthest beyond what it may be off; where nothing may be
        # (every price 0), the one furthest off.
        with np.errstate(divide="ignore", invalid="ignore"):
            excess = np.where(accepted > 0, error / accepted, np.inf)
        worst = np.flatnonzero(excess == excess[beyond].max())
        i = int(worst[np.argmax(error[worst])])
        if accepted[i] > 0:
            share = f"{excess[i]:.3g} times the {accepted[i]:.4g} accepted there"
        else:
            share = "where the price is 0 on every point reported"
        message = (f"The option values are off the closed-form Black-Scholes price C by more than "
                   f"{self._PRICE_SHARE:.0%} of C plus {self._PRICE_FLOOR:.1%} of the largest C ({largest:.4g}) "
                   f"at {int(beyond.sum())} of {end} points reported; the furthest beyond it is S = {S[i]:.4g}: "
                   f"V = {V[i]:.4g} against C = {closed[i]:.4g}, {error[i]:.4g} off, {share}")
        outside = np.maximum(np.maximum(S - K * np.exp(-r * T), 0.0) - V, V - S)
        j = int(np.argmax(outside))
        if outside[j] > 1e-9 * float(np.max(S)):
            message += (f"; the values leave the bounds every call price meets, max(S - K e^(-rT), 0) <= V <= S, "
                        f"by up to {outside[j]:.4g} (at S = {S[j]:.4g})")
        message += f": the grid of nx = {nx} is too coarse for 'r' = {r} and 'σ' = {sigma}."
        rate = abs(r - 0.5 * sigma ** 2)
        spacing = length / (2 ** nx + 1)
        if rate * spacing > sigma ** 2 and sigma > 0:
            needed = max(math.ceil(math.log2(length * rate / sigma ** 2 - 1)), nx + 1)
            message += (f" The drift |r - σ²/2| = {rate:.4g} outweighs the diffusion on it (|r - σ²/2| dx = "
                        f"{rate * spacing:.4g} > σ² = {sigma ** 2:.4g}), and its upwind difference adds more "
                        f"diffusion than σ gives: nx >= {needed} makes dx <= σ²/|r - σ²/2| = "
                        f"{sigma ** 2 / rate:.4g}.")
        else:
            message += " A larger 'nx' brings the values closer."
        self._warn(message)

    @staticmethod
    def _reported_points(K, L1, dx, Nx):
        """How many grid points the result keeps: those below about S = 2K, clamped to the grid (a grid
        starting above 2K keeps none rather than counting from the top)."""
        return min(max(int((np.log(2 * K) - L1) / dx), 0), Nx)

if __name__ == "__main__":
    try:
        result = BlackScholesEquationAlgorithm().run()
    except OSError as error:
        # One sentence, naming the directory: no traceback for a place that
        # cannot be written.
        print(error, file=sys.stderr)
        sys.exit(1)
    from ._summary import setup_equation, summary_lines
    print("\n".join(summary_lines(result, setup_equation())))
    print("Files in " + os.path.dirname(result["plot"]["filename"]) + ": "
          + ", ".join(os.path.basename(path) for path in
                      [result["plot"]["filename"], *result["circuit"], *result["qasm_files"]]))
