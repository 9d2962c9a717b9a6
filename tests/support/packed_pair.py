"""A packed store and the list it should equal, edited side by side; and the
state machine's rules that any pool of such pairs shares."""
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

from quorvex.backend.pelmor.strovane import OpchainPackedNative

# Copies and views join the pool up to this many pairs: enough for pages
# shared three and four ways, few enough to check them all after each step.
MAX_PAIRS = 6


class Pair:
    def __init__(self, store, model, version):
        self.store, self.model, self.version = store, model, version


class PairMachine(RuleBasedStateMachine):
    """A pool of (store, list model) pairs, starting with one empty store.

    Here are the edits whose model is the same whatever gates the pairs
    hold, copies and views joining the pool, pairs leaving it, and the check
    after every step; a machine adds the rules that make its gates and says
    in `check_gates` how one pair's gates are compared."""

    def __init__(self):
        super().__init__()
        self.pairs = [Pair(OpchainPackedNative(), [], 0)]

    def pick(self, data):
        return self.pairs[data.draw(st.integers(0, len(self.pairs) - 1))]

    def may_repeat(self):
        """Whether a view repeating a store may join the pool (a machine may bound what the views hold)."""
        return True

    def check_gates(self, pair):
        raise NotImplementedError

    @rule(data=st.data())
    def erase(self, data):
        p = self.pick(data)
        if p.model:
            i = data.draw(st.integers(0, len(p.model) - 1))
            p.store.erase(i)
            del p.model[i]
            p.version += 1

    @rule(data=st.data())
    def clear(self, data):
        p = self.pick(data)
        p.store.clear()
        p.model = []
        p.version += 1

    @precondition(lambda self: len(self.pairs) < MAX_PAIRS)
    @rule(data=st.data())
    def copy(self, data):
        p = self.pick(data)
        self.pairs.append(Pair(p.store.copy(), list(p.model), p.version))

    @precondition(lambda self: len(self.pairs) < MAX_PAIRS and self.may_repeat())
    @rule(data=st.data(), times=st.integers(1, 3))
    def repeat(self, data, times):
        p = self.pick(data)
        self.pairs.append(Pair(p.store.repeat(times), p.model * times, 0))

    @precondition(lambda self: len(self.pairs) > 1)
    @rule(data=st.data())
    def drop(self, data):
        # The pairs left keep what they shared with the one dropped.
        self.pairs.remove(self.pick(data))

    @invariant()
    def stores_match_models(self):
        for p in self.pairs:
            assert len(p.store) == len(p.model)
            assert p.store.version == p.version
            self.check_gates(p)
