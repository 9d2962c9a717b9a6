"""Born-machine objectives scored from a model's exact probability vector.

A Born machine's ``probabilities(parameters)`` gives one probability per
computational basis state, entry i for basis state i in the numbering of
``binary_samples_to_indices``.  The objectives below compare that vector
with observed bit strings or with a fixed target distribution; nothing is
estimated from samples of the model.
"""
# Compiled only: its source refuses to be imported (see quorvex._compiled),
# and the module keeps no name of the check.
from quorvex._compiled import refuse_source

refuse_source(__file__)
del refuse_source

from dataclasses import dataclass

import torch

from .... import _memory
from ..tensor import binary_samples_to_indices
from .supervised import batch_inputs, validate_objective_value


@dataclass(frozen=True)
class BornMachineNLLObjective:
    """Exact negative log-likelihood for observed binary samples."""

    epsilon: float = 1e-12

    def __post_init__(self) -> None:
        if self.epsilon <= 0:
            raise ValueError("epsilon must be positive.")

    def __call__(self, model, batch, parameters) -> torch.Tensor:
        probabilities = model.probabilities(parameters)
        samples = batch_inputs(batch)
        num_qubits = getattr(model, "num_qubits", None)
        indices = binary_samples_to_indices(samples, num_qubits).to(probabilities.device)
        # The floor keeps a sample the model deems impossible finite: it costs
        # -log(epsilon) instead of an infinity.
        likelihoods = probabilities[indices].clamp_min(self.epsilon)
        value = -torch.log(likelihoods).mean()
        return validate_objective_value(value)


# The kernel is built from the 2^n x 2^n XOR table (64-bit integers) and
# summed one qubit at a time: up to three integer and two value arrays of
# that size are held at once (measured: 33 to 34 bytes an entry in float64).
_KERNEL_INTEGER_ARRAYS = 3
_KERNEL_VALUE_ARRAYS = 2
# A kernel this small is not worth a look at the memory left.
_KERNEL_ALWAYS_FITS = 1 << 26


def _require_kernel_room(num_qubits, dtype, device):
    """Refuse with MemoryError a kernel on ``num_qubits`` qubits that the memory left cannot hold.

    Past that, PyTorch's allocator fails midway, or the operating system ends
    the process. The memory of a CUDA device is its free memory; other
    devices are not checked.
    """
    entries = 4 ** num_qubits
    value_size = torch.empty((), dtype=dtype).element_size()
    needed = entries * (8 * _KERNEL_INTEGER_ARRAYS + value_size * _KERNEL_VALUE_ARRAYS)
    if needed <= _KERNEL_ALWAYS_FITS:
        return
    if device.type == "cpu":
        bounds = _memory.memory_bounds()
    elif device.type == "cuda":
        bounds = [(torch.cuda.mem_get_info(device)[0], "the memory free on " + str(device))]
    else:
        return
    if not bounds:
        return
    room, bound = min(bounds)
    if needed > room:
        side = 1 << num_qubits
        raise MemoryError(
            f"The MMD objective's kernel on {num_qubits} qubits ({side} x {side} entries, built from as many "
            f"Hamming distances) would need about {_memory.gib(needed)} of memory; this process may use about "
            f"{_memory.gib(room)} ({bound})."
        )


@dataclass(frozen=True)
class BornMachineMMDObjective:
    """Exact squared MMD using an RBF kernel on Hamming distance.

    The kernel is dense, 2^n x 2^n on n qubits: its memory grows as 4^n, and
    a kernel that the memory left cannot hold is refused with MemoryError
    before it is built.
    """

    bandwidth: float = 1.0

    def __post_init__(self) -> None:
        if self.bandwidth <= 0:
            raise ValueError("bandwidth must be positive.")

    def __call__(self, model, batch, parameters) -> torch.Tensor:
        probabilities = model.probabilities(parameters)
        num_qubits = int(model.num_qubits)
        indices = binary_samples_to_indices(batch_inputs(batch), num_qubits)
        dimension = 1 << num_qubits
        device = probabilities.device
        dtype = probabilities.dtype
        _require_kernel_room(num_qubits, dtype, device)

        counts = torch.bincount(indices.to(device), minlength=dimension).to(dtype=dtype)
        empirical = counts / counts.sum()

        states = torch.arange(dimension, device=device)
        xor = torch.bitwise_xor(states.reshape(-1, 1), states.reshape(1, -1))
        hamming = torch.zeros_like(xor, dtype=dtype)
        for wire in range(num_qubits):
            hamming = hamming + ((xor >> wire) & 1).to(dtype)
        # For bit vectors the Hamming distance is the squared Euclidean
        # distance, so this is the Gaussian RBF kernel on the basis states.
        kernel = torch.exp(-hamming / self.bandwidth)

        difference = probabilities - empirical
        value = difference @ kernel @ difference
        return validate_objective_value(value)


@dataclass(frozen=True)
class BornMachineKLDivergenceObjective:
    """Exact ``KL(target || model)`` for a normalized target distribution."""

    target_probabilities: object
    epsilon: float = 1e-12

    def __post_init__(self) -> None:
        if self.epsilon <= 0:
            raise ValueError("epsilon must be positive.")
        given = self.target_probabilities
        target = torch.as_tensor(given)
        if not target.is_floating_point():
            target = target.to(torch.float64)
        elif not hasattr(given, "dtype"):
            # Python floats: torch's default dtype (float32) would round
            # them; only a tensor or an array brings a dtype of its own.
            target = torch.as_tensor(given, dtype=torch.float64)
        target = target.reshape(-1)
        if target.numel() == 0:
            raise ValueError("target_probabilities must not be empty.")
        if not bool(torch.isfinite(target).all()) or bool((target < 0).any()):
            raise ValueError("target_probabilities must be finite and non-negative.")
        total = target.sum()
        if total <= 0:
            raise ValueError("target_probabilities must have positive mass.")
        if not bool(torch.isfinite(total)):
            # Finite entries whose sum overflows the dtype would normalise to
            # zeros; scaling by the largest entry first keeps the sum finite.
            target = target / target.max()
            total = target.sum()
        # The division makes a new tensor, so the caller's data stays
        # untouched; the write goes around the frozen guard once, here.
        object.__setattr__(self, "target_probabilities", target / total)

    def __call__(self, model, batch, parameters) -> torch.Tensor:
        probabilities = model.probabilities(parameters)
        target = self.target_probabilities.to(
            dtype=probabilities.dtype, device=probabilities.device
        )
        if target.shape != probabilities.shape:
            raise ValueError("target_probabilities must match the model probability width.")
        # Zeros of the target drop out here, before any logarithm; zeros of
        # the model inside the support cost log(epsilon).
        support = target > 0
        weights = target[support]
        log_target = torch.log(weights.clamp_min(self.epsilon))
        log_model = torch.log(probabilities[support].clamp_min(self.epsilon))
        value = (weights * (log_target - log_model)).sum()
        return validate_objective_value(value)
