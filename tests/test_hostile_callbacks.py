"""Caller code that runs during argument conversion (__float__, __index__,
__len__, __getitem__, __iter__) and changes the objects being converted."""
import gc

import numpy as np
import pytest

import corvane

f32 = np.float32


def brute_force(target, binder, cutoff, box=None):
    t = np.asarray(target, f32)[:, :3]
    b = np.asarray(binder, f32)[:, :3]
    c = abs(f32(cutoff))
    d = b[:, None, :] - t[None, :, :]
    if box is not None:
        edge = np.abs(np.asarray(box, f32))
        d = d - edge * np.round(d / edge)
    s = (d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]) + d[..., 2] * d[..., 2]
    j, i = np.nonzero(s < c * c)
    return list(zip(i.tolist(), j.tolist()))


class Hook:
    """A number whose conversion runs `action` first."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __float__(self):
        self.action()
        return float(self.value)

    __index__ = None


class HookedBox:
    """A box_dims sequence whose __len__ or __getitem__ runs `action`."""

    def __init__(self, edges, action, on="getitem"):
        self.edges, self.action, self.on = edges, action, on

    def __len__(self):
        if self.on == "len":
            self.action()
        return 3

    def __getitem__(self, i):
        if self.on == "getitem" and i == 2:
            self.action()
        return self.edges[i]


def grid_points(n, step=1.0):
    return (np.arange(n * 3, dtype=f32).reshape(n, 3) * f32(step)).copy()


# --- contact search: the arrays change shape while later arguments are converted

@pytest.mark.parametrize("which", ["target", "binder"])
@pytest.mark.parametrize("via", ["cutoff", "box_len", "box_item"])
def test_array_flattened_by_a_later_callback_is_refused(which, via):
    arrays = {"target": grid_points(4), "binder": grid_points(4)}

    def flatten():
        arrays[which].resize((12,), refcheck=False)

    cutoff, box = 2.5, None
    if via == "cutoff":
        cutoff = Hook(2.5, flatten)
    else:
        box = HookedBox((50.0, 50.0, 50.0), flatten, on="len" if via == "box_len" else "getitem")
    with pytest.raises(TypeError, match=f"argument '{which}'.*2-dimensional"):
        corvane.find_interface_contacts(arrays["target"], arrays["binder"], cutoff, box)


def test_reshaped_and_reallocated_arrays_are_read_as_they_are_after_conversion():
    target = grid_points(8, 0.5)
    binder = grid_points(6, 0.7)

    def mutate():
        target.resize((2, 12), refcheck=False)  # still two-dimensional: 2 points, 12 columns
        binder.resize((400, 3), refcheck=False)  # new storage, old block freed
        binder[:] = np.linspace(0, 10, 1200, dtype=f32).reshape(400, 3)
        gc.collect()
        _ = [bytearray(72) for _ in range(100)]  # reuse the freed block

    got = corvane.find_interface_contacts(target, binder, Hook(3.0, mutate),
                                          HookedBox((40.0, 40.0, 40.0), lambda: None))
    assert got == brute_force(target, binder, 3.0, (40.0, 40.0, 40.0))
    assert len(got) > 0


# --- Msa(...): callbacks that empty the lists being walked

class ClearsOnIndex:
    """An int-like whose __index__ empties `victim` and churns same-size blocks."""

    def __init__(self, victim_ref):
        self.victim_ref = victim_ref

    def __index__(self):
        self.victim_ref[0].clear()
        self.churn = [list(range(1000, 1200)) for _ in range(8)]
        return 0


def test_row_cleared_by_an_items_index_keeps_the_values_given():
    ref = [None]
    row = [ClearsOnIndex(ref)] + list(range(1000, 1200))
    ref[0] = row
    m = corvane.Msa(["A" * 201], [row], ["d"])
    assert m.deletion_matrix == [[0] + list(range(1000, 1200))]
    assert row == []


def test_matrix_cleared_by_an_items_index_keeps_the_rows_given():
    ref = [None]
    matrix = [[ClearsOnIndex(ref), 1, 2]] + [[i, i + 1, i + 2] for i in range(50)]
    ref[0] = matrix
    m = corvane.Msa(["ABC"] * 51, matrix, ["d"] * 51)
    assert m.deletion_matrix == [[0, 1, 2]] + [[i, i + 1, i + 2] for i in range(50)]


class RowThatClearsOnIter:
    """A row (sequence protocol, not a list) whose __iter__ empties `victim`."""

    def __init__(self, victim, values):
        self.victim, self.values = victim, values

    def __len__(self):
        return len(self.values)

    def __getitem__(self, i):
        return self.values[i]

    def __iter__(self):
        self.victim.clear()
        return iter(self.values)


@pytest.mark.parametrize("victim", ["matrix", "sequences", "descriptions"])
def test_lists_cleared_by_a_rows_iter_keep_what_was_given(victim):
    seqs, descs = ["AB"] * 40, [f"d{i}" for i in range(40)]
    matrix = [[i, -i] for i in range(40)]
    lists = {"matrix": matrix, "sequences": seqs, "descriptions": descs}
    expected = {k: [list(x) if isinstance(x, list) else x for x in v] for k, v in lists.items()}
    matrix[3] = RowThatClearsOnIter(lists[victim], [3, -3])
    m = corvane.Msa(seqs, matrix, descs)
    assert m.deletion_matrix == expected["matrix"]
    assert m.sequences == expected["sequences"]
    assert m.descriptions == expected["descriptions"]


def test_box_emptied_by_its_own_items_conversion_raises_cleanly():
    pts = grid_points(4)
    box = []
    box.extend([Hook(10.0, box.clear), 10.0, 10.0])
    with pytest.raises(IndexError):
        corvane.find_interface_contacts(pts, pts, 1.0, box)


# --- stress: counts whose __index__ mutates any of the lists, at random

import random  # noqa: E402


class Mutator:
    """Returns `value` after applying one mutation to one of the caller's lists."""

    def __init__(self, value, target, action, arg):
        self.value, self.target, self.action, self.arg = value, target, action, arg
        self.lists = None  # filled in once the lists exist

    def __index__(self):
        victim = self.lists[self.target % len(self.lists)]
        if self.action == "clear":
            victim.clear()
        elif self.action == "append":
            victim.append(victim[0] if victim else self.arg)
        elif self.action == "pop" and victim:
            victim.pop(self.arg % len(victim))
        elif self.action == "grow":
            victim.extend([self.arg] * 64)
        return self.value


