"""Reading an OpenQASM 2.0 or 3.0 program into a gate sequence.

A program is read whole in two passes: the first checks each statement and
counts the gates it will make, the second, once the whole program is known
to fit, makes them in order.
"""
import bisect
import itertools
import math
import operator
import re

from ..expansion import check_expansion
from ..gate.checks import MAX_STORED_INDEX
from .costs import _BYTES_PER_IMPORTED_GATE, _BYTES_PER_OPERAND, _KEPT_GATES, _terms_allowed
from .definitions import _OUTSIDE, _binding, _DefinitionTable, _inverted, _place, _read_definition
from .expressions import _evaluate, _modifier_count
from .tokens import (
    _beyond_registers,
    _check_parentheses,
    _end,
    _is_word,
    _scan,
    _shown,
    _span,
    _split_call,
    _tokens,
    _whole_number,
)

# name -> (base id, parameter count, built-in controls, number of qubit operands)
_KNOWN_GATES = {
    "id": ("i", 0, 0, 1), "i": ("i", 0, 0, 1),
    "x": ("x", 0, 0, 1), "y": ("y", 0, 0, 1), "z": ("z", 0, 0, 1), "h": ("h", 0, 0, 1),
    "s": ("s", 0, 0, 1), "sdg": ("s_dag", 0, 0, 1), "s_dag": ("s_dag", 0, 0, 1),
    "t": ("t", 0, 0, 1), "tdg": ("t_dag", 0, 0, 1), "t_dag": ("t_dag", 0, 0, 1),
    "sx": ("sqrtx", 0, 0, 1), "sqrtx": ("sqrtx", 0, 0, 1),
    "sxdg": ("sqrtx_dag", 0, 0, 1), "sqrtx_dag": ("sqrtx_dag", 0, 0, 1),
    "sqrty": ("sqrty", 0, 0, 1), "sqrty_dag": ("sqrty_dag", 0, 0, 1),
    "x2p": ("x2p", 0, 0, 1), "x2m": ("x2m", 0, 0, 1), "y2p": ("y2p", 0, 0, 1), "y2m": ("y2m", 0, 0, 1),
    "rx": ("rx", 1, 0, 1), "ry": ("ry", 1, 0, 1), "rz": ("rz", 1, 0, 1),
    "p": ("p", 1, 0, 1), "phase": ("p", 1, 0, 1), "u1": ("p", 1, 0, 1),
    "u": ("u", 3, 0, 1), "u3": ("u", 3, 0, 1), "U": ("u", 3, 0, 1), "u2": ("u", 2, 0, 1),
    "swap": ("swap", 0, 0, 2), "rzz": ("rzz", 1, 0, 2), "gp": ("gp", 1, 0, 1),
    "cx": ("x", 0, 1, 2), "CX": ("x", 0, 1, 2), "cnot": ("x", 0, 1, 2),
    "cy": ("y", 0, 1, 2), "cz": ("z", 0, 1, 2), "ch": ("h", 0, 1, 2),
    "cs": ("s", 0, 1, 2), "ct": ("t", 0, 1, 2),
    "cp": ("p", 1, 1, 2), "cphase": ("p", 1, 1, 2), "cu1": ("p", 1, 1, 2),
    "crx": ("rx", 1, 1, 2), "cry": ("ry", 1, 1, 2), "crz": ("rz", 1, 1, 2),
    "cu3": ("u", 3, 1, 2), "csx": ("sqrtx", 0, 1, 2), "cswap": ("swap", 0, 1, 3),
    "ccx": ("x", 0, 2, 3), "c3x": ("x", 0, 3, 4), "c4x": ("x", 0, 4, 5),
}
# Ids whose controlled forms have ids of their own.
_CONTROLLED_FAMILY = frozenset({"x", "y", "z", "h", "s", "t", "p", "rx", "ry", "rz"})


