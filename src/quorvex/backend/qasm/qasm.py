"""OpenQASM 3.0 export and OpenQASM 2.0/3.0 import of gate sequences: the minimal platform layer.

The converters reach a sequence only through the gate-sequence interface
(``_num_qubits``, ``data()``, ``get_name()``), so list-backed and packed
sequences convert alike. Composite gates are expanded before writing.
Export covers the standard gates, controls (through ``ctrl``/``negctrl``
modifiers), measurements and barriers; a barrier under controls, and the
vendor barrier ``b``, are written as a barrier on all the qubits they name
(a barrier does nothing, controlled or not); a gate that OpenQASM cannot name
(a stored matrix, a custom id) is refused with ValueError rather than
written wrongly. Import reads the declarations, gate calls with modifiers,
user gate definitions, measurements and barriers of either version, and
refuses classical control flow and other statements it does not model.
A program is read whole, and the gates it makes counted, before any of
them is made: one that cannot fit in memory is refused at once. The text is
read by tokens, in time linear in its length whatever it holds; a gate
definition is expanded once, at its first call, and every call of it is
placed from that expansion, so that a chain of definitions costs its length
once and a call the gates it makes. An angle that a definition computes
from its parameters is compiled once and evaluated at each call; the terms
so evaluated are counted with the gates, and a program whose definitions
would compute more than its length and its gates allow is refused before
any gate is made. Calls of a definition with the same angles (bit for bit)
compute them once: the later calls take the first one's gates, and cost no
terms.
A measurement of several qubits is written, and read back, as one
measurement per qubit; global phases are read back with the id ``gp``.
"""
import ast
import itertools
import math
import operator
import re
import struct
import types

from ..expansion import PYTHON_GATE_BYTES, check_expansion
from ..gate.morlith import _leaf_count, _walk_blocks

_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")


# --------------------------------------------------------------------------
# Shared by both exporters
# --------------------------------------------------------------------------

def _flat_gates(gates, what=None):
    """Yield the gates with every composite gate expanded, at any depth, in order.

    The walk shared by every expansion of nested blocks: no recursion, and a
    block that contains itself raises RecursionError instead of never ending.
    With ``what`` (the expansion's name for a message), the caller keeps
    every gate as a Python record: the gates are counted first and an
    expansion that cannot fit is refused with MemoryError.
    """
    if what is not None:
        check_expansion(what, _leaf_count(gates), PYTHON_GATE_BYTES)
    return _walk_blocks(gates, operator.methodcaller("decompose"))


def _real(value):
    """A float literal that both OpenQASM versions accept (always with a decimal point)."""
    text = repr(float(value))
    mantissa, sep, exponent = text.partition("e")
    if "." not in mantissa:
        mantissa += ".0"
    return mantissa + sep + exponent


def _check_register_name(name, what):
    if not _IDENTIFIER.match(name):
        raise ValueError("Invalid OpenQASM " + what + " name: " + repr(name) + ".")


# The barrier and the vendor's barrier: both do nothing, under any controls.
_BARRIER_IDS = frozenset({"barrier", "b"})


def _barrier_qubits(gate):
    """The qubits a barrier is written on: its controls and targets (a barrier
    does nothing under controls as well, so they are only more qubits it
    orders), or none for a barrier on every qubit."""
    return tuple(gate.control) + tuple(gate.target) if gate.target else ()


def _sequence_layout(sequence):
    """Return (num_qubits, flattened gates, number of classical bits), checking qubit indices."""
    num_qubits = int(sequence._num_qubits)
    gates = list(_flat_gates(sequence.data(), "Writing the sequence as OpenQASM"))
    num_bits = 0
    for gate in gates:
        for q in tuple(gate.target) + tuple(gate.control):
            if q < 0 or q >= num_qubits:
                raise ValueError("Gate " + gate.id + " addresses qubit " + str(q)
                                 + " outside a sequence of " + str(num_qubits) + " qubits.")
        if gate.id == "measure":
            if gate.control:
                raise ValueError("A controlled measurement cannot be written in OpenQASM.")
            bits = gate.classical_target
            if bits is None or len(bits) != len(gate.target):
                raise ValueError("Measurement targets and classical targets must match.")
            for bit in bits:
                if bit < 0:
                    raise ValueError("Classical bit indices must be non-negative.")
                num_bits = max(num_bits, bit + 1)
    return num_qubits, gates, num_bits


