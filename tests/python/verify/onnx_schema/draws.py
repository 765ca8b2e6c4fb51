"""Draws fixed by a key and their own name, so that a model keeps its draws when others are added.

Every draw of a model is made by a generator of its own, seeded by the model's key (seed, route,
index), the path of names that leads to it (a step of the graph, an operator, an operand) and the
draw's name. A draw added to a builder, or an operator added to the weighted table, leaves every
other draw as it was: the table is drawn as a race (weighted), in which each operator's time is fixed
by its own name, so that a new operator takes only the steps it wins. What must not change for a
pinned model to stay the same is the name of each draw, its range and the names on its path."""

import hashlib
import math

import numpy as np


def _word(part):
    """A key part as a non-negative integer: an integer as it is, any other value by its text."""
    if isinstance(part, (int, np.integer)) and not isinstance(part, bool) and part >= 0:
        return int(part)
    return int.from_bytes(hashlib.sha1(str(part).encode()).digest()[:8], "little")


class Draws:
    """The draws under one key: `at(name, ...)` gives those under a longer one."""

    def __init__(self, *key):
        self.key = tuple(_word(k) for k in key)

    def at(self, *names):
        d = Draws()
        d.key = self.key + tuple(_word(n) for n in names)
        return d

    def rng(self, name):
        """A numpy generator of the draw `name` (for arrays of values)."""
        return np.random.default_rng(list(self.key) + [_word(name)])

    def integer(self, name, low, high):
        """An integer in [low, high)."""
        return int(self.rng(name).integers(low, high))

    def pick(self, name, items):
        items = list(items)
        return items[self.integer(name, 0, len(items))]

    def chance(self, name, p):
        return bool(self.rng(name).random() < p)

    def uniform(self, name, low, high):
        return float(self.rng(name).uniform(low, high))

    def weighted(self, name, weights):
        """The name of `weights` (name -> weight > 0) that wins the race: each runs an exponential time
        of its weight's rate, drawn by its own name, so that leaving one out or adding one changes the
        winner only where that one wins."""
        best, winner = math.inf, None
        for item, weight in weights.items():
            u = float(self.at(name).rng(item).random())
            t = -math.log1p(-u) / weight
            if t < best:
                best, winner = t, item
        return winner

    def order(self, name, items):
        """`items` in the order of a race of equal weights (each item by its own name)."""
        return sorted(items, key=lambda item: float(self.at(name).rng(str(item)).random()))
