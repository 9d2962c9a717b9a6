"""Gate definitions of an OpenQASM program and their expansion.

A definition is expanded once, at its first call, into gates on its formal
qubits and calls of other expanded definitions; every call of it is then
placed from that expansion, with a stack of its own however deep the calls
go, so that a chain of definitions costs its length once and a call the
gates it makes.
"""
import itertools
import operator
import struct
import types

from .expressions import _Angle, _AnglePlan, _value
from .tokens import _is_word, _span, _split_call, _split_tokens


class _Definition:
    """A gate definition: formal parameters and qubits, and its body
    (statements as (text, tokens), parsed into calls when first needed)."""

    __slots__ = ("params", "qubits", "statements", "calls", "terms")

    def __init__(self, params, qubits, statements):
        self.params = params
        self.qubits = qubits
        self.statements = statements
        self.calls = None
        self.terms = None  # for each call of the body, the terms of its angles evaluated at every call


def _read_definition(stmt, tokens, line):
    """The name a gate definition's text (on ``line``) gives and the
    _Definition it makes; the text is refused when it is no definition this
    reader takes."""
    count = len(tokens)
    if count < 4 or tokens[0][0] != "gate" or not _is_word(tokens[1]) or tokens[-1][0] != "}":
        raise ValueError("Cannot parse OpenQASM gate definition.")
    name = tokens[1][0]
    opening = next((i for i in range(2, count) if tokens[i][0] == "{"), None)
    if opening is None:
        raise ValueError("Cannot parse OpenQASM gate definition.")
    formal_params, first_qubit = [], 2
    if tokens[2][0] == "(":
        close = next((i for i in range(3, opening) if tokens[i][0] == ")"), None)
        if close is not None:
            formal_params = [p for p in _split_tokens(stmt, tokens, 3, close) if p]
            first_qubit = close + 1
    formal_qubits = [q for q in _split_tokens(stmt, tokens, first_qubit, opening) if q]
    last = count - 1
    if any(tokens[i][0] in ("{", "}") for i in range(opening + 1, last)):
        raise ValueError("OpenQASM gate " + repr(name) + " on line " + str(line) + " has a block nested in its body, "
                         "which holds gate calls only here.")
    seen = set()
    for formal in formal_params + formal_qubits:
        if formal in seen:
            raise ValueError("OpenQASM gate " + repr(name) + " on line " + str(line) + " declares " + repr(formal)
                             + " twice.")
        seen.add(formal)
    statements, start = [], opening + 1
    for i in range(opening + 1, last + 1):
        if i == last or tokens[i][0] == ";":
            if start < i:
                base = tokens[start][1]
                statements.append((_span(stmt, tokens, start, i),
                                   [(token, offset - base) for token, offset in tokens[start:i]]))
            start = i + 1
    return name, _Definition(formal_params, formal_qubits, statements)


def _resolved(angles, values):
    """Angles of an expansion for a call whose parameters have ``values``: a
    float stands for itself, an int for the parameter at that position."""
    return tuple([a if type(a) is float else values[a] if type(a) is int else a.value(values) for a in angles])


class _Expanded:
    """The gates one call of a defined gate makes, for every binding of its angles.

    ``items`` are, in order, gates — ("gate" or "inverse", id, targets,
    controls, states, angles), qubits given as positions among the
    definition's formal qubits — and calls of other definitions —
    (None, expanded callee, its qubits, controls, states, inverse, angles).
    An angle is a float, the position (an int) of the parameter it passes
    on as it is, or an _Angle computed for each call. A callee that makes
    nothing is left out (("check", angles) stands for it where its angles
    are computed, which must have values), and one that is only a call of
    another is replaced by that call where no angle is computed, so that
    placing a call costs the gates it makes, not the depth of definitions
    that lead to them.
    """

    __slots__ = ("items", "gates", "fixed")

    def __init__(self):
        self.items = []
        self.gates = 0
        self.fixed = True  # every angle a float

    def add_gates(self, ops):
        self.items.extend(ops)
        self.gates += len(ops)
        if self.fixed:
            self.fixed = all(type(a) is float for op in ops for a in op[5])

    def add_call(self, callee, qubits, controls, states, inverse, angles):
        items = callee.items
        if not items:
            if any(type(a) is _Angle for a in angles):
                # Nothing to place, but angles that each call must have values for.
                self.items.append(("check", angles))
                self.fixed = False
            return
        if (len(items) == 1 and items[0][0] is None
                and not any(type(a) is _Angle for a in itertools.chain(angles, items[0][6]))):
            _, inner, inner_qubits, inner_controls, inner_states, inner_inverse, inner_angles = items[0]
            callee = inner
            controls = controls + tuple(qubits[q] for q in inner_controls)
            states = states + inner_states
            inverse = inverse != inner_inverse
            qubits = tuple(qubits[q] for q in inner_qubits)
            angles = tuple(a if type(a) is float else angles[a] for a in inner_angles)
        self.items.append((None, callee, tuple(qubits), controls, states, inverse, angles))
        self.gates += callee.gates
        if self.fixed:
            self.fixed = all(type(a) is float for a in angles)


