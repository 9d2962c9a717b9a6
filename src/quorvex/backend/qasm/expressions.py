"""OpenQASM angle expressions, read by Python's own parser.

An expression is parsed once into a tree and evaluated on finite real
numbers with OpenQASM's constants and functions; an angle that a gate
definition computes from its parameters is compiled into closures once and
evaluated at each call with the same float operations, in the same order.
Counts of ctrl/negctrl modifiers are read as exact whole numbers.
"""
import ast
import math
import operator
import re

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

