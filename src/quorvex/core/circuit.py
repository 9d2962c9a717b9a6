"""The circuit class: one list of gates, executed natively or with PyTorch.

A circuit keeps its gates as plain tuples

    (id, targets, controls, control_states, parameters, matrix, record)

in one list, the truth. Everything else is derived from it on demand: the
sequence `gate_sequence` hands out, kept in step with the list both ways,
and the packed store the native executor walks (both in `_gate_cache`), and
the tensor operations of the PyTorch path. ``parameters`` is None or a
tuple whose items are floats or 0-d torch tensors (kept as the very objects
the caller passed, so autograd and `torch.vmap` see them); ``matrix`` is a
read-only complex128 array or None; ``record`` is the `QuantumGate` a
caller handed to `add_gate` (kept so that names, blocks and classical
targets survive), else None.

With ``gate_storage="packed"`` the truth is a `_PackedGates` instead of the
list: a packed store of the records as they were added, read back as the
same tuples, so that a long circuit costs about a store record per gate.

Where the rest lives, all of it the minimal platform layer: the checks of
the arguments of the gate methods in `_arguments`, the unitary memo in
`_memo`, records and their checks in `_records`, the packed storage in
`_packed`, what is derived from the gates in `_gate_cache`.
"""
import math
import mmap
import operator
import os
import sys

import numpy as np

from .._memory import check_state_room
from ..backend.gate.checks import holds_tensor_angles as _holds_tensor_angles
from ..backend.gate.morlith import QuantumGate
from ._arguments import (
    _COMPLEX_DTYPES,
    _angle,
    _check_backend,
    _check_qubits,
    _complex_dtype,
    _complex_vector,
    _control_states,
    _counted,
    _float_parameter,
    _is_tensor,
    _qubit,
    _qubit_list,
    _state_size,
)
from ._gate_cache import GateCache
from ._memo import _inverted_unitaries, _unitary_matrix
from ._packed import _packed_executor, _PackedGates
from ._records import (
    _CONTROLS,
    _ID,
    _MATRIX,
    _PARAMS,
    _RECORD,
    _STATES,
    _TARGETS,
    _check_record,
    _from_record,
    _gates_of_records,
)
from .register import Register

_NO_MEASUREMENTS = "Circuit.execute returns the final state vector; it does not simulate measurements."

_STORAGES = ("list", "packed")

_MODULES = sys.modules

# States below this size have their pages mapped before the run (execute);
# larger ones come with huge pages (NumPy asks for them from 4 MiB), where
# one thread mapping them all cost more than the team does.
_TOUCHED_BELOW_BYTES = 4 << 20

# The key under which a circuit's pickled state holds its bound sequence.
_BOUND_SEQUENCE = "_bound_sequence"


def _circuit_executor():
    """The native run of `Circuit.execute`: gates fused into blocks, or one by one under QUORVEX_FUSION=0."""
    from ..backend.pelmor import strovane
    setting = os.environ.get("QUORVEX_FUSION", "")
    if setting in ("", "1"):
        return strovane._execute_fused
    if setting == "0":
        return _packed_executor()
    raise ValueError("QUORVEX_FUSION must be 0 (gate by gate) or 1 (fused, the default), not " + repr(setting) + ".")


# Ids whose gate is its own inverse; "s"/"s_dag" swap; every other id a
# circuit method records carries angles that invert by negation.
_SELF_INVERSE = frozenset({"x", "h", "z", "cx", "cz", "ch", "mcz"})
_SWAPPED_INVERSE = {"s": "s_dag", "s_dag": "s"}


def _inverse(gate):
    record = gate[_RECORD]
    if record is not None:
        return _from_record(record.dagger())
    gate_id, targets, controls, states, params, matrix, _ = gate
    if gate_id in _SELF_INVERSE:
        return gate
    if gate_id in _SWAPPED_INVERSE:
        return (_SWAPPED_INVERSE[gate_id], targets, controls, states, params, matrix, None)
    if matrix is not None:
        # Stored matrices are frozen, so the inverse of one needs no snapshot.
        inverse = _inverted_unitaries.get(matrix)
        if inverse is None:
            inverse = np.ascontiguousarray(matrix.conj().T)
            inverse.setflags(write=False)
            _inverted_unitaries.put(matrix, inverse, None)
        matrix = inverse
    if params is not None:
        params = tuple([-value for value in params])
    return (gate_id, targets, controls, states, params, matrix, None)


