"""The text of an OpenQASM program as statements and tokens.

A program is split into statements in one pass, and each statement into
tokens, in time linear in the text's length whatever it holds; the reader
takes gate calls apart with the helpers here.
"""
import re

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
    start = depth = opened = 0
    line, counted = 1, 0

    def line_at(offset):
        return line + code.count("\n", counted, offset)

    for m in _MARK.finditer(code):
        at = m.start()
        mark = code[at]
        if mark == '"' or mark == "'":
            continue
        if mark == "/":
            if code[at + 1] == "*" and m.end() - at == 2:
                raise ValueError("Unterminated comment in OpenQASM program on line " + str(line_at(at)) + ".")
            pieces.append(code[start:at])
            where.append(start)
            pieces.append(" ")
            where.append(at)
            start = m.end()
            continue
        if mark == "{":
            if not depth:
                opened = at
            depth += 1
            continue
        if mark == "}":
            if not depth:
                text = ("".join(pieces) + code[start:m.end()]).strip()
                raise ValueError("OpenQASM statement " + repr(text[-60:]) + " on line " + str(line_at(at))
                                 + " closes a brace it did not open.")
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
        first = _first_character(pieces, where, at)
        line += code.count("\n", counted, first)
        counted = first
        text = "".join(pieces).strip()
        pieces.clear()
        where.clear()
        start = m.end()
        yield text, (_tokens(text) if tokenize else None), line
    if depth:
        raise ValueError("Unterminated block in OpenQASM program on line " + str(line_at(opened)) + ".")
    pieces.append(code[start:])
    where.append(start)
    rest = "".join(pieces).strip()
    if rest:
        place = line_at(_first_character(pieces, where, start))
        raise ValueError("OpenQASM statement without ';' on line " + str(place) + ": " + rest[:60])


def _first_character(pieces, where, default):
    """Where the first character that is not space of a statement read in
    ``pieces`` (each beginning at its offset in ``where``) stands."""
    for piece, offset in zip(pieces, where):
        if piece != " " and not piece.isspace():
            return offset + len(piece) - len(piece.lstrip())
    return default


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


# Register sizes and indices: OpenQASM's digits only, never other scripts' digits
# (which int() would read).
_WHOLE_NUMBER = re.compile(r"\s*([0-9]+)\s*\Z")


def _whole_number(text, what, where, line=None):
    m = _WHOLE_NUMBER.match(text)
    if not m:
        place = " on line " + str(line) if line else ""
        raise ValueError("OpenQASM " + what + " " + repr(text.strip()) + " in " + repr(where) + place
                         + " is not a whole number written with the digits 0-9.")
    digits = m.group(1)
    try:
        return int(digits)
    except ValueError:
        # Past the digits int() reads from text (sys.get_int_max_str_digits()):
        # a number of thousands of digits, far beyond any register.
        raise _beyond_registers(what, line, "has " + str(len(digits)) + " digits", "", where) from None


def _beyond_registers(what, line, how, why, where):
    """The refusal of a number more than any register can hold: ``how`` says
    how large it is, ``why`` (if anything) what bounds it."""
    place = " on line " + str(line) if line else ""
    return ValueError("OpenQASM " + what + place + " " + how + ", more than any register can hold" + why + ": "
                      + repr(_shown(where)) + ".")