# OpenQASM 3.0 names (stdgates.inc and builtins) of the ids, before controls.
_BASE_ID = {
    "cx": "x", "cnot": "x", "mcx": "x", "cy": "y", "mcy": "y", "cz": "z", "mcz": "z",
    "ch": "h", "mch": "h", "cs": "s", "mcs": "s", "ct": "t", "mct": "t",
    "cp": "p", "mcp": "p", "crx": "rx", "mcrx": "rx", "cry": "ry", "mcry": "ry",
    "crz": "rz", "mcrz": "rz", "gphase": "gp", "global_phase": "gp",
}
_QASM3_NAMES = {
    "i": "id", "x": "x", "y": "y", "z": "z", "h": "h", "s": "s", "s_dag": "sdg",
    "t": "t", "t_dag": "tdg", "sqrtx": "sx", "sqrtx_dag": "inv @ sx",
    "p": "p", "rx": "rx", "ry": "ry", "rz": "rz", "u": "U", "swap": "swap",
    "sqrty": "sqrty", "sqrty_dag": "sqrty_dag", "x2p": "x2p", "x2m": "x2m",
    "y2p": "y2p", "y2m": "y2m", "rzz": "rzz", "gp": "gp",
}
# Single positive control spelled with the standard library's controlled gate.
_QASM3_CONTROLLED = {"x": "cx", "y": "cy", "z": "cz", "h": "ch", "p": "cp",
                     "rx": "crx", "ry": "cry", "rz": "crz", "swap": "cswap"}
_QASM3_DEFINITIONS = {
    "sqrty": "gate sqrty a { gphase(pi/4); ry(pi/2) a; }",
    "sqrty_dag": "gate sqrty_dag a { gphase(-pi/4); ry(-pi/2) a; }",
    "x2p": "gate x2p a { rx(pi/2) a; }",
    "x2m": "gate x2m a { rx(-pi/2) a; }",
    "y2p": "gate y2p a { ry(pi/2) a; }",
    "y2m": "gate y2m a { ry(-pi/2) a; }",
    "rzz": "gate rzz(theta) a, b { cx a, b; rz(theta) b; cx a, b; }",
    "gp": "gate gp(theta) a { gphase(theta); }",
}


def _modifiers(states):
    """ctrl/negctrl modifiers for the control states, runs of equal states grouped."""
    parts = []
    i = 0
    while i < len(states):
        j = i
        while j < len(states) and (states[j] == 1) == (states[i] == 1):
            j += 1
        word = "ctrl" if states[i] == 1 else "negctrl"
        parts.append(word + ("(" + str(j - i) + ")" if j - i > 1 else "") + " @ ")
        i = j
    return "".join(parts)


def _qasm3_gate_line(gate, qreg, creg, used):
    q = lambda index: qreg + "[" + str(index) + "]"
    gate_id = gate.id
    if gate_id == "measure":
        return "\n".join(creg + "[" + str(b) + "] = measure " + q(t) + ";"
                         for t, b in zip(gate.target, gate.classical_target))
    if gate_id in _BARRIER_IDS:
        return "barrier " + (", ".join(q(t) for t in _barrier_qubits(gate)) or qreg) + ";"
    if gate.has_stored_matrix:
        raise ValueError("Gate " + gate_id + " with a stored matrix cannot be written in OpenQASM.")
    base = _BASE_ID.get(gate_id, gate_id)
    if base not in _QASM3_NAMES:
        raise ValueError("Gate " + gate_id + " has no OpenQASM 3.0 form.")
    params = gate.parameter or ()
    controls = tuple(gate.control)
    states = tuple(gate.control_state)
    if base == "gp" and not gate.target:
        text = _modifiers(states) + "gphase(" + _real(params[0]) + ")"
        return text + (" " + ", ".join(q(c) for c in controls) if controls else "") + ";"
    targets = tuple(gate.target)
    if base == "gp":
        # The phase does not depend on the qubit it is written on.
        targets = targets[:1]
    if len(controls) == 1 and states == (1,) and base in _QASM3_CONTROLLED:
        name = _QASM3_CONTROLLED[base]
        prefix = ""
    else:
        name = _QASM3_NAMES[base]
        prefix = _modifiers(states)
    if base in _QASM3_DEFINITIONS:
        used.add(base)
    call = prefix + name
    if params:
        call += "(" + ", ".join(_real(v) for v in params) + ")"
    return call + " " + ", ".join(q(i) for i in controls + targets) + ";"