def _place(expanded, values, qubits, controls, states, inverse):
    """The operations of a call of an expanded definition with these angles
    on these qubits, under these controls, inverted if asked.

    A walk with a stack of its own, however deep the calls of definitions
    go; each operation takes the controls of the calls around it, outermost
    first, and is inverted (and its place in the order reversed) once for
    each inverted call around it.
    """
    ops = []
    append = ops.append
    # frames: (items left, expansion, angles of its call, positions -> qubits, controls, states, inverted)
    stack = [(reversed(expanded.items) if inverse else iter(expanded.items), expanded, values,
              qubits, controls, states, inverse)]
    push, pop, length_hint = stack.append, stack.pop, operator.length_hint
    while stack:
        items, node, values, qubit_of, outer_controls, outer_states, inverted = stack[-1]
        for item in items:
            break
        else:
            pop()
            continue
        kind = item[0]
        if kind == "check":
            _resolved(item[1], values)
            continue
        if kind is None:
            _, callee, positions, inner_controls, inner_states, inner_inverse, angles = item
            inner = inverted != inner_inverse
            frame = (reversed(callee.items) if inner else iter(callee.items), callee,
                     angles if node.fixed else _resolved(angles, values),
                     tuple([qubit_of[p] for p in positions]),
                     outer_controls + tuple([qubit_of[p] for p in inner_controls]) if inner_controls
                     else outer_controls,
                     outer_states + inner_states if inner_states else outer_states, inner)
            if length_hint(items):
                push(frame)
            else:
                # The call ends its body: the callee takes the body's place,
                # so that a chain of definitions is walked on a stack of one.
                stack[-1] = frame
            continue
        _, gate_id, targets, gate_controls, gate_states, angles = item
        if inverted:
            kind = "inverse" if kind == "gate" else "gate"
        append((kind, gate_id, tuple([qubit_of[p] for p in targets]),
                outer_controls + tuple([qubit_of[p] for p in gate_controls]) if gate_controls else outer_controls,
                outer_states + gate_states if gate_states else outer_states,
                angles if node.fixed else _resolved(angles, values)))
    return ops


# The names a call outside every definition sees: none.
_OUTSIDE = types.MappingProxyType({})


def _binding(definition, values):
    """What a call of ``definition`` with these angles makes its gates from:
    the definition and its angles' bits (so that 0.0 and -0.0 stay apart), or
    None when an angle is no float."""
    if not all(type(v) is float for v in values):
        return None
    return definition, struct.pack(str(len(values)) + "d", *values)


class _Building:
    """A definition being expanded at its first call: its body's calls left,
    the call's angles by name, and what is made so far."""

    __slots__ = ("name", "definition", "calls", "env", "formals", "plan", "qubit_of", "expanded", "pending")

    def __init__(self, program, name, values):
        definition = program.definitions[name]
        self.name = name
        self.definition = definition
        self.calls = iter(program._body(name))
        self.env = dict(zip(definition.params, values))
        self.formals = tuple(definition.params)
        self.plan = program._angle_plan
        self.qubit_of = {q: i for i, q in enumerate(definition.qubits)}
        self.expanded = _Expanded()
        self.pending = None  # how the body calls the definition expanded above it

    def angle(self, text):
        """The value of an angle of the body for this call, and what is kept of it for every call."""
        plan = self.plan(text, self.formals)
        value = _value(text, plan.tree, plan.name_of, self.env)
        kept = plan.kept
        if kept is None:
            return value, value
        if kept is True:
            return value, plan.angle()
        return value, kept


def _inverted(ops):
    return [("inverse" if op[0] == "gate" else "gate",) + op[1:] for op in reversed(ops)]