# An index holds no bracket: "q[0]\n h q[1]" (a ';' left out) is no operand.
_OPERAND = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\s*(?:\[([^][]*)\])?\Z")
# The file is not read: the standard gates are known by name.
_INCLUDE = re.compile(r"""include\s*("[^"\r\n]*"|'[^'\r\n]*')\Z""")
_DECLARATION_WORDS = frozenset({"qreg", "creg", "qubit", "bit"})
_UNSUPPORTED = frozenset({"if", "for", "while", "def", "reset", "opaque", "input", "output", "let", "const",
                          "box", "delay", "defcal", "cal", "extern", "return"})


def _size(operand):
    """How many qubits or bits an operand's range holds: len() stops at sys.maxsize, a register's size does not."""
    return operand.stop - operand.start


def _width(operands):
    """How many calls a call over these operands stands for: registers are broadcast, single qubits repeated."""
    lengths = {_size(o) for o in operands if _size(o) != 1}
    if len(lengths) > 1:
        raise ValueError("Register operands of different sizes.")
    return lengths.pop() if lengths else 1


class _Program(_DefinitionTable):
    """An OpenQASM program read in two passes.

    The first (``read``, a statement at a time) checks each statement and
    counts the gates it will make; ``run`` then refuses the whole program at
    once if it cannot fit, before any gate is made, and expands it. Operands
    stay ranges until then, so that a register of any size costs nothing
    before it is counted. Each definition is expanded once for each binding
    of its angles that a call meets, and each call of it is placed from that.
    """

    def __init__(self, version=3, size=0):
        self.version = version
        self.size = size  # characters in the program's text
        self.qregs = {}
        self.cregs = {}
        self.num_qubits = 0
        self.num_bits = 0
        self.definitions = {}
        self.ops = []  # ("gate", id, targets, controls, states, params) or ("measure", q, c) ...
        # What the second pass does, statement by statement: (line, function,
        # arguments...), each function called with the program first; kept
        # small, one per statement.
        self._actions = []
        # Where the operations of each statement that made any end, and its line.
        self._ends, self._lines = [], []
        self._gates = 0  # gates the program makes
        self._operands = 0  # qubits in its barriers and measurements
        self._terms = 0  # terms of angle expressions its calls of definitions evaluate
        # Bindings whose gates are kept: (definition, bits of its angles), as
        # the first pass counts them, the gates they hold, and, in the second
        # pass, binding -> (its gates on the definition's qubit positions, inverted).
        self._bindings = set()
        self._kept_gates = 0
        self._kept = {}
        # How many gates a call of a gate makes. A count depends on the
        # definitions it met and the names it met undefined (counted as one
        # gate); it is made again only when one of those changes.
        self._counts = {}
        self._undefined = set()
        # definition -> _Expanded, while the definitions it met stand.
        self._expanded = {}
        # The controls a call's modifiers make, for calls outside definitions.
        self._plans = {}
        # (angle text, parameters of its body) -> _AnglePlan
        self._angle_plans = {}
        self.line = 0  # the line of the statement being read

    # -- operands -------------------------------------------------------------
    def _operand(self, text, registers, kind):
        """The qubits or bits an operand names, as a range."""
        text = text.strip()
        m = _OPERAND.match(text)
        if not m:
            raise ValueError("Cannot parse OpenQASM " + kind + " operand " + repr(text) + ".")
        if m.group(1) not in registers:
            raise ValueError("Unknown " + kind + " operand " + repr(text) + ".")
        offset, size = registers[m.group(1)]
        if m.group(2) is None:
            return range(offset, offset + size)
        index = _whole_number(m.group(2), kind + " index", text, self.line)
        if index >= size:
            raise ValueError(kind.capitalize() + " index out of range in " + repr(text) + ".")
        return range(offset + index, offset + index + 1)

    def _qubit_name(self, qubit):
        for name, (offset, size) in self.qregs.items():
            if offset <= qubit < offset + size:
                return name + "[" + str(qubit - offset) + "]"
        return str(qubit)

    # -- first pass: statements read, checked and counted ------------------------
    def read(self, stmt, tokens=None, line=0):
        if tokens is None:
            tokens = _tokens(stmt)
        self.line = line
        word = tokens[0][0] if tokens else ""
        if word == "include":
            # Only the word: a gate or register named include_... is no include.
            if not _INCLUDE.match(stmt):
                raise ValueError("Cannot parse OpenQASM include statement " + repr(stmt) + ".")
            return
        if word == "gate" and stmt[4:5].isspace():
            self.define(stmt, tokens)
            return
        # qubit and bit are no keywords of OpenQASM 2.0: there they may name a gate.
        if word in _DECLARATION_WORDS and (self.version == 3 or word in ("qreg", "creg")
                                           or word not in self.definitions):
            self._declaration(word, stmt, tokens)
            return
        if word == "measure":
            _check_parentheses(stmt, tokens)
            arrow = next((i for i, (token, _) in enumerate(tokens) if token == "->"), None)
            if arrow is not None and arrow + 1 < len(tokens):
                self.measure(_span(stmt, tokens, 1, arrow), _span(stmt, tokens, arrow + 1, len(tokens)))
                return
        if self.version == 3 and tokens and _is_word(tokens[0]):
            i = 1
            if i < len(tokens) and tokens[i][0] == "[":
                i = next((j for j in range(i, len(tokens)) if tokens[j][0] == "]"), len(tokens)) + 1
            if (i + 2 < len(tokens) and tokens[i][0] == "=" and tokens[i + 1][0] == "measure"
                    and stmt[_end(tokens[i + 1])].isspace()):
                self.measure(stmt[tokens[i + 2][1]:], stmt[:tokens[i][1]])
                return
        if word == "measure" and "measure" not in self.definitions:
            # Not a call of a gate named measure: a measurement without its bits.
            expected = "'measure QUBITS -> BITS;'"
            if self.version == 3:
                expected += " or 'BITS = measure QUBITS;'"
            raise ValueError("OpenQASM measurement " + repr(_shown(stmt)) + " on line " + str(line)
                             + " names no bits to measure into: expected " + expected + ".")
        if word in _UNSUPPORTED and (len(stmt) == len(word) or stmt[len(word)].isspace()):
            raise ValueError("Unsupported OpenQASM statement: " + word + ".")
        self.statement(stmt, tokens)

    def _declaration(self, word, stmt, tokens):
        if self.version == 2 and word in ("qubit", "bit"):
            raise ValueError("OpenQASM 2.0 declares registers with qreg and creg, not " + word + ": "
                             + repr(stmt) + ".")
        count, name, size = len(tokens), None, None
        if word in ("qreg", "creg"):
            if count >= 4 and _is_word(tokens[1]) and tokens[2][0] == "[" and tokens[-1][0] == "]":
                name, size = tokens[1][0], stmt[_end(tokens[2]):tokens[-1][1]]
        elif count == 2 and _is_word(tokens[1]):
            name = tokens[1][0]
        elif count >= 4 and tokens[1][0] == "[" and tokens[-2][0] == "]" and _is_word(tokens[-1]):
            name, size = tokens[-1][0], stmt[_end(tokens[1]):tokens[-2][1]]
        if name is None:
            raise ValueError("Cannot parse OpenQASM declaration " + repr(stmt) + ".")
        size = 1 if size is None else _whole_number(size, "register size", stmt, self.line)
        kind = "qubit" if word in ("qreg", "qubit") else "bit"
        before = self.num_qubits if kind == "qubit" else self.num_bits
        if before + size > MAX_STORED_INDEX + 1:
            # Beyond the indices a gate sequence holds, however few gates use the register.
            after = " after the " + str(before) + " " + kind + "s declared before it" if before else ""
            raise _beyond_registers("register size", self.line, "is " + str(size), after + " (" + kind
                                    + "s are numbered up to 2**31 - 1 = " + str(MAX_STORED_INDEX) + ")", stmt)
        self.declare("q" if word in ("qreg", "qubit") else "c", name, size)

    def declare(self, kind, name, size):
        if name in self.qregs or name in self.cregs:
            raise ValueError("Register " + name + " declared twice.")
        if kind == "q":
            self.qregs[name] = (self.num_qubits, size)
            self.num_qubits += size
        else:
            self.cregs[name] = (self.num_bits, size)
            self.num_bits += size

    def measure(self, qubit_text, bit_text):
        qubits = self._operand(qubit_text, self.qregs, "qubit")
        bits = self._operand(bit_text, self.cregs, "bit")
        if _size(qubits) != _size(bits):
            raise ValueError("Measurement of registers of different sizes.")
        self._gates += 1
        self._operands += _size(qubits)
        self._actions.append((self.line, _Program._place_measurement, qubits, bits))

    def statement(self, stmt, tokens=None):
        modifiers, name, params, args = _split_call(stmt, tokens)
        params = [_evaluate(p, {}) for p in params]
        if name == "barrier" and not modifiers:
            registers = tuple(self._operand(a, self.qregs, "qubit") for a in args)
            self._check_distinct(registers, stmt)
            self._gates += 1
            self._operands += sum(map(_size, registers))
            self._actions.append((self.line, _Program._place_barrier, registers))
            return
        operands = tuple(self._operand(a, self.qregs, "qubit") for a in args if a)
        width = _width(operands)
        # Definitions that call each other twice a level make 2**levels
        # gates from a short text, and a register makes a gate per qubit.
        gates = width * self._gate_count(name)
        check_expansion("Expanding OpenQASM gate " + repr(name) + " on line " + str(self.line), gates,
                        _BYTES_PER_IMPORTED_GATE)
        self._gates += gates
        terms = self._cost(name)[1]
        kept = False
        if terms:
            binding = _binding(self.definitions[name], params)
            if binding in self._bindings:
                terms, kept = 0, True  # placed from the gates of its first call
            elif binding is not None and self._kept_gates + self._cost(name)[0] <= _KEPT_GATES:
                self._bindings.add(binding)
                self._kept_gates += self._cost(name)[0]
                kept = True  # one call placed, the broadcast's others moved from it
            else:
                terms *= width
        if terms:
            self._terms += terms
            allowed = _terms_allowed(self.size, self._gates)
            if self._terms > allowed:
                raise ValueError("OpenQASM call " + repr(_shown(stmt)) + " on line " + str(self.line)
                                 + " brings the angle arithmetic that the program's gate definitions do at"
                                 " its calls to " + str(self._terms) + " terms, more than the " + str(allowed)
                                 + " that its length and its gates allow: pass each angle on unchanged"
                                 " through the definitions, or compute it once before the call.")
        self._actions.append((self.line, _Program._place_calls, name, tuple(params), operands, tuple(modifiers),
                              width, kept))

    def _check_distinct(self, registers, stmt):
        """Refuse a barrier that names a qubit twice, by the qubit's name, without listing any register."""
        ranges = sorted((r for r in registers if _size(r)), key=operator.attrgetter("start"))
        reach = None
        for r in ranges:
            if reach is not None and r.start < reach:
                raise ValueError("OpenQASM barrier " + repr(_shown(stmt)) + " on line " + str(self.line)
                                 + " names qubit " + self._qubit_name(r.start) + " twice.")
            reach = r.stop if reach is None else max(reach, r.stop)

    # -- second pass: the gates made ------------------------------------------
    def run(self):
        """Refuse the program if all it makes cannot fit, else make its operations, in order."""
        gates, operands = self._gates, self._operands
        if gates:
            what = "Reading the OpenQASM program"
            if operands:
                what += " (" + str(operands) + " qubits in its barriers and measurements)"
            needed = gates * _BYTES_PER_IMPORTED_GATE + operands * _BYTES_PER_OPERAND
            check_expansion(what, gates, -(-needed // gates))
        actions, self._actions = self._actions, []
        # The definitions are met again in order, each call expanded with
        # those made before it.
        self.definitions = {}
        self._expanded = {}
        actions.reverse()
        ops, ends, lines = self.ops, self._ends, self._lines
        while actions:
            self.line, action, *arguments = actions.pop()
            action(self, *arguments)
            if len(ops) != (ends[-1] if ends else 0):
                ends.append(len(ops))
                lines.append(self.line)

    def line_of(self, index):
        """The line of the statement that made operation ``index``."""
        return self._lines[bisect.bisect_right(self._ends, index)]

    def _redefine(self, name, definition):
        if name in self.definitions:
            # Expansions made with the old meaning of the name are stale; a
            # new name no expansion has met leaves them all as they are.
            self._expanded.clear()
            self._kept.clear()
        self.definitions[name] = definition

    def _place_measurement(self, qubits, bits):
        self.ops.append(("measure", tuple(qubits), tuple(bits)))

    def _place_barrier(self, registers):
        self.ops.append(("gate", "barrier", tuple(itertools.chain.from_iterable(registers)), (), (), ()))

    def _place_calls(self, name, params, operands, modifiers, width, kept=False):
        expand = self._expand_kept if kept else self._expand
        for i in range(width):
            qubits = [o[0] if _size(o) == 1 else o[i] for o in operands]
            self.ops.extend(expand(name, params, qubits, modifiers, _OUTSIDE))

    def _is_defined(self, name):
        # The order in which _call looks names up.
        return name != "gphase" and name not in _KNOWN_GATES and name in self.definitions

    def _controls(self, name, qubits, modifiers, env):
        """The controls and control states that a call's modifiers take from its
        qubits, in order, and whether they invert it."""
        controls, states, inverse = [], [], False
        for word, arg in modifiers:
            if word == "inv":
                if arg is not None:
                    raise ValueError("The inv modifier takes no argument, got inv(" + arg + ").")
                inverse = not inverse
                continue
            if word == "pow":
                raise ValueError("The pow modifier is not supported.")
            count = 1
            if arg is not None:
                _evaluate(arg, env)  # an expression without a value is refused as in an angle
                count = _modifier_count(word, arg, len(qubits) - len(controls))
            if count > len(qubits) - len(controls):
                raise ValueError("Wrong operands for OpenQASM gate " + name + ".")
            controls.extend(qubits[len(controls):len(controls) + count])
            states.extend([1 if word == "ctrl" else 0] * count)
        return controls, states, inverse

    def _call(self, name, params, qubits, modifiers, env):
        """One call: its operations when it names a built-in gate, else
        (definition, angles, qubits, controls, states, inverse) for the gate it names."""
        if not modifiers:
            controls, states, inverse = [], [], False
        elif env is not _OUTSIDE:
            controls, states, inverse = self._controls(name, qubits, modifiers, env)
        else:
            # Calls outside definitions: a register broadcast calls again
            # with as many qubits and the same modifiers.
            key = (name, modifiers, len(qubits))
            plan = self._plans.get(key)
            if plan is None:
                positions = list(range(len(qubits)))
                plan = self._plans[key] = self._controls(name, positions, modifiers, env)
            positions, states, inverse = plan
            controls = [qubits[p] for p in positions]
        operands = qubits[len(controls):]

        if name == "gphase":
            if len(params) != 1 or operands:
                raise ValueError("gphase takes one angle and no qubit operand.")
            ops = [("gate", "gp", (), tuple(controls), tuple(states), (params[0],))]
        elif name in _KNOWN_GATES:
            base, count, builtin, width = _KNOWN_GATES[name]
            if len(params) != count or len(operands) != width:
                raise ValueError("Wrong operands for OpenQASM gate " + name + ".")
            if name == "u2":
                params = [math.pi / 2, params[0], params[1]]
            all_controls = tuple(controls) + tuple(operands[:builtin])
            all_states = tuple(states) + (1,) * builtin
            k = len(all_controls)
            gate_id = base
            if base in _CONTROLLED_FAMILY and k == 1:
                gate_id = "c" + base
            elif base in _CONTROLLED_FAMILY and k > 1:
                gate_id = "mc" + base
            ops = [("gate", gate_id, tuple(operands[builtin:]), all_controls, all_states, tuple(params))]
        elif name in self.definitions:
            definition = self.definitions[name]
            if len(params) != len(definition.params) or len(operands) != len(definition.qubits):
                raise ValueError("Wrong operands for OpenQASM gate " + name + ".")
            return (name, tuple(params), tuple(operands), tuple(controls), tuple(states), inverse)
        else:
            raise ValueError("Unknown OpenQASM gate " + repr(name) + ".")
        return _inverted(ops) if inverse else ops

    def _expand(self, name, params, qubits, modifiers, env):
        """Gate operations of one call: (\"gate\", id, targets, controls, states, params)."""
        called = self._call(name, params, qubits, modifiers, env)
        if type(called) is list:
            return called
        name, params, operands, controls, states, inverse = called
        return _place(self._expansion(name, params), params, operands, controls, states, inverse)

    def _expand_kept(self, name, params, qubits, modifiers, env):
        """The operations of a call of a defined gate whose binding the first
        pass kept: placed at its binding's first call, as _expand places it,
        and moved from there onto the qubits of each later call."""
        name, params, operands, controls, states, inverse = self._call(name, params, qubits, modifiers, env)
        binding = _binding(self.definitions[name], params)
        kept = self._kept.get(binding)
        if kept is None:
            positions = tuple(range(len(operands)))
            kept = self._kept[binding] = (_place(self._expansion(name, params), params, positions, (), (), inverse),
                                          inverse)
        ops, kept_inverse = kept
        flip = inverse != kept_inverse
        moved = [(("inverse" if kind == "gate" else "gate") if flip else kind, gate_id,
                  tuple([operands[p] for p in targets]),
                  controls + tuple([operands[p] for p in gate_controls]) if gate_controls else controls,
                  states + gate_states if gate_states else states, angles)
                 for kind, gate_id, targets, gate_controls, gate_states, angles in ops]
        if flip:
            moved.reverse()
        return moved

    def define(self, stmt, tokens=None):
        if tokens is None:
            tokens = _tokens(stmt)
        name, definition = _read_definition(stmt, tokens, self.line)
        if name in _KNOWN_GATES:
            return  # the built-in meaning is kept for standard names
        if name in self.definitions or name in self._undefined:
            # Counts made with the old meaning of the name are stale; a new
            # name no count has met leaves them all as they are.
            self._counts.clear()
            self._undefined.clear()
        self.definitions[name] = definition
        self._actions.append((self.line, _Program._redefine, name, definition))


def _name_line(error, line):
    """Have a refusal name the line of the statement it concerns, as the
    refusals that name it themselves do, unless it does already."""
    message = error.args[0] if error.args else None
    if type(message) is str and " on line " + str(line) not in message:
        place = " on line " + str(line)
        message = message[:-1] + place + "." if message.endswith(".") else message + place
        error.args = (message,) + error.args[1:]


def _parse(code):
    if not isinstance(code, str):
        raise TypeError("An OpenQASM program is text: expected str, got " + type(code).__name__ + ".")
    statements = _scan(code)
    first = next(statements, None)
    if first is None:
        raise ValueError("Empty OpenQASM program.")
    header = re.fullmatch(r"OPENQASM\s+([0-9]+)(?:\.([0-9]+))?", first[0])
    if not header or header.group(1) not in ("2", "3"):
        raise ValueError("OpenQASM program must start with 'OPENQASM 2.0;' or 'OPENQASM 3.0;' on line "
                         + str(first[2]) + ".")
    program = _Program(int(header.group(1)), len(code))
    for stmt, tokens, line in statements:
        try:
            program.read(stmt, tokens, line)
        except ValueError as error:
            _name_line(error, line)
            raise
    try:
        program.run()
    except ValueError as error:
        _name_line(error, program.line)
        raise
    return program


def gate_sequence_from_qasm(qasm_code):
    """Read an OpenQASM 2.0 or 3.0 program into a new gate sequence."""
    from ..opchain.opchain import Opchain

    program = _parse(qasm_code)
    sequence = Opchain(program.num_qubits)
    for index, op in enumerate(program.ops):
        try:
            if op[0] == "measure":
                sequence.measure(op[1], op[2])
                continue
            _, gate_id, targets, controls, states, params = op
            gate = sequence.gateCreator(gate_id, targets, control=controls or None,
                                        control_state=states or None,
                                        parameters=params or None)
            if op[0] == "inverse":
                gate = gate.dagger().replace(name=None)
            sequence.add_gate(gate)
        except ValueError as error:
            _name_line(error, program.line_of(index))
            raise
    return sequence