def gate_sequence_to_qasm(sequence, qreg_name="q"):
    """Write ``sequence`` as a complete OpenQASM 3.0 program."""
    _check_register_name(qreg_name, "register")
    num_qubits, gates, num_bits = _sequence_layout(sequence)
    creg = "c" if qreg_name != "c" else "c_bits"
    used = set()
    body = [_qasm3_gate_line(gate, qreg_name, creg, used) for gate in gates]
    lines = ["OPENQASM 3.0;", 'include "stdgates.inc";']
    lines.extend(_QASM3_DEFINITIONS[name] for name in sorted(used))
    if num_qubits > 0:
        lines.append("qubit[" + str(num_qubits) + "] " + qreg_name + ";")
    if num_bits > 0:
        lines.append("bit[" + str(num_bits) + "] " + creg + ";")
    lines.extend(body)
    return "\n".join(lines) + "\n"


# --------------------------------------------------------------------------
# Import
# --------------------------------------------------------------------------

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

_FUNCTIONS = {"sin": math.sin, "cos": math.cos, "tan": math.tan, "exp": math.exp,
              "ln": math.log, "log": math.log, "sqrt": math.sqrt,
              "asin": math.asin, "acos": math.acos, "atan": math.atan,
              "arcsin": math.asin, "arccos": math.acos, "arctan": math.atan}
_CONSTANTS = {"pi": math.pi, "π": math.pi, "tau": math.tau, "τ": math.tau,
              "euler": math.e, "ℇ": math.e}


_LINE_BREAK = re.compile(r"\r\n|\r|\n")


def _python_source(text):
    """An OpenQASM expression as Python's parser reads the same expression.

    '^' is the power; a line break is only space in OpenQASM, while Python
    would end the expression there; leading space would be an indent. '#'
    would begin a Python comment and hide the rest of the expression, so it
    is refused (SyntaxError, as for any text that does not parse).
    """
    if "#" in text:
        raise SyntaxError("'#' has no meaning in an OpenQASM expression")
    return _LINE_BREAK.sub(" ", text.replace("^", "**")).strip()


def _written_name(source):
    """How a name node of ``source`` (one line) reads there.

    Python's parser folds identifiers to their NFKC form, which would make
    'ａ' the name 'a' and 'ｐｉ' pi; OpenQASM's names are kept as written.
    Node offsets count UTF-8 bytes.
    """
    if source.isascii():
        return operator.attrgetter("id")
    encoded = source.encode()
    return lambda node: encoded[node.col_offset:node.end_col_offset].decode()


def _evaluate(text, env):
    """Evaluate an OpenQASM angle expression with the names in ``env``: a finite real number."""
    return _value(text, *_parsed(text), env)


def _parsed(text):
    """An OpenQASM angle expression parsed: its tree, and how a name node of it reads."""
    try:
        source = _python_source(text)
        tree = ast.parse(source, mode="eval")
    except SyntaxError as exc:
        raise ValueError("Cannot parse OpenQASM expression " + repr(text) + ".") from exc
    except (RecursionError, MemoryError) as exc:
        # The parser's own limits on nesting ("too complex to parse").
        raise _too_deep(text) from exc
    return tree, _written_name(source)


def _value(text, tree, name_of, env):
    """The value of the parsed expression ``text`` with the names in ``env``: a finite real number."""

    def walk(node):
        if isinstance(node, ast.Expression):
            return walk(node.body)
        if isinstance(node, ast.Constant) and type(node.value) in (int, float):
            return float(node.value)
        if isinstance(node, ast.Name):
            name = name_of(node)
            if name in env:
                return env[name]
            if name in _CONSTANTS:
                return _CONSTANTS[name]
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.USub, ast.UAdd)):
            value = walk(node.operand)
            return -value if isinstance(node.op, ast.USub) else value
        if isinstance(node, ast.BinOp):
            left, right = walk(node.left), walk(node.right)
            op = node.op
            if isinstance(op, ast.Add):
                return left + right
            if isinstance(op, ast.Sub):
                return left - right
            if isinstance(op, ast.Mult):
                return left * right
            if isinstance(op, ast.Div):
                return left / right
            if isinstance(op, ast.Pow):
                value = left ** right
                if isinstance(value, complex):  # a negative base to a fractional power
                    raise _no_value(text)
                return value
        if (isinstance(node, ast.Call) and isinstance(node.func, ast.Name)
                and name_of(node.func) in _FUNCTIONS and len(node.args) == 1 and not node.keywords):
            argument = walk(node.args[0])
            try:
                return _FUNCTIONS[name_of(node.func)](argument)
            except ValueError as exc:  # outside the function's domain
                raise _no_value(text) from exc
        raise ValueError("Unsupported OpenQASM expression " + repr(text) + ".")

    try:
        value = walk(tree)
    except ArithmeticError as exc:  # a division by zero, or a number beyond floating point
        raise _no_value(text) from exc
    except RecursionError as exc:
        raise _too_deep(text) from exc
    if not math.isfinite(value):
        raise _no_value(text)
    return value