class _DefinitionTable:
    """The program's gate definitions read, counted and expanded: the part of
    the reader that works on ``definitions`` (name -> _Definition) and the
    caches kept beside it (``_counts``, ``_undefined``, ``_angle_plans``,
    ``_expanded``); the reader supplies those and how a call is read
    (``_is_defined``, ``_call``).
    """

    def _body(self, name):
        """The calls in the body of gate ``name``: (modifiers, callee, angle texts, qubit names)."""
        definition = self.definitions[name]
        if definition.calls is None:
            calls = []
            for stmt, tokens in definition.statements:
                mods, callee, angles, args = _split_call(stmt, tokens)
                calls.append((mods, callee, angles, [a for a in args if a]))
            formals = tuple(definition.params)
            definition.terms = [sum(self._angle_terms(text, formals) for text in call[2]) for call in calls]
            definition.calls = calls
        return definition.calls

    def _angle_plan(self, text, formals):
        """The plan of the angle ``text`` in a body with parameters
        ``formals``, made once for the program: the same text met again (at
        every level of a chain) is not parsed again."""
        key = (text, formals)
        plan = self._angle_plans.get(key)
        if plan is None:
            plan = self._angle_plans[key] = _AnglePlan(text, formals)
        return plan

    def _angle_terms(self, text, formals):
        """The terms of the angle ``text`` of a body that each call evaluates."""
        if not formals or text in formals:
            return 0
        try:
            return self._angle_plan(text, formals).terms
        except ValueError:
            return 0  # refused where the body is expanded, as it reads

    def _gate_count(self, name):
        """How many gates one call of ``name`` makes, without making them.

        Each definition is counted once, so the count costs as much as the
        definitions' text. A gate that calls itself, directly or through
        others, is refused here, by name.
        """
        return self._cost(name)[0]

    def _cost(self, name):
        """(gates, terms): how many gates one call of ``name`` makes, and how
        many terms of angle expressions its expansion evaluates to place
        it, as _gate_count counts them."""
        if not self._is_defined(name):
            return 1, 0
        counts = self._counts
        if name in counts:
            return counts[name]
        path = [name]  # the definitions being counted, outermost first
        on_path = {name}
        # frames: [name, remaining calls of its body with their terms, gates so far, terms so far]
        stack = [[name, zip(self._body(name), self.definitions[name].terms), 0, 0]]
        while stack:
            frame = stack[-1]
            call, terms = next(frame[1], (None, 0))
            if call is None:
                stack.pop()
                on_path.discard(path.pop())
                counts[frame[0]] = frame[2], frame[3]
                if stack:
                    stack[-1][2] += frame[2]
                    stack[-1][3] += frame[3]
                continue
            frame[3] += terms
            callee = call[1]
            if not self._is_defined(callee):
                self._undefined.add(callee)
                frame[2] += 1
            elif callee in counts:
                gates, terms = counts[callee]
                frame[2] += gates
                frame[3] += terms
            elif callee in on_path:
                cycle = path[path.index(callee):] + [callee]
                raise ValueError("OpenQASM gate " + repr(callee) + ", called on line " + str(self.line)
                                 + ", calls itself: " + " -> ".join(cycle) + ".")
            else:
                path.append(callee)
                on_path.add(callee)
                stack.append([callee, zip(self._body(callee), self.definitions[callee].terms), 0, 0])
        return counts[name]

    def _expansion(self, name, values):
        """The expansion of gate ``name``, made at its first call (with the
        angles ``values``) and kept while the definitions it meets stand.

        Each angle in the bodies is evaluated for that first call, so that a
        body that call cannot make is refused here as it reads; an angle kept
        for later calls is a number, a parameter passed on as it is, or an
        expression evaluated again at each call. The bodies being expanded
        wait on a stack of their own, so that a chain of definitions as long
        as the text allows needs no recursion, and a body's call of a gate
        expanded before costs a lookup.
        """
        expanded = self._expanded
        done = expanded.get(self.definitions[name])
        if done is not None:
            return done
        stack = [_Building(self, name, values)]
        while True:
            frame = stack[-1]
            call = next(frame.calls, None)
            if call is None:
                stack.pop()
                expanded[frame.definition] = frame.expanded
                if not stack:
                    return frame.expanded
                stack[-1].expanded.add_call(frame.expanded, *stack[-1].pending)
                continue
            mods, callee, angle_texts, qubit_names = call
            values, angles = [], []
            for text in angle_texts:
                value, angle = frame.angle(text)
                values.append(value)
                angles.append(angle)
            try:
                inner_qubits = [frame.qubit_of[a] for a in qubit_names]
            except KeyError as exc:
                raise ValueError("Unknown qubit in the body of gate " + frame.name + ".") from exc
            called = self._call(callee, angles, inner_qubits, mods, frame.env)
            if type(called) is list:
                frame.expanded.add_gates(called)
                continue
            callee, angles, operands, controls, states, inverse = called
            pending = (operands, controls, states, inverse, angles)
            done = expanded.get(self.definitions[callee])
            if done is not None:
                frame.expanded.add_call(done, *pending)
                continue
            frame.pending = pending
            stack.append(_Building(self, callee, values))
