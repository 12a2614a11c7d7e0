"""The Msa class: construction, accessors, truncate, immutability, pickling."""
import copy
import pickle

import numpy as np
import pytest

import corvane
from corvane import Msa

LENGTHS = "All fields for an MSA must have the same length."
ROWS = "All rows in the deletion matrix must have the same length."


@pytest.mark.parametrize(
    "seqs, matrix, descs, rows, cols",
    [
        ([], [], [], 0, 0),
        (["", ""], [[], []], ["a", "b"], 2, 0),
        (["ACD", "A"], [[0, 0], [1, 2]], ["q", "t"], 2, 2),  # text length is not compared with C
        (("A",), ((-5,),), ("x",), 1, 1),  # tuples and negative counts
        (["A"], [[2147483647]], ["x"], 1, 1),
    ],
)
def test_valid_records(seqs, matrix, descs, rows, cols):
    m = Msa(seqs, matrix, descs)
    assert len(m) == rows
    assert m.sequences == list(seqs)
    assert m.descriptions == list(descs)
    assert m.deletion_matrix == [list(r) for r in matrix]
    arr = m.deletion_matrix_np
    assert arr.dtype == np.int32 and arr.shape == (rows, cols) and arr.flags.c_contiguous
    assert arr.tolist() == [list(r) for r in matrix]


def test_keyword_arguments_and_non_ascii_text():
    m = Msa(descriptions=["é ☃"], deletion_matrix=[[0, 1]], sequences=["Aé"])
    assert m.sequences == ["Aé"] and m.descriptions == ["é ☃"]


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((["A"], [[0], [0, 1]], ["x"]), ValueError, LENGTHS),  # lengths before row widths
        ((["A", "B"], [[0], [0, 1]], ["x", "y"]), ValueError, ROWS),
        ((["A", "B"], [[0], [1]], ["x"]), ValueError, LENGTHS),
        ((["A", "B"], [[0, 1], [1]], ["x", "y"]), ValueError, ROWS),
        ((["A"], [[2147483648]], ["x"]), OverflowError, "out of range integral type conversion attempted"),
        ((["A"], [[-2147483649]], ["x"]), OverflowError, "out of range integral type conversion attempted"),
        ((["A"], [[10**30]], ["x"]), OverflowError, "out of range integral type conversion attempted"),
        (("AB", [[0], [1]], ["x", "y"]), TypeError, "argument 'sequences'"),
        ((["A"], ["0"], ["x"]), TypeError, "argument 'deletion_matrix'"),
        ((["A"], [[0.5]], ["x"]), TypeError, "argument 'deletion_matrix'"),
        ((["A"], [[0]], "x"), TypeError, "argument 'descriptions'"),
        (([1], [[0]], ["x"]), TypeError, "argument 'sequences'"),
        ((["A"], 5, ["x"]), TypeError, "argument 'deletion_matrix'"),
        ((["A"], [[0]]), TypeError, "descriptions"),
    ],
)
def test_constructor_errors(args, exc, message):
    with pytest.raises(exc) as info:
        Msa(*args)
    assert message in str(info.value)
    if exc is OverflowError:
        assert str(info.value) == message  # no argument-name prefix


def test_numpy_counts_are_accepted_both_ways():
    counts = np.array([[0, 3], [1, -2]], dtype=np.int32)
    for matrix in (counts, counts.astype(np.int64), counts[:, ::1].T.T, np.asfortranarray(counts)):
        m = Msa(["AB", "CD"], matrix, ["a", "b"])
        assert m.deletion_matrix == [[0, 3], [1, -2]]
    # A zero-row int32 array keeps its column count.
    assert Msa([], np.zeros((0, 7), np.int32), []).deletion_matrix_np.shape == (0, 7)
    with pytest.raises(OverflowError):
        Msa(["A"], np.array([[2**40]], dtype=np.int64), ["x"])


@pytest.fixture
def five_by_ten():
    matrix = [[r * 10 + c for c in range(10)] for r in range(5)]
    return Msa([f"S{r}" for r in range(5)], matrix, [f"d{r}" for r in range(5)])