def _modifier_count(word, text, available):
    """The count of a ctrl/negctrl modifier: a whole number of at least 1.

    Integer literals alone make a count, under + - * ^, exact division and
    parentheses, so that no rounding turns 1.5 or 1 + 1e-17 into a number of
    controls. A count beyond the ``available`` operands comes back as
    available + 1 (the call then has too few operands) before any product or
    power can grow large. ``text`` has a finite value already.
    """
    malformed = ValueError("OpenQASM modifier " + word + "(" + text + ") is not a whole number of at least 1.")
    try:
        tree = ast.parse(_python_source(text), mode="eval")
    except (SyntaxError, RecursionError, MemoryError, ValueError):
        raise malformed from None
    too_many = available + 1
    pending, values = [tree.body], []
    # Post-order by an explicit stack: an operator is met again, as a
    # one-tuple, once its operands are on the value stack.
    while pending:
        node = pending.pop()
        if type(node) is tuple:
            op = node[0]
            if isinstance(op, ast.UnaryOp):
                if isinstance(op.op, ast.USub):
                    values[-1] = -values[-1]
                continue
            right = values.pop()
            left = values.pop()
            kind = type(op.op)
            if kind is ast.Add:
                values.append(left + right)
            elif kind is ast.Sub:
                values.append(left - right)
            elif kind is ast.Div:
                if left % right:
                    raise malformed
                values.append(left // right)
            elif kind is ast.Pow and right < 0:
                raise malformed
            elif abs(left) > 1 and abs(right) > (64 if kind is ast.Pow else too_many):
                return too_many
            elif kind is ast.Pow:
                values.append(left ** right)
            elif left and abs(right) > too_many:
                return too_many
            else:
                values.append(left * right)
        elif isinstance(node, ast.Constant) and type(node.value) is int:
            values.append(node.value)
        elif isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.USub, ast.UAdd)):
            pending.extend([(node,), node.operand])
        elif isinstance(node, ast.BinOp) and isinstance(node.op, (ast.Add, ast.Sub, ast.Mult, ast.Div, ast.Pow)):
            pending.extend([(node,), node.right, node.left])
        else:
            raise malformed
    if values[0] < 1:
        raise malformed
    return min(values[0], too_many)


def _no_value(text):
    return ValueError("OpenQASM expression " + repr(text) + " has no finite real value.")


def _too_deep(text):
    return ValueError("OpenQASM expression " + repr(text) + " is nested too deeply.")


# --------------------------------------------------------------------------
# Reading the text: tokens and statements
# --------------------------------------------------------------------------

# One token a match: a name, a number, a string, '->', or any other single
# character but whitespace, which the search steps over. Each alternative
# reads ahead at most a character or two past what it keeps, so a statement
# is read in time linear in its length, whatever it holds.
_TOKEN = re.compile(r"""
    [A-Za-z_][A-Za-z0-9_]*
  | (?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?
  | "[^"\r\n]*"|'[^'\r\n]*'
  | ->
  | \S
""", re.X)
# What ends a statement or changes how the text around it is read: comments
# (a block comment to its first end, or alone when it has none), strings
# (whose ';' ends nothing), ';' and braces.
_MARK = re.compile(r"""//[^\n]*|/\*.*?\*/|/\*|"[^"\r\n]*"|'[^'\r\n]*'|[;{}]""", re.S)


def _scan(code, tokenize=True):
    """Yield the program's statements in order: (text, tokens, line).

    One pass over the text, however many statements it holds: the marks
    that end statements, comments and strings are found by one search, and
    each statement's tokens by another over that statement alone. The text
    is the statement's with each comment read as one space, stripped; the
    tokens are (text, offset) pairs of everything in it but whitespace; line
    is the line the statement begins on. A statement ends at a ';' outside
    braces; one that opens a brace (a gate definition) ends where that brace
    is closed, braces nested inside it included.
    """
    pieces, where = [], []  # the statement read so far, and where each piece of it begins
    start = depth = 0
    line, counted = 1, 0
    for m in _MARK.finditer(code):
        at = m.start()
        mark = code[at]
        if mark == '"' or mark == "'":
            continue
        if mark == "/":
            if code[at + 1] == "*" and m.end() - at == 2:
                raise ValueError("Unterminated comment in OpenQASM program.")
            pieces.append(code[start:at])
            where.append(start)
            pieces.append(" ")
            where.append(at)
            start = m.end()
            continue
        if mark == "{":
            depth += 1
            continue
        if mark == "}":
            if not depth:
                text = ("".join(pieces) + code[start:m.end()]).strip()
                raise ValueError("OpenQASM statement " + repr(text[-60:]) + " closes a brace it did not open.")
            depth -= 1
            if depth:
                continue
            end = m.end()
        elif depth:  # ';' inside braces
            continue
        else:
            end = at
        pieces.append(code[start:end])
        where.append(start)
        # The line of the statement's first character that is not space.
        first = at
        for piece, offset in zip(pieces, where):
            if piece != " " and not piece.isspace():
                first = offset + len(piece) - len(piece.lstrip())
                break
        line += code.count("\n", counted, first)
        counted = first
        text = "".join(pieces).strip()
        pieces.clear()
        where.clear()
        start = m.end()
        yield text, (_tokens(text) if tokenize else None), line
    if depth:
        raise ValueError("Unterminated block in OpenQASM program.")
    pieces.append(code[start:])
    rest = "".join(pieces).strip()
    if rest:
        raise ValueError("OpenQASM statement without ';': " + rest[:60])


