import math
import sys
import threading
import zlib

import numpy as np
import pytest

import corvane

f32 = np.float32
find = corvane.find_interface_contacts


def round_half_away(x):
    t = np.trunc(x)
    f = x - t
    return np.where(f >= 0.5, t + f32(1), np.where(f <= -0.5, t - f32(1), t)).astype(f32)


def brute_force(target, binder, cutoff, box=None):
    """Every pair by the same float32 steps: difference, minimum image, squared sum."""
    t = np.asarray(target, f32)[:, :3]
    b = np.asarray(binder, f32)[:, :3]
    c = f32(cutoff)
    d = b[:, None, :] - t[None, :, :]
    if box is not None:
        edge = np.asarray(box, f32)
        d = d - edge * round_half_away(d / edge)
    s = (d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]) + d[..., 2] * d[..., 2]
    j, i = np.nonzero(s < c * c)  # row-major: binder first, then target ascending
    return list(zip(i.tolist(), j.tolist()))


def pts(*rows):
    return np.array(rows, dtype=f32).reshape(-1, 3)


# --- agreement with the all-pairs search on random sets ------------------------------

RANDOM_CASES = [
    # name, cutoff, box, coordinate range
    ("open small cutoff", 1.5, None, (-10, 10)),
    ("open", 4.0, None, (-20, 25)),
    ("open large cutoff", 7.3, None, (0, 30)),
    ("open negative cutoff", -4.0, None, (-20, 25)),
    ("periodic many cells", 4.0, (30.0, 25.0, 41.0), (-35, 70)),
    ("periodic uneven strip", 3.0, (10.0, 11.5, 9.7), (-12, 25)),
    ("periodic one cell", 4.0, (5.0, 5.0, 5.0), (-6, 11)),
    ("periodic two cells", 4.0, (9.0, 9.0, 9.0), (-10, 20)),
    ("periodic box below cutoff", 6.0, (5.0, 4.0, 5.5), (-6, 10)),
    ("periodic mixed axes", 4.0, (3.5, 9.0, 40.0), (-5, 45)),
    ("periodic box below two cutoffs", 3.0, (5.0, 5.9, 4.0), (-7, 12)),
    ("huge box", 2.0, (3e38, 3e38, 3e38), (-15, 15)),
]


@pytest.mark.parametrize("name,cutoff,box,span", RANDOM_CASES, ids=[c[0] for c in RANDOM_CASES])
def test_matches_brute_force(name, cutoff, box, span):
    rng = np.random.default_rng(zlib.crc32(name.encode()))
    target = rng.uniform(*span, size=(400, 3)).astype(f32)
    binder = rng.uniform(*span, size=(300, 3)).astype(f32)
    expected = brute_force(target, binder, cutoff, box)
    assert len(expected) > 20  # the case exercises real contacts
    assert find(target, binder, cutoff, box) == expected


def test_negative_cutoff_in_open_space_is_its_absolute_value():
    rng = np.random.default_rng(7)
    target = rng.uniform(-9, 9, size=(200, 3)).astype(f32)
    binder = rng.uniform(-9, 9, size=(150, 3)).astype(f32)
    assert find(target, binder, -2.5) == find(target, binder, 2.5) != []


def test_strided_and_wide_arrays_read_as_numpy_shows_them():
    rng = np.random.default_rng(3)
    wide = rng.uniform(0, 12, size=(120, 5)).astype(f32)
    wide[:, 3:] = np.nan  # columns after the third are never read
    packed = np.ascontiguousarray(wide[:, :3])
    expected = find(packed[::-1].copy(), packed[::2].copy(), 2.5, (12, 12, 12))
    assert expected
    assert find(wide[::-1], wide[::2], 2.5, (12, 12, 12)) == expected
    assert find(np.asfortranarray(wide)[::-1], wide[::2].T.copy().T, 2.5, (12, 12, 12)) == expected


# --- boundaries ------------------------------------------------------------------

