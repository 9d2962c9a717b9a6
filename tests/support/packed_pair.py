"""A packed store and the list it should equal, edited side by side."""


class Pair:
    def __init__(self, store, model, version):
        self.store, self.model, self.version = store, model, version
