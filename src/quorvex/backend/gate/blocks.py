"""The walks over nested gate blocks: the minimal platform layer.

A composite gate's children may themselves be composite, to any depth, and
a block may be shared by reference at many places (or, through a read-only
sequence kept by reference, hold itself). Every walk over such blocks (the
records' inversion, equality and expansion, their matrices, the checks where
a gate enters, the encoders of the packed store, the gate sequences) keeps
its own stack and shares these pieces: `_enter_block` marks a block open and
refuses one met again inside itself, `_block_identity` says what makes two
blocks the same, `_walk_blocks` yields the gates under composite gates
(`_flat_gates` through their decompositions, in order), `_decomposed_count`
counts them without making them, and `_fold_blocks` folds each block once,
bottom-up. They read a gate through its
attributes only, so the records, the matrices and the checks all build on
them.
"""
import operator

from ..expansion import PYTHON_GATE_BYTES, check_expansion

# The end of an iterator, as next(items, _DONE) gives it.
_DONE = object()


def _enter_block(children, open_blocks):
    """Mark children as being walked; return the key that leaves it again.

    The children are kept by identity while they are walked: a read-only
    sequence is kept by reference, so a block can hold a gate whose block is
    that very sequence, and the walk would never end.
    """
    key = id(children)
    if key in open_blocks:
        raise RecursionError("a gate block contains itself")
    # A packed view is read gate by gate, each gate a new record: a view that
    # stands for more gates than fit in memory as records (a repeat view can
    # stand for 2**40) is refused with its count, not walked without end.
    if hasattr(children, "_packed_store_native"):
        check_expansion("Reading the gates of a block's packed sequence", len(children), PYTHON_GATE_BYTES)
    open_blocks.add(key)
    return key


def _block_identity(children):
    """What makes two blocks the same: a view over a packed store is made anew
    at every read of its gate, and the store it shows is the block."""
    return getattr(children, "_packed_store_native", children)


def _walk_blocks(gates, children_of, once=False, composites=False):
    """Yield ``gates`` with every composite gate replaced, at any depth and in
    order, by the gates that ``children_of(gate)`` gives for it.

    An explicit stack, so that any nesting is walked without recursion; a
    block met again inside itself ends the walk with RecursionError. Each
    frame holds its block, so that no other object takes its id (the key)
    while it is walked. With ``once``, a block walked before is not walked
    again: for questions that do not depend on where a block is placed, a
    block shared by reference at k levels costs k walks, not 2**k. With
    ``composites``, a composite gate is yielded too, before its children.
    """
    open_blocks = set()
    walked = {} if once else None
    pending = [(iter(gates), None, None)]
    while pending:
        gate = next(pending[-1][0], _DONE)
        if gate is _DONE:
            _, key, children = pending.pop()
            open_blocks.discard(key)
            if walked is not None and children is not None:
                block = _block_identity(children)
                walked[id(block)] = block
            continue
        children = gate.block_gate_sequence
        if children is None:
            yield gate
            continue
        if composites:
            yield gate
        if walked is None or id(_block_identity(children)) not in walked:
            pending.append((iter(children_of(gate)), _enter_block(children, open_blocks), children))


def _leaf_count(gates):
    """How many gates ``gates`` make with every composite gate expanded.

    Each block is counted once, by identity, so the count of a block shared
    by reference costs as many steps as it has distinct blocks, however many
    gates they make.
    """
    return _decomposed_count(gates, float("inf"))


def _decomposed_count(gates, levels, name=None):
    """How many gates ``gates`` make decomposed by ``levels`` levels, as
    `QuantumGate.decompose` does it level by level (``name`` selects the
    composite gates expanded).

    A block's gates at a given depth are counted once, by identity, so a
    block shared by reference costs a step per distinct block and depth.
    """
    selection = None if name is None else ([name] if isinstance(name, str) else name)
    open_blocks = set()
    # (id of a block, levels left) -> (the block, kept so that its id stays its own, its count)
    counted = {}
    # frames: [remaining gates, count so far, levels left for them, the walked block, key]
    stack = [[iter(gates), 0, levels, None, None]]
    while True:
        frame = stack[-1]
        gate = next(frame[0], _DONE)
        if gate is _DONE:
            stack.pop()
            if not stack:
                return frame[1]
            open_blocks.discard(frame[4])
            block = _block_identity(frame[3])
            counted[(id(block), frame[2])] = (block, frame[1])
            stack[-1][1] += frame[1]
            continue
        children = gate.block_gate_sequence
        if children is None or frame[2] <= 0 or (selection is not None and len(children) != 0
                                                  and gate.name not in selection):
            frame[1] += 1
            continue
        known = counted.get((id(_block_identity(children)), frame[2] - 1))
        if known is not None:
            frame[1] += known[1]
        else:
            stack.append([iter(children), 0, frame[2] - 1, children, _enter_block(children, open_blocks)])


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


def _identity_key(owner, children):
    return id(_block_identity(children))


def _fold_blocks(owner, children, start, add, finish=None, key=_identity_key, memo=None):
    """Fold ``children`` (the block of ``owner``; None for a bare sequence) bottom-up, each block once.

    ``start(owner, block)`` begins the value of a block, ``add(value, owner, child, inner)`` takes
    in one child and returns the value so far (``inner``: the value of the child's own block, or
    None for a gate without children), ``finish(owner, block, value)`` ends it. A block met again,
    wherever it is placed, is not folded again: its value is looked up under ``key(owner, block)``
    (by default the block's identity) in ``memo``, which a caller may keep across folds. The levels
    are kept on a list, so that any nesting fits; a block met again inside itself raises
    RecursionError.
    """
    open_blocks = set()
    done = {} if memo is None else memo  # key -> (the block, kept so that its id stays its own, its value)
    # frames: [owner, its block, remaining children, value so far, key while open]
    stack = [[owner, children, iter(children), start(owner, children), _enter_block(children, open_blocks)]]
    while True:
        top = stack[-1]
        child = next(top[2], _DONE)
        if child is _DONE:
            stack.pop()
            open_blocks.discard(top[4])
            owner, block, value = top[0], top[1], top[3]
            if finish is not None:
                value = finish(owner, block, value)
            if not stack:
                return value
            done[key(owner, block)] = (block, value)
            top = stack[-1]
            top[3] = add(top[3], top[0], owner, value)
            continue
        grandchildren = child.block_gate_sequence
        if grandchildren is None:
            top[3] = add(top[3], top[0], child, None)
            continue
        known = done.get(key(child, grandchildren))
        if known is not None:
            top[3] = add(top[3], top[0], child, known[1])
            continue
        stack.append([child, grandchildren, iter(grandchildren), start(child, grandchildren),
                      _enter_block(grandchildren, open_blocks)])