HAND_CASES = [
    # name, target, binder, cutoff, box, expected
    ("exactly at cutoff", pts(0, 0, 0), pts(3, 0, 0), 3.0, None, []),
    ("just inside cutoff", pts(0, 0, 0), pts(np.nextafter(f32(3), f32(0)), 0, 0), 3.0, None, [(0, 0)]),
    ("exactly at cutoff across a face", pts(0.5, 1, 1), pts(7.5, 1, 1), 3.0, (10, 10, 10), []),
    ("halfway image counted once", pts(1, 1, 1), pts(6, 1, 1), 5.0001, (10, 10, 10), [(0, 0)]),
    ("halfway image at cutoff", pts(1, 1, 1), pts(6, 1, 1), 5.0, (10, 10, 10), []),
    ("two images in range, one pair", pts(0, 0, 0), pts(1, 0, 0), 3.5, (4, 4, 4), [(0, 0)]),
    # box 10, cutoff 3: cells [0,3) [3,6) [6,9) and the strip [9,10) folds into cell 0
    ("strip next to cell 0", pts(9.5, 1, 1), pts(0.2, 1, 1), 3.0, (10, 10, 10), [(0, 0)]),
    ("strip next to last cell", pts(9.5, 1, 1), pts(6.7, 1, 1), 3.0, (10, 10, 10), [(0, 0)]),
    ("strip far from cell 1", pts(9.5, 1, 1), pts(3.2, 1, 1), 3.0, (10, 10, 10), []),
    ("outside the box, both sides", pts(-0.5, 1, 1), pts(10.2, 1, 1), 1.0, (10, 10, 10), [(0, 0)]),
    ("several boxes away", pts(25.1, 1, 1), pts(-4.6, 1, 1), 1.0, (10, 10, 10), [(0, 0)]),
    ("NaN target", pts((np.nan, 0, 0), (0, 0, 0)), pts(0, 0, 0), 1.0, None, [(1, 0)]),
    ("NaN binder", pts(0, 0, 0), pts((0, np.nan, 0), (0, 0, 0)), 1.0, (5, 5, 5), [(0, 1)]),
    ("infinite atoms", pts((np.inf, 0, 0), (0, 0, 0)), pts((np.inf, 0, 0), (0, 0, 0)), 1e20, None, [(1, 1)]),
    ("zero cutoff", pts(0, 0, 0), pts(0, 0, 0), 0.0, None, []),
    ("NaN cutoff", pts(0, 0, 0), pts(0, 0, 0), math.nan, (5, 5, 5), []),
    ("zero box edge", pts(1, 1, 1), pts(1, 1, 1), 2.0, (5, 0, 5), []),
    ("infinite box edge", pts(1, 1, 1), pts(1, 1, 1), 2.0, (5, 5, math.inf), []),
    ("empty target", np.zeros((0, 3), f32), pts(0, 0, 0), 1.0, None, []),
    ("empty binder, two columns", pts(0, 0, 0), np.zeros((0, 2), f32), 1.0, None, []),
    ("both empty, no columns", np.zeros((0, 0), f32), np.zeros((0, 0), f32), 1.0, (1, 1, 1), []),
    ("binder-major order",
     pts((50, 0, 0), (50, 0, 0), (0, 0, 0), (50, 0, 0), (50, 0, 0), (0.5, 0, 0)),
     pts((0, 0.2, 0), (0, 0, 0.2)), 1.0, None, [(2, 0), (5, 0), (2, 1), (5, 1)]),
]


@pytest.mark.parametrize("name,target,binder,cutoff,box,expected", HAND_CASES,
                         ids=[c[0] for c in HAND_CASES])
def test_boundaries(name, target, binder, cutoff, box, expected):
    got = find(target, binder, cutoff, box)
    assert got == expected
    assert all(type(p) is tuple and type(p[0]) is int and type(p[1]) is int for p in got)


@pytest.mark.parametrize("box", [None, (3.0, 3.0, 3.0), (30.0, 30.0, 30.0)])
def test_same_array_gives_self_pairs(box):
    a = np.random.default_rng(5).uniform(0, 3, size=(40, 3)).astype(f32)
    got = find(a, a, 0.8, box)
    assert {(i, i) for i in range(40)} <= set(got)
    assert got == brute_force(a, a, 0.8, box)


def test_far_apart_clusters():
    rng = np.random.default_rng(11)
    a = rng.uniform(0, 5, size=(300, 3)).astype(f32)
    b = a + f32(1e6)
    both = np.concatenate([a, b])
    got = find(both, both, 1.5)
    assert got == brute_force(both, both, 1.5)
    assert all((i < 300) == (j < 300) for i, j in got)


# --- arguments ----------------------------------------------------------------------

T = pts((0, 0, 0), (4, 4, 4))
B = pts((0.5, 0, 0), (4, 4, 3.6))


@pytest.mark.parametrize("box", [(10, 10, 10), [10.0, 10.0, 10.0], np.array([10, 10, 10], f32),
                                 np.array([10, 10, 10], np.float64), (np.float32(10), 10, 10.0)])
def test_box_forms_agree(box):
    assert find(T, B, 1.0, box) == find(T, B, 1.0, box_dims=(10.0, 10.0, 10.0)) == [(0, 0), (1, 1)]


def test_omitted_and_none_box_and_keywords_agree():
    expected = [(0, 0), (1, 1)]
    assert find(T, B, 1.0) == expected
    assert find(T, B, 1.0, None) == expected
    assert find(binder=B, cutoff=1, target=T, box_dims=None) == expected
    assert find(T, B, np.float32(1.0)) == expected


@pytest.mark.parametrize("box,count", [((10, 10), 2), ((1, 2, 3, 4), 4), ([], 0), ("ab", 2)])
def test_box_of_wrong_length(box, count):
    with pytest.raises(ValueError) as err:
        find(T, B, 1.0, box)
    assert str(err.value) == f"expected a sequence of length 3 (got {count})"