def build(plan):
    """Fresh input lists from a drawn description (so two runs get equal inputs)."""
    rows = [[Mutator(v, *m) if m else v for v, m in row] for row in plan]
    matrix = [list(r) for r in rows]
    seqs = ["A"] * len(matrix)
    descs = ["d"] * len(matrix)
    lists = [matrix, seqs, descs] + matrix
    for row in matrix:
        for item in row:
            if isinstance(item, Mutator):
                item.lists = lists
    return seqs, matrix, descs


def model(seqs, matrix, descs):
    """The documented reading order: the three lists as given, each row as it
    is when its turn comes, every item of a row from that moment."""
    seqs, rows, descs = list(seqs), list(matrix), list(descs)
    if len(rows) != len(seqs) or len(descs) != len(seqs):
        raise ValueError("lengths")
    counts = [[x.__index__() if isinstance(x, Mutator) else x for x in list(row)] for row in rows]
    if any(len(r) != len(counts[0]) for r in counts):
        raise ValueError("rows")
    return seqs, counts, descs


def random_plan(rng):
    def item():
        mutation = None
        if rng.random() < 0.3:
            mutation = (rng.randrange(21), rng.choice(["clear", "append", "pop", "grow"]),
                        rng.randrange(10))
        return (rng.randint(-5, 5), mutation)
    width = rng.randrange(7)  # rectangular unless a mutation or the odd row says otherwise
    return [[item() for _ in range(width if rng.random() < 0.9 else rng.randrange(7))]
            for _ in range(rng.randrange(7))]


@pytest.mark.parametrize("seed", range(10))
def test_random_mutating_counts_read_as_the_model_reads(seed):
    rng = random.Random(seed)
    for _ in range(40):
        plan = random_plan(rng)
        try:
            want = model(*build(plan))
        except ValueError:
            want = ValueError
        try:
            m = corvane.Msa(*build(plan))
            got = (m.sequences, m.deletion_matrix, m.descriptions)
        except ValueError:
            got = ValueError
        assert got == want, plan