def _placed(gate, mapping, controls, states):
    """``gate`` of a sub-circuit with its qubit r on mapping[r], under extra controls."""
    targets = tuple([mapping[q] for q in gate[_TARGETS]])
    new_controls = controls + tuple([mapping[q] for q in gate[_CONTROLS]])
    new_states = states + gate[_STATES]
    record = gate[_RECORD]
    if record is not None:
        return _from_record(record.replace(target=targets, control=new_controls, control_state=new_states))
    return (gate[_ID], targets, new_controls, new_states, gate[_PARAMS], gate[_MATRIX], None)


def _has_tensor(gate):
    if gate[_RECORD] is not None:
        return _holds_tensor_angles(gate[_RECORD])
    params = gate[_PARAMS]
    if params is None:
        return False
    for value in params:
        if type(value) is not float:
            return True
    return False


def _preparation_gates(amplitudes, qubits):
    """Gates taking |0...0> on ``qubits`` to ``amplitudes`` exactly, global phase included.

    Magnitudes and phases are merged pairwise from the lowest qubit up; the
    circuit then undoes the merging from the highest qubit down, one
    uniformly controlled RY and RZ per level: for each pattern j of the
    qubits above, an RY splits the pattern's weight between the two values of
    the qubit and an RZ sets their phase difference. 2**k - 1 rotations of
    each kind at most, no matrix.
    """
    k = len(qubits)
    magnitudes = np.abs(amplitudes)
    phases = np.angle(amplitudes)
    levels = []
    for _ in range(k):
        low_m, high_m = magnitudes[0::2], magnitudes[1::2]
        low_p, high_p = phases[0::2], phases[1::2]
        levels.append((2.0 * np.arctan2(high_m, low_m), high_p - low_p))
        magnitudes = np.hypot(low_m, high_m)
        phases = 0.5 * (low_p + high_p)
    gates = []
    phase = float(phases[0])
    if phase != 0.0:
        gates.append(("gp", (), (), (), (phase,), None, None))
    for level in range(k - 1, -1, -1):
        thetas, deltas = levels[level]
        target = (qubits[level],)
        controls = tuple(qubits[level + 1:])
        width = len(controls)
        ry, rz = ("mcry", "mcrz") if width else ("ry", "rz")
        for pattern, (theta, delta) in enumerate(zip(thetas.tolist(), deltas.tolist())):
            states = tuple([(pattern >> r) & 1 for r in range(width)])
            if theta != 0.0:
                gates.append((ry, target, controls, states, (theta,), None, None))
            if delta != 0.0:
                gates.append((rz, target, controls, states, (delta,), None, None))
    return gates


def _holds_tensors(gates):
    if isinstance(gates, _PackedGates):
        return bool(gates.angles)
    return any(_has_tensor(gate) for gate in gates)


class CircuitResult:
    """The outcome of `Circuit.execute`: ``state`` holds the 2**n final amplitudes."""

    __slots__ = ("state",)

    def __init__(self, state):
        self.state = state

    def __repr__(self):
        return "CircuitResult(state=" + repr(self.state) + ")"