def _statements(code):
    """Yield the program's statement texts in order, comments read as one space each."""
    for text, _, _ in _scan(code, tokenize=False):
        yield text


def _tokens(text):
    """The tokens of a statement's text (comments left out): (text, offset) pairs."""
    return [(m.group(), m.start()) for m in _TOKEN.finditer(text)]


def _end(token):
    return token[1] + len(token[0])


def _is_word(token):
    first = token[0][0]
    return first == "_" or ("A" <= first <= "Z") or ("a" <= first <= "z")


def _span(text, tokens, lo, hi):
    """The text of tokens lo..hi-1, without the space around it."""
    return text[tokens[lo][1]:_end(tokens[hi - 1])] if lo < hi else ""


def _split_tokens(text, tokens, lo, hi):
    """The texts of tokens lo..hi-1 split at ',' outside parentheses and brackets, each stripped."""
    parts, depth, start = [], 0, lo
    for i in range(lo, hi):
        token = tokens[i][0]
        if token in "([{":
            depth += 1
        elif token in ")]}":
            depth -= 1
        elif token == "," and depth == 0:
            parts.append(_span(text, tokens, start, i))
            start = i + 1
    if start < hi or parts:
        parts.append(_span(text, tokens, start, hi))
    return parts


def _closing(tokens, i):
    """The index of the ')' that closes the '(' at token i, or None."""
    depth = 0
    for j in range(i, len(tokens)):
        token = tokens[j][0]
        if token == "(":
            depth += 1
        elif token == ")":
            depth -= 1
            if depth == 0:
                return j
    return None


def _check_parentheses(stmt, tokens):
    """Refuse a statement whose parentheses do not pair up, saying so.

    A ';' inside parentheses ends the statement there, and what is left of
    it would otherwise be read as a qubit operand.
    """
    depth = 0
    for token, _ in tokens:
        if token == "(":
            depth += 1
        elif token == ")":
            depth -= 1
            if depth < 0:
                raise ValueError("OpenQASM statement " + repr(stmt) + " closes a parenthesis it did not open.")
    if depth > 0:
        raise ValueError("OpenQASM statement " + repr(stmt) + " ends before its parenthesis is closed.")


_MODIFIER_WORDS = frozenset({"ctrl", "negctrl", "inv", "pow"})


def _split_call(stmt, tokens=None):
    """A gate call: its modifiers, as (word, argument) pairs, its name, angle texts and operand texts."""
    if tokens is None:
        tokens = _tokens(stmt)
    _check_parentheses(stmt, tokens)
    modifiers = []
    i, count = 0, len(tokens)
    while i < count and tokens[i][0] in _MODIFIER_WORDS:
        j, arg = i + 1, None
        if j < count and tokens[j][0] == "(":
            # The argument runs to its own closing parenthesis: it may hold
            # parentheses of its own, as in ctrl((1 + 1)).
            close = _closing(tokens, j)
            arg, j = stmt[_end(tokens[j]):tokens[close][1]], close + 1
        if j >= count or tokens[j][0] != "@":
            break
        modifiers.append((tokens[i][0], arg))
        i = j + 1
    if i >= count or not _is_word(tokens[i]):
        raise ValueError("Cannot parse OpenQASM statement " + repr(stmt) + ".")
    name = tokens[i][0]
    params, args = [], i + 1
    if args < count and tokens[args][0] == "(":
        # The angles run to the statement's last ')'.
        last = count - 1
        while tokens[last][0] != ")":
            last -= 1
        params = _split_tokens(stmt, tokens, args + 1, last)
        args = last + 1
    return modifiers, name, params, _split_tokens(stmt, tokens, args, count)