def test_truncate(five_by_ten):
    m = five_by_ten
    empty = m.truncate(0)
    assert len(empty) == 0 and empty.deletion_matrix == [] and empty.sequences == []
    assert empty.deletion_matrix_np.shape == (0, 10)
    two = m.truncate(max_seqs=2)
    assert two.sequences == ["S0", "S1"] and two.descriptions == ["d0", "d1"]
    assert two.deletion_matrix == m.deletion_matrix[:2]
    for k in (5, 6, 2**64 - 1):
        whole = m.truncate(k)
        assert whole is not m
        assert (whole.sequences, whole.deletion_matrix, whole.descriptions) == (
            m.sequences, m.deletion_matrix, m.descriptions)
    assert len(m) == 5 and m.deletion_matrix_np.shape == (5, 10)  # receiver unchanged
    assert m.truncate(np.int64(3)).sequences == ["S0", "S1", "S2"]  # any __index__


@pytest.mark.parametrize("arg, exc", [(-1, OverflowError), (2**64, OverflowError), (1.0, TypeError), ("1", TypeError)])
def test_truncate_refuses(five_by_ten, arg, exc):
    with pytest.raises(exc):
        five_by_ten.truncate(arg)


def test_accessors_return_fresh_copies(five_by_ten):
    m = five_by_ten
    m.sequences.append("X")
    m.descriptions.clear()
    m.deletion_matrix[0][0] = 99
    a = m.deletion_matrix_np
    a[:] = -1
    assert m.sequences == [f"S{r}" for r in range(5)]
    assert m.descriptions == [f"d{r}" for r in range(5)]
    assert m.deletion_matrix[0][0] == 0 and m.deletion_matrix_np[0, 0] == 0
    assert not np.shares_memory(m.deletion_matrix_np, m.deletion_matrix_np)


def test_class_is_closed(five_by_ten):
    m = five_by_ten
    with pytest.raises(AttributeError):
        m.sequences = []
    with pytest.raises(AttributeError):
        m.anything = 1
    with pytest.raises(TypeError):
        class Sub(Msa):
            pass
    assert not hasattr(m, "__dict__")
    with pytest.raises(TypeError):
        import weakref
        weakref.ref(m)
    assert Msa.__module__ == "corvane" and Msa.__name__ == "Msa"
    assert Msa.__text_signature__ == "(sequences, deletion_matrix, descriptions)"
    assert corvane.Msa.truncate.__text_signature__ == "($self, max_seqs)"


def _same(a, b):
    return (len(a), a.sequences, a.descriptions, a.deletion_matrix_np.shape, a.deletion_matrix) == (
        len(b), b.sequences, b.descriptions, b.deletion_matrix_np.shape, b.deletion_matrix)


@pytest.mark.parametrize("how", ["pickle", "copy", "deepcopy"])
def test_round_trips(five_by_ten, how):
    cases = [five_by_ten, five_by_ten.truncate(0), Msa([], [], []),
             Msa(["Aé\u00ff", ""], [[1, -2, 2147483647], [0, 0, -2147483648]], ["☃", ""])]
    for m in cases:
        if how == "pickle":
            for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
                back = pickle.loads(pickle.dumps(m, protocol=protocol))
                assert type(back) is Msa and _same(back, m)
        else:
            back = getattr(copy, how)(m)
            assert type(back) is Msa and _same(back, m)


@pytest.mark.parametrize("make,text", [
    (lambda: corvane.Msa(["ACD", "A--", "AC-"], [[0] * 4, [1] * 4, [2] * 4], ["q", "t", "u"]),
     "Msa(rows=3, columns=4)"),
    (lambda: corvane.Msa([], [], []), "Msa(rows=0, columns=0)"),
    (lambda: corvane.Msa(["A"] * 5, [[0] * 10] * 5, ["d"] * 5).truncate(0), "Msa(rows=0, columns=10)"),
])
def test_repr_shows_the_shape(make, text):
    assert repr(make()) == text