class Circuit:
    """A quantum circuit on ``n`` qubits, qubit q being bit q of an amplitude index.

    ``Circuit(n)``, ``Circuit(reg1, reg2, ...)`` (registers take consecutive
    qubits, the first the lowest) or ``Circuit(vector)`` (a circuit on
    log2(len(vector)) qubits mapping |0...0> exactly to the unit vector).
    Gate methods change the circuit in place; ``gate_storage`` ("list" or
    "packed") selects the class of `gate_sequence` and how the gates are
    kept: "packed" keeps them in a packed store, about 35 bytes a gate with
    float angles where "list" keeps a Python tuple of about 185 bytes.

    Qubits are integers, several of them a list, tuple, range, integer array
    or register (a set has no order and is refused). ``control_state``,
    wherever a method takes controls, is None (every control on 1), 0 or 1
    (one control), a sequence of 0/1 (list, tuple, range or array) or a
    string of '0'/'1' such as "101", one entry per control in the order the
    controls are given.
    """

    def __init__(self, *args, name="Circuit", gate_storage="list"):
        if not isinstance(name, str):
            raise TypeError("Circuit name must be a str, got " + type(name).__name__ + ".")
        if gate_storage not in _STORAGES:
            raise ValueError("Unknown gate_storage " + repr(gate_storage) + "; accepted: "
                             + ", ".join([repr(s) for s in _STORAGES]) + ".")
        if not args:
            raise TypeError("Circuit() needs a qubit count, registers or a state vector.")
        registers = ()
        vector = None
        if all(isinstance(arg, Register) for arg in args):
            registers = args
            if len(set(map(id, registers))) != len(registers):
                raise ValueError("A register may be given to a circuit only once.")
            for register in registers:
                if register._offset is not None:
                    raise ValueError("Register '" + register.name + "' already belongs to a circuit.")
            offset = 0
            for register in registers:
                register._claim(offset)
                offset += register.size
            num_qubits = offset
        elif len(args) != 1:
            raise TypeError("Circuit() takes one qubit count, one state vector or registers only.")
        else:
            arg = args[0]
            if isinstance(arg, (bool, np.bool_)):
                raise TypeError("Circuit qubit count must be an int, not bool.")
            try:
                num_qubits = operator.index(arg)
            except TypeError:
                if np.ndim(arg) == 0 and not _is_tensor(arg):
                    raise TypeError("Circuit() takes a qubit count (int), registers or a state vector, got "
                                    + type(arg).__name__ + ".") from None
                vector = _complex_vector(arg, "Circuit state vector")
                num_qubits = vector.shape[0].bit_length() - 1
            else:
                if num_qubits < 0:
                    raise ValueError("Circuit qubit count must be non-negative, got " + str(num_qubits) + ".")
        self._num_qubits = num_qubits
        self.name = name
        self._registers = tuple(registers)
        self._storage = gate_storage
        self._gates = _PackedGates.of(()) if gate_storage == "packed" else []
        self._tensor_gates = False
        self._cache = GateCache()
        if vector is not None:
            self._extend(_preparation_gates(vector, tuple(range(num_qubits))))

    # ------------------------------------------------------------------
    # The gate list and what is derived from it

    def _add(self, gate_id, targets, controls, states, params=None, matrix=None, record=None):
        """Append one gate, given by the fields of its tuple."""
        cache = self._cache
        start = None if cache.sequence is None else cache.before_change(self)
        gates = self._gates
        if type(gates) is list:
            gates.append((gate_id, targets, controls, states, params, matrix, record))
        else:
            gates.add(gate_id, targets, controls, states, params, matrix, record)
        if not self._tensor_gates:
            if record is not None:
                # Only a process that imported torch can hold a tensor.
                if "torch" in _MODULES and _holds_tensor_angles(record):
                    self._tensor_gates = True
            elif params is not None:
                for value in params:
                    if type(value) is not float:
                        self._tensor_gates = True
                        break
        if start is not None:
            cache.after_change(self, start)

    def _extend(self, gates):
        cache = self._cache
        start = None if cache.sequence is None else cache.before_change(self)
        self._gates.extend(gates)
        if not self._tensor_gates:
            for gate in gates:
                if _has_tensor(gate):
                    self._tensor_gates = True
                    break
        if start is not None:
            cache.after_change(self, start)

    def _sync(self):
        """Take the gates back from the bound sequence if a caller edited it."""
        gates = self._cache.edited_gates(self)
        if gates is None:
            return
        self._gates = gates
        self._tensor_gates = _holds_tensors(gates)
        self._cache.took_edits(self)

    @staticmethod
    def _records_of(sequence):
        from ..backend.opchain.opchain import materialize_gate_sequence
        # A record for each gate read from a packed view, however few records
        # a repeat view stores: counted there, and refused at once when they
        # cannot fit.
        return materialize_gate_sequence(sequence.data())

    def _gates_of_sequence(self, sequence, num_qubits):
        """The gates of a caller's sequence, as this circuit's storage keeps them."""
        if self._storage == "list":
            return _gates_of_records(self._records_of(sequence), num_qubits)
        store = getattr(sequence, "_packed_store_native", None)
        if store is not None:
            return _PackedGates.adopt(store.copy(), num_qubits)
        return _PackedGates.of(_gates_of_records(self._records_of(sequence), num_qubits))

    def _current_gates(self):
        if self._cache.sequence is not None:
            self._sync()
        return self._gates

    def _native_store(self):
        """The packed store of the current gates, extended from the last one built."""
        gates = self._current_gates()
        if type(gates) is _PackedGates and gates.runs_as_is:
            return gates.store
        return self._cache.native_store(gates)

    @property
    def gate_sequence(self):
        """The gates as an `Opchain` or `OpchainPacked` of `QuantumGate` records.

        The sequence stays the circuit's while anyone holds it: its edits
        reach the circuit, and gates added to the circuit appear in it.
        """
        return self._cache.read(self)

    @gate_sequence.setter
    def gate_sequence(self, sequence):
        if not hasattr(sequence, "data") or not hasattr(sequence, "_num_qubits"):
            raise TypeError("gate_sequence must be an Opchain or OpchainPacked.")
        num_qubits = int(sequence._num_qubits)
        gates = self._gates_of_sequence(sequence, num_qubits)
        self._cache = GateCache()
        self._num_qubits = num_qubits
        self._gates = gates
        self._tensor_gates = _holds_tensors(gates)

    def get_num_qubits(self):
        """The number of qubits n; a state of the circuit holds 2**n amplitudes."""
        return self._num_qubits

    # ------------------------------------------------------------------
    # Gate methods

    def _one(self, gate_id, qubit, params=None):
        q = _qubit(qubit)
        if q < 0 or q >= self._num_qubits:
            _check_qubits((q,), (), self._num_qubits)
        self._add(gate_id, (q,), (), (), params)

    def _controlled(self, gate_id, control, target, control_state, params=None):
        if type(control) is int and type(target) is int and control_state is None:
            # The common call cx(a, b), checked without building lists first;
            # anything wrong takes the general path for its message.
            if 0 <= control < self._num_qubits and 0 <= target < self._num_qubits and control != target:
                self._add(gate_id, (target,), (control,), (1,), params)
                return
        targets = _qubit_list(target)
        if len(targets) != 1:
            raise ValueError(gate_id + " acts on exactly one target qubit, got " + str(len(targets)) + ".")
        controls = _qubit_list(control)
        states = _control_states(control_state, len(controls))
        _check_qubits(targets, controls, self._num_qubits)
        self._add(gate_id, targets, controls, states, params)

    def x(self, qubit):
        """Pauli X."""
        self._one("x", qubit)

    def h(self, qubit):
        """Hadamard."""
        self._one("h", qubit)

    def s(self, qubit):
        """Phase gate diag(1, i)."""
        self._one("s", qubit)

    def sdag(self, qubit):
        """Inverse phase gate diag(1, -i), recorded as ``s_dag``."""
        self._one("s_dag", qubit)

    def rz(self, theta, qubit):
        """Z rotation diag(e^{-i theta/2}, e^{i theta/2})."""
        angle = _angle(theta)
        self._one("rz", qubit, (angle,))

    def cx(self, control, target, control_state=None):
        """CNOT: X on ``target`` when ``control`` is in ``control_state`` (default 1)."""
        self._controlled("cx", control, target, control_state)

    def cz(self, control, target, control_state=None):
        """Controlled Z."""
        self._controlled("cz", control, target, control_state)

    def ch(self, control, target, control_state=None):
        """Controlled Hadamard."""
        self._controlled("ch", control, target, control_state)

    def cry(self, theta, control, target, control_state=None):
        """Controlled RY(theta) = [[cos, -sin], [sin, cos]] of theta/2."""
        angle = _angle(theta)
        self._controlled("cry", control, target, control_state, (angle,))

    def mcry(self, theta, controls, target, control_state=None):
        """RY(theta) on ``target`` under every control in its state (default 1)."""
        angle = _angle(theta)
        self._controlled("mcry", controls, target, control_state, (angle,))

    def mcrx(self, theta, controls, target, control_state=None):
        """RX(theta) on ``target`` under every control in its state (default 1)."""
        angle = _angle(theta)
        self._controlled("mcrx", controls, target, control_state, (angle,))

    def mcz(self, controls, target, control_state=None):
        """Z on ``target`` under every control in its state (default 1)."""
        self._controlled("mcz", controls, target, control_state)

    def gp(self, angle):
        """Multiply the state by e^{i angle}; under controls (via `append`) a controlled phase."""
        value = _angle(angle)
        self._add("gp", (), (), (), (value,))

    def unitary(self, matrix, target, control=None, control_state=None):
        """The dense 2**k matrix ``matrix`` on ``target`` (target[i] = bit i of its index)."""
        targets = _qubit_list(target)
        controls = _qubit_list(control)
        states = _control_states(control_state, len(controls))
        _check_qubits(targets, controls, self._num_qubits)
        array = _unitary_matrix(matrix, len(targets))
        if not targets:
            # A 1 x 1 unitary is a phase.
            phase = float(np.angle(array[0, 0]))
            if phase != 0.0:
                self._add("gp", (), controls, states, (phase,))
            return
        self._add("unitary", targets, controls, states, None, array)

    def initialize(self, vector, qubits):
        """Set ``qubits``, still in |0...0>, to the unit vector ``vector`` (qubits[i] = bit i).

        Built from uniformly controlled rotations, so the circuit stays
        unitary, invertible and controllable.
        """
        targets = _qubit_list(qubits)
        _check_qubits(targets, (), self._num_qubits)
        array = _complex_vector(vector, "initialize vector")
        if array.shape[0] != 1 << len(targets):
            raise ValueError("initialize vector has " + str(array.shape[0]) + " entries for "
                             + _counted(len(targets), "qubit") + "; expected " + str(1 << len(targets)) + ".")
        self._extend(_preparation_gates(array, targets))

    def add_gate(self, gate):
        """Append a ready `QuantumGate` record."""
        if not isinstance(gate, QuantumGate):
            raise TypeError("add_gate expects a QuantumGate, got " + type(gate).__name__ + ".")
        self._add(*_from_record(_check_record(gate, self._num_qubits)))

    def append(self, circuit, target, control=None, control_state=None):
        """Add ``circuit`` with its qubit r on target[r], controlled as a whole by ``control``."""
        if isinstance(circuit, Circuit):
            gates = list(circuit._current_gates())
            width = circuit._num_qubits
        elif hasattr(circuit, "data") and hasattr(circuit, "_num_qubits"):
            width = int(circuit._num_qubits)
            gates = _gates_of_records(self._records_of(circuit), width)
        else:
            raise TypeError("append expects a Circuit or a gate sequence, got " + type(circuit).__name__ + ".")
        targets = _qubit_list(target)
        if len(targets) != width:
            raise ValueError("append target lists " + _counted(len(targets), "qubit") + " for a circuit of "
                             + _counted(width, "qubit") + ".")
        controls = _qubit_list(control)
        states = _control_states(control_state, len(controls))
        _check_qubits(targets, controls, self._num_qubits)
        if not controls and targets == tuple(range(width)):
            self._extend(gates)
            return
        self._extend([_placed(gate, targets, controls, states) for gate in gates])

    # ------------------------------------------------------------------
    # New circuits

    def _like(self, gates, name=None):
        new = Circuit.__new__(Circuit)
        new._num_qubits = self._num_qubits
        new.name = self.name if name is None else name
        new._registers = self._registers
        new._storage = self._storage
        if self._storage == "packed" and type(gates) is not _PackedGates:
            gates = _PackedGates.of(gates)
        new._gates = gates
        new._tensor_gates = _holds_tensors(gates) if self._tensor_gates else False
        new._cache = GateCache()
        return new

    def copy(self):
        """An independent circuit with the same gates (tensor angles shared, not copied)."""
        # Only reads: threads copy one shared template at once.
        edited = self._cache.edited_gates(self)
        gates = self._gates if edited is None else edited
        new = self._like(gates.copy())
        self._cache.share_store(new._cache, gates, new._gates)
        return new

    def __copy__(self):
        # What a shallow copy always was, but bound to no sequence: one
        # sequence cannot stay in step with two circuits.
        state = self.__getstate__()
        state.pop(_BOUND_SEQUENCE, None)
        new = Circuit.__new__(Circuit)
        new.__setstate__(state)
        return new

    def __getstate__(self):
        # Everything derived is made again when next needed, so it is not
        # written: the store the native executor walks. The bound sequence's
        # edits are the circuit's; the sequence itself is written only while
        # someone else holds it: pickled beside the circuit (in one pickle or
        # deep copy, whose memo shares it), the loaded two stay bound.
        state = self.__dict__.copy()
        del state["_cache"]
        cache = self._cache
        edited = cache.edited_gates(self)
        if edited is not None:
            state["_gates"] = edited
            state["_tensor_gates"] = _holds_tensors(edited)
        if cache.sequence is not None and cache.held():
            state[_BOUND_SEQUENCE] = cache.sequence
        return state

    def __setstate__(self, state):
        sequence = state.get(_BOUND_SEQUENCE)
        self.__dict__.update([item for item in state.items() if item[0] != _BOUND_SEQUENCE])
        self._cache = GateCache()
        if sequence is not None:
            self._cache.rebind(self, sequence)

    def dagger(self):
        """The inverse circuit."""
        return self._like([_inverse(gate) for gate in reversed(self._current_gates())])

    def decompose(self):
        """A new circuit with every composite gate expanded by one level."""
        current = self._current_gates()
        if type(current) is _PackedGates and not current.has_composite():
            # Nothing to expand: the same records, read back from no gate.
            return self._like(current.copy())
        gates = []
        for gate in self._current_gates():
            record = gate[_RECORD]
            if record is not None and record.block_gate_sequence is not None:
                gates.extend([_from_record(child) for child in record.decompose()])
            else:
                gates.append(gate)
        return self._like(gates)

    # ------------------------------------------------------------------
    # Execution

    def execute(self, backend="torch", device="cpu", dtype=np.complex128):
        """Run from |0...0>; ``.state`` of the result holds the 2**n amplitudes in ``dtype``.

        ``backend`` ("torch") and ``device`` ("cpu") are the only values taken,
        and they do not choose the engine: the angles do. With numeric angles
        (floats) the gates run on the native packed executor and the state is
        a NumPy array, even with ``backend="torch"``; with any torch-tensor
        angle they run on PyTorch and the state is a tensor through which
        gradients flow. ``dtype``: complex64 or complex128 (NumPy, string or
        torch spellings). A state larger than the memory this process may
        still take is refused with MemoryError before it is made. The native
        run multiplies neighbouring gates into small dense blocks, one pass
        over the state each; its state equals the gate-by-gate one within
        rounding. ``QUORVEX_FUSION=0`` in the environment runs the gates one
        by one instead (any value other than 0 or 1 is a ValueError).
        """
        if not (type(backend) is str and backend == "torch" and type(device) is str and device == "cpu"):
            _check_backend(backend, device)
        complex_dtype = _COMPLEX_DTYPES.get(dtype) if type(dtype) is type else None
        if complex_dtype is None:
            complex_dtype = _complex_dtype(dtype)
        gates = self._current_gates()
        size = _state_size(self._num_qubits)
        if self._tensor_gates:
            from . import _torch_path
            return CircuitResult(_torch_path.execute(gates, self._num_qubits, complex_dtype))
        n = self._num_qubits
        if n == 0:
            phase = 0.0
            for gate in gates:
                if gate[_ID] in ("gp", "gphase", "global_phase"):
                    phase += _float_parameter(gate[_PARAMS][0])
            return CircuitResult(np.array([complex(math.cos(phase), math.sin(phase))], dtype=complex_dtype))
        store = self._native_store()
        if store.has_measurement():
            raise NotImplementedError(_NO_MEASUREMENTS)
        run = _circuit_executor()
        check_state_room(n, complex_dtype.name, complex_dtype.itemsize)
        state = np.zeros(size, dtype=complex_dtype)
        if state.nbytes < _TOUCHED_BELOW_BYTES:
            # A fresh state's pages are mapped when first written: by the
            # team's threads all at once, the first runs of a process took up
            # to three times a later run. One write a page here maps them
            # from one thread (the values stay zero).
            state.view(np.uint8)[::mmap.PAGESIZE] = 0
        state[0] = 1.0
        state, _ = run(n, state, store)
        return CircuitResult(state)

    def compile(self):
        """A snapshot of the circuit for PyTorch: `apply_to_batch(states)` runs it on a batch."""
        return CompiledCircuit(self._current_gates(), self._num_qubits)

    def __repr__(self):
        return ("Circuit(" + repr(self.name) + ", qubits=" + str(self._num_qubits) + ", gates="
                + str(len(self._gates)) + ")")


class CompiledCircuit:
    """A circuit prepared for batched, differentiable PyTorch execution."""

    def __init__(self, gates, num_qubits):
        from . import _torch_path
        self._num_qubits = num_qubits
        self._program = _torch_path.Program(gates, num_qubits)

    def apply_to_batch(self, states):
        """Final states (B, 2**n) of the circuit applied to each row of ``states`` (B, 2**n)."""
        return self._program.apply(states)