def _shown(text):
    """A statement as a message shows it: its runs of whitespace as one space, its first 80 characters."""
    text = " ".join(text.split())
    return text if len(text) <= 80 else text[:77] + "..."


# Bytes that each gate of an imported program takes while it is read, its
# operation and its gate record together (measured: 330 to 420), with a margin.
_BYTES_PER_IMPORTED_GATE = 512
# Bytes that each qubit of a barrier or a measurement takes, in the
# operation and the gate record (measured: about 110 for a barrier, 80 for a
# measured qubit with its bit), with a margin.
_BYTES_PER_OPERAND = 192

# How many terms of angle expressions (numbers, names, operators, functions)
# the calls of a program's definitions may evaluate, every angle counted at
# every call, so that a program's reading time is known before any gate is
# made: a chain of definitions that computes its angle anew at each level
# evaluates calls x depth terms from a text of calls + depth lines. What a
# program writes out it may evaluate, and what the gates it makes ask for:
# a term takes a character of the text at least, so one a character admits
# any program whose definitions are each called about once; sixteen a gate
# made admit the angles a gate computes through an ordinary nesting of
# definitions (sixteen terms take about a third of the time a gate takes to
# be read and made, measured at 25 microseconds).
# The floor, 300,000 terms, admits short programs their chains (a chain
# 1000 deep computing t/2 at every level, called 100 times); floor and
# length together keep a program of 200 KB under a second, its reading
# included: a level that computes its callee's angle takes 1 to 1.5
# microseconds to place, however few terms it holds (measured: 0.6 to 0.8 s
# for the most a chain of '-t' or 't/2' of 180 KB may compute).
_TERMS_FLOOR = 300_000
_TERMS_PER_BYTE = 1
_TERMS_PER_GATE = 16

# Calls of a definition with the same angles make the same gates: the first
# call of each binding (the definition and its angles' exact bits) is placed
# and kept, its terms counted once, and the later calls take its gates, moved
# onto their qubits. What is kept is bounded by the gates it holds, over the
# whole program; a binding past the bound is placed, and counted, at each call.
_KEPT_GATES = 1 << 16

# An index holds no bracket: "q[0]\n h q[1]" (a ';' left out) is no operand.
_OPERAND = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\s*(?:\[([^][]*)\])?\Z")
# The file is not read: the standard gates are known by name.
_INCLUDE = re.compile(r"""include\s*("[^"\r\n]*"|'[^'\r\n]*')\Z""")
# Register sizes and indices: OpenQASM's digits only, never other scripts' digits
# (which int() would read).
_WHOLE_NUMBER = re.compile(r"\s*([0-9]+)\s*\Z")
_DECLARATION_WORDS = frozenset({"qreg", "creg", "qubit", "bit"})
_UNSUPPORTED = frozenset({"if", "for", "while", "def", "reset", "opaque", "input", "output", "let", "const",
                          "box", "delay", "defcal", "cal", "extern", "return"})


def _whole_number(text, what, where, line=None):
    m = _WHOLE_NUMBER.match(text)
    if not m:
        raise ValueError("OpenQASM " + what + " " + repr(text.strip()) + " in " + repr(where)
                         + " is not a whole number written with the digits 0-9.")
    digits = m.group(1)
    try:
        return int(digits)
    except ValueError:
        # Past the digits int() reads from text (sys.get_int_max_str_digits()):
        # a number of thousands of digits, far beyond any register.
        place = " on line " + str(line) if line else ""
        raise ValueError("OpenQASM " + what + place + " has " + str(len(digits))
                         + " digits, more than any register can hold: " + repr(_shown(where)) + ".") from None


def _size(operand):
    """How many qubits or bits an operand's range holds: len() stops at sys.maxsize, a register's size does not."""
    return operand.stop - operand.start


def _width(operands):
    """How many calls a call over these operands stands for: registers are broadcast, single qubits repeated."""
    lengths = {_size(o) for o in operands if _size(o) != 1}
    if len(lengths) > 1:
        raise ValueError("Register operands of different sizes.")
    return lengths.pop() if lengths else 1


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