@pytest.mark.parametrize("kwargs,param", [
    (dict(target=T.astype(np.float64)), "target"),
    (dict(target=[[0.0, 0.0, 0.0]]), "target"),
    (dict(binder=np.zeros(3, f32)), "binder"),
    (dict(binder=B.astype(B.dtype.newbyteorder())), "binder"),
    (dict(cutoff="5"), "cutoff"),
    (dict(cutoff=None), "cutoff"),
    (dict(box_dims=5.0), "box_dims"),
    (dict(box_dims={1: 2}), "box_dims"),
    (dict(box_dims=("a", 1, 2)), "box_dims"),
    (dict(box_dims=(1, 2, None)), "box_dims"),
    (dict(box_dims=np.array(3.0)), "box_dims"),
    # the first bad argument in parameter order is the one reported
    (dict(target=None, cutoff="x", box_dims=(1,)), "target"),
    (dict(cutoff="x", box_dims=(1,)), "cutoff"),
])
def test_argument_type_errors_name_the_parameter(kwargs, param):
    args = dict(target=T, binder=B, cutoff=1.0, box_dims=None) | kwargs
    with pytest.raises(TypeError, match=param):
        find(**args)


@pytest.mark.parametrize("call", [
    lambda: find(T, B),
    lambda: find(T, B, 1.0, None, 5),
    lambda: find(T, B, 1.0, target=T),
    lambda: find(T, B, 1.0, box=(1, 1, 1)),
])
def test_call_shape_errors(call):
    with pytest.raises(TypeError, match="find_interface_contacts"):
        call()


@pytest.mark.parametrize("which", ["target", "binder"])
def test_rows_with_fewer_than_three_columns_raise_panic(which):
    narrow = np.zeros((2, 2), f32)
    args = dict(target=T, binder=B, cutoff=1.0) | {which: narrow}
    with pytest.raises(BaseException) as err:
        find(**args)
    assert type(err.value).__name__ == "PanicException"
    assert not isinstance(err.value, Exception)
    assert "column" in str(err.value)


def test_releases_the_interpreter_lock():
    rng = np.random.default_rng(2)
    a = rng.uniform(0, 60, size=(60000, 3)).astype(f32)
    inside, done = threading.Event(), threading.Event()
    counted = 0

    def worker():
        inside.set()
        find(a, a, 1.0)
        done.set()

    old = sys.getswitchinterval()
    # Native code keeps the lock unless it gives it up itself: while the worker is
    # inside the call, this thread can only count if the call released it.
    sys.setswitchinterval(0.05)
    try:
        t = threading.Thread(target=worker)
        t.start()
        inside.wait()
        while not done.is_set():
            counted += 1
        t.join()
    finally:
        sys.setswitchinterval(old)
    assert counted > 0


# --- negative cutoff and box edges act as their absolute values -------------------------

NEGATIVE_CASES = [
    # cutoff, box: compared with the brute force over the absolute values
    (-2.5, (7.0, 7.0, 7.0)),
    (2.5, (-7.0, -7.0, -7.0)),
    (-2.5, (-7.0, 7.5, -6.5)),
    (4.0, (-20.0, -20.0, -20.0)),
    (-3.0, (10.0, -11.5, 9.7)),
]


@pytest.mark.parametrize("cutoff,box", NEGATIVE_CASES)
def test_negative_cutoff_and_box_edges_act_as_absolute_values(cutoff, box):
    rng = np.random.default_rng(abs(int(cutoff * 10)) + abs(int(sum(box))))
    target = rng.uniform(-25, 30, size=(300, 3)).astype(f32)
    binder = rng.uniform(-25, 30, size=(250, 3)).astype(f32)
    expected = brute_force(target, binder, abs(cutoff), tuple(abs(e) for e in box))
    assert len(expected) > 20
    assert find(target, binder, cutoff, box) == expected


@pytest.mark.parametrize("cutoff,box", [(2.5, (7, 7, 7)), (-2.5, (7, 7, 7)),
                                        (2.5, (-7, -7, -7)), (-2.5, (-7, 7, -7))])
def test_pair_across_a_face_with_negative_values(cutoff, box):
    # 1 A apart across the x face of the box
    assert find(pts(0.5, 1, 1), pts(6.5, 1, 1), cutoff, box) == [(0, 0)]


@pytest.mark.parametrize("cutoff,box", [(-0.0, None), (-0.0, (-5, -5, -5)),
                                        (math.nan, (-5, -5, -5)), (2.0, (-5, -0.0, -5)),
                                        (2.0, (-5, math.nan, -5))])
def test_zero_and_nan_stay_empty_with_negative_values(cutoff, box):
    assert find(pts(1, 1, 1), pts(1, 1, 1), cutoff, box) == []