class _AnglePlan:
    """An angle of a body as the expansion keeps it, for the definition's
    parameters: its tree, what is kept of it (``kept``: the position of the
    parameter it passes on as it is, True when it computes with the
    parameters and is evaluated at every call, else None: one number for
    every call), the terms (numbers, names, operators, functions) that each
    call evaluates, and the compiled angle, made when first needed."""

    __slots__ = ("text", "tree", "name_of", "formals", "kept", "terms", "compiled")

    def __init__(self, text, formals):
        self.text = text
        self.tree, self.name_of = tree, name_of = _parsed(text)
        self.formals = formals
        self.kept, self.terms, self.compiled = None, 0, None
        index = {p: i for i, p in enumerate(formals)}
        if not index:
            return
        body = tree.body
        if type(body) is ast.Name and name_of(body) in index:
            self.kept = index[name_of(body)]
            return
        terms, computes, pending = 0, False, [body]
        while pending:
            node = pending.pop()
            kind = type(node)
            if kind is ast.BinOp:
                pending += (node.left, node.right)
            elif kind is ast.UnaryOp:
                pending.append(node.operand)
            elif kind is ast.Name:
                computes = computes or name_of(node) in index
            elif kind is not ast.Constant:
                pending.extend(ast.iter_child_nodes(node))
                if not isinstance(node, ast.expr):
                    continue
            terms += 1
        if computes:
            self.kept, self.terms = True, terms

    def angle(self):
        if self.compiled is None:
            self.compiled = _Angle(self.text, self.tree, self.name_of, self.formals)
        return self.compiled


class _Angle:
    """An angle of a gate in a definition's body that computes with the
    definition's parameters: evaluated, as written, for each call.

    ``value`` maps the call's parameter values, in the definition's order,
    to the angle; it is compiled once from the expression's tree, so that
    a call costs the expression's arithmetic and not a walk of its tree.
    """

    __slots__ = ("text", "value")

    def __init__(self, text, tree, name_of, formals):
        self.text = text
        self.value = _compiled(text, tree, name_of, formals)


# The operators of an angle expression, as _value applies them.
_OPERATORS = {ast.Add: operator.add, ast.Sub: operator.sub, ast.Mult: operator.mul, ast.Div: operator.truediv}


class _Undefined(Exception):
    """A value an angle expression does not have, met inside a compiled expression."""


def _power(left, right):
    value = left ** right
    if isinstance(value, complex):  # a negative base to a fractional power
        raise _Undefined
    return value


def _applied(function, argument):
    try:
        return function(argument)
    except ValueError:  # outside the function's domain
        raise _Undefined from None


def _compiled(text, tree, name_of, formals):
    """The expression ``text`` (parsed, evaluated once by _value already) as
    a function of its parameters' values: the same float operations, in
    the same order, and the same refusals as _value.

    The tree is read once, into closures; a name or a number is read
    directly where an operator meets it. A tree too deep for the closures
    is evaluated by _value, as written, at each call.
    """
    position = {p: i for i, p in enumerate(formals)}

    def leaf(node):
        """("v", position) for a parameter, ("c", value) for a number or a constant, else None."""
        if type(node) is ast.Constant:
            return "c", float(node.value)
        if type(node) is ast.Name:
            name = name_of(node)
            if name in position:
                return "v", position[name]
            return "c", _CONSTANTS[name]
        return None

    def build(node):
        kind = leaf(node)
        if kind is not None:
            if kind[0] == "v":
                return operator.itemgetter(kind[1])
            constant = kind[1]
            return lambda v: constant
        if type(node) is ast.UnaryOp:
            operand = build(node.operand)
            if type(node.op) is ast.UAdd:
                return operand
            return lambda v: -operand(v)
        if type(node) is ast.BinOp:
            op = _power if type(node.op) is ast.Pow else _OPERATORS[type(node.op)]
            left, right = leaf(node.left), leaf(node.right)
            if left is not None and right is not None and "v" in (left[0], right[0]):
                if left[0] == "v" and right[0] == "v":
                    i, j = left[1], right[1]
                    return lambda v: op(v[i], v[j])
                if left[0] == "v":
                    i, c = left[1], right[1]
                    return lambda v: op(v[i], c)
                c, j = left[1], right[1]
                return lambda v: op(c, v[j])
            f, g = build(node.left), build(node.right)
            if right is not None and right[0] == "c":
                c = right[1]
                return lambda v: op(f(v), c)
            return lambda v: op(f(v), g(v))
        # a call of one of _FUNCTIONS (the only other node _value reads)
        function, argument = _FUNCTIONS[name_of(node.func)], build(node.args[0])
        return lambda v: _applied(function, argument(v))

    try:
        evaluate = build(tree.body)
    except RecursionError:
        return lambda values: _value(text, tree, name_of, dict(zip(formals, values)))

    def value(values):
        try:
            result = evaluate(values)
        except (ArithmeticError, _Undefined):  # a division by zero, a number beyond floating point
            raise _no_value(text) from None
        except RecursionError as exc:
            raise _too_deep(text) from exc
        if not math.isfinite(result):
            raise _no_value(text)
        return result

    return value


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


class _Program:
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
        # What the second pass does, statement by statement: (function, arguments...),
        # each called with the program first; kept small, one per statement.
        self._actions = []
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
        self._actions.append((_Program._place_measurement, qubits, bits))

    def statement(self, stmt, tokens=None):
        modifiers, name, params, args = _split_call(stmt, tokens)
        params = [_evaluate(p, {}) for p in params]
        if name == "barrier" and not modifiers:
            registers = tuple(self._operand(a, self.qregs, "qubit") for a in args)
            self._check_distinct(registers, stmt)
            self._gates += 1
            self._operands += sum(map(_size, registers))
            self._actions.append((_Program._place_barrier, registers))
            return
        operands = tuple(self._operand(a, self.qregs, "qubit") for a in args if a)
        width = _width(operands)
        # Definitions that call each other twice a level make 2**levels
        # gates from a short text, and a register makes a gate per qubit.
        gates = width * self._gate_count(name)
        check_expansion("Expanding OpenQASM gate " + repr(name), gates, _BYTES_PER_IMPORTED_GATE)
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
            allowed = _TERMS_FLOOR + _TERMS_PER_BYTE * self.size + _TERMS_PER_GATE * self._gates
            if self._terms > allowed:
                raise ValueError("OpenQASM call " + repr(_shown(stmt)) + " on line " + str(self.line)
                                 + " brings the angle arithmetic that the program's gate definitions do at"
                                 " its calls to " + str(self._terms) + " terms, more than the " + str(allowed)
                                 + " that its length and its gates allow: pass each angle on unchanged"
                                 " through the definitions, or compute it once before the call.")
        self._actions.append((_Program._place_calls, name, tuple(params), operands, tuple(modifiers), width, kept))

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
        while actions:
            action, *arguments = actions.pop()
            action(self, *arguments)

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
                raise ValueError("OpenQASM gate " + repr(callee) + " calls itself: " + " -> ".join(cycle) + ".")
            else:
                path.append(callee)
                on_path.add(callee)
                stack.append([callee, zip(self._body(callee), self.definitions[callee].terms), 0, 0])
        return counts[name]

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

    def define(self, stmt, tokens=None):
        if tokens is None:
            tokens = _tokens(stmt)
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
            raise ValueError("OpenQASM gate " + repr(name) + " has a block nested in its body, "
                             "which holds gate calls only here.")
        seen = set()
        for formal in formal_params + formal_qubits:
            if formal in seen:
                raise ValueError("OpenQASM gate " + repr(name) + " declares " + repr(formal) + " twice.")
            seen.add(formal)
        if name in _KNOWN_GATES:
            return  # the built-in meaning is kept for standard names
        if name in self.definitions or name in self._undefined:
            # Counts made with the old meaning of the name are stale; a new
            # name no count has met leaves them all as they are.
            self._counts.clear()
            self._undefined.clear()
        statements, start = [], opening + 1
        for i in range(opening + 1, last + 1):
            if i == last or tokens[i][0] == ";":
                if start < i:
                    base = tokens[start][1]
                    statements.append((_span(stmt, tokens, start, i),
                                       [(token, offset - base) for token, offset in tokens[start:i]]))
                start = i + 1
        definition = _Definition(formal_params, formal_qubits, statements)
        self.definitions[name] = definition
        self._actions.append((_Program._redefine, name, definition))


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


def _parse(code):
    if not isinstance(code, str):
        raise TypeError("An OpenQASM program is text: expected str, got " + type(code).__name__ + ".")
    statements = _scan(code)
    first = next(statements, None)
    if first is None:
        raise ValueError("Empty OpenQASM program.")
    header = re.fullmatch(r"OPENQASM\s+([0-9]+)(?:\.([0-9]+))?", first[0])
    if not header or header.group(1) not in ("2", "3"):
        raise ValueError("OpenQASM program must start with 'OPENQASM 2.0;' or 'OPENQASM 3.0;'.")
    program = _Program(int(header.group(1)), len(code))
    for stmt, tokens, line in statements:
        program.read(stmt, tokens, line)
    program.run()
    return program


def gate_sequence_from_qasm(qasm_code):
    """Read an OpenQASM 2.0 or 3.0 program into a new gate sequence."""
    from ..opchain.opchain import Opchain

    program = _parse(qasm_code)
    sequence = Opchain(program.num_qubits)
    for op in program.ops:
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
    return sequence
