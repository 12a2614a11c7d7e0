"""calculate_rmsd_kabsch and calculate_rmsf.

Bit-exact checks run against small float32 scalar references that take every
sum in the same order as the native code; the superposition itself is also
checked against a float64 Kabsch within tolerance.
"""
import math
import os

import numpy as np
import pytest

import corvane

F = np.float32


# ---------------------------------------------------------------- references

def ref_centroid(pts):
    s = [F(0), F(0), F(0)]
    for p in pts:
        for k in range(3):
            s[k] = F(s[k] + p[k])
    n = F(len(pts))
    return [F(v / n) for v in s]


def ref_deviation(P, Q, R):
    """sqrt(sum |R (p - p0) - (q - q0)|^2 / n) in float32, point order, R given."""
    pc, qc = ref_centroid(P), ref_centroid(Q)
    R = [[F(v) for v in row] for row in R]
    e = F(0)
    for p, q in zip(P, Q):
        a = [F(p[k] - pc[k]) for k in range(3)]
        b = [F(q[k] - qc[k]) for k in range(3)]
        d = [F(F(F(R[k][0] * a[0]) + F(R[k][1] * a[1])) + F(R[k][2] * a[2]) - b[k]) for k in range(3)]
        e = F(e + F(F(d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]))
    return float(np.sqrt(F(e / F(len(P)))))


def ref_rmsf(traj):
    T, A = traj.shape[:2]
    t = F(T)
    mean = [[F(0)] * 3 for _ in range(A)]
    for f in range(T):
        for i in range(A):
            for k in range(3):
                mean[i][k] = F(mean[i][k] + traj[f, i, k])
    mean = [[F(v / t) for v in m] for m in mean]
    acc = [F(0)] * A
    for f in range(T):
        for i in range(A):
            d = [F(traj[f, i, k] - mean[i][k]) for k in range(3)]
            acc[i] = F(F(F(d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]) + acc[i])
    return [float(np.sqrt(F(s / t))) for s in acc]


def kabsch64(P, Q):
    """Kabsch RMSD in float64 (proper rotations only), from the float32 values."""
    a = P.astype(np.float64) - P.astype(np.float64).mean(0)
    b = Q.astype(np.float64) - Q.astype(np.float64).mean(0)
    U, _, Vt = np.linalg.svd(a.T @ b)
    d = np.sign(np.linalg.det(Vt.T @ U.T))
    R = Vt.T @ np.diag([1.0, 1.0, d]) @ U.T
    return float(np.sqrt(((a @ R.T - b) ** 2).sum(1).mean()))


def random_rotation(rng):
    q = rng.normal(size=4)
    w, x, y, z = q / np.linalg.norm(q)
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
        [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
        [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)],
    ])


def assert_panics(fn, *args):
    with pytest.raises(BaseException) as info:
        fn(*args)
    assert info.type.__name__ == "PanicException"
    assert not issubclass(info.type, Exception)


kabsch = corvane.calculate_rmsd_kabsch
rmsf = corvane.calculate_rmsf


# ------------------------------------------------------------------- Kabsch

@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("sign", [1, -1])
def test_kabsch_points_on_a_line_bit_exact(axis, sign):
    # With every point on one axis the covariance is diagonal, the SVD needs
    # no rotation and R is exact: the identity when the two lines run the same
    # way, a half-turn that reverses the axis when they run opposite ways.
    # Centroid sums, deviation sum, division and root are then checked bit for bit.
    rng = np.random.default_rng(10 + axis)
    n = 37
    P = np.zeros((n, 3), F)
    Q = np.zeros((n, 3), F)
    P[:, (axis + 1) % 3] = 3.0  # constant, exactly representable off-axis offsets
    Q[:, (axis + 2) % 3] = -7.0
    P[:, axis] = rng.uniform(-20, 20, n).astype(F) + F(11.3)
    Q[:, axis] = sign * P[:, axis] + rng.normal(0, 0.7, n).astype(F) + F(-4.1)

    R = np.eye(3)
    if sign < 0:
        R[axis, axis] = -1.0
        R[(axis + 1) % 3, (axis + 1) % 3] = -1.0
    assert kabsch(P, Q) == ref_deviation(P, Q, R)


def test_kabsch_two_point_example():
    a = np.array([[0, 0, 0], [2, 0, 0]], F)
    b = np.array([[0, 0, 0], [0, 4, 0]], F)
    assert kabsch(a, b) == pytest.approx(1.0, abs=1e-6)


@pytest.mark.parametrize("n, scale, offset, related", [
    (3, 1.0, 0.0, True),
    (4, 5.0, 2.0, False),
    (10, 10.0, -30.0, True),
    (50, 15.0, 10.0, False),
    (300, 30.0, 50.0, True),
])
def test_kabsch_matches_float64_kabsch(n, scale, offset, related):
    rng = np.random.default_rng(n)
    for _ in range(5):
        P = (rng.normal(size=(n, 3)) * scale + offset).astype(F)
        if related:  # a noisy rotated copy
            Q = P.astype(np.float64) @ random_rotation(rng).T + rng.normal(size=(n, 3))
        else:        # unrelated sets: about half need the reflection correction
            Q = rng.normal(size=(n, 3)) * scale + offset
        Q = Q.astype(F)
        assert kabsch(P, Q) == pytest.approx(kabsch64(P, Q), rel=1e-5, abs=1e-5)


@pytest.mark.parametrize("spread, shift", [(1.0, 0.5), (20.0, 100.0), (1000.0, 25.0)])
def test_kabsch_rotation_and_translation_give_zero(spread, shift):
    # At a spread of 1000 A, a deviation taken from the singular values in
    # single precision would be off by about 1 A; rotating and summing keeps it
    # near the rounding of the coordinates themselves.
    rng = np.random.default_rng(int(spread))
    P = (rng.normal(size=(400, 3)) * spread).astype(F)
    Q = (P.astype(np.float64) @ random_rotation(rng).T + rng.normal(size=3) * shift).astype(F)
    bound = 2e-6 * float(max(np.abs(P).max(), np.abs(Q).max()))
    assert kabsch(P, Q) < bound
    assert kabsch(Q, P) < bound


def test_kabsch_mirror_image():
    rng = np.random.default_rng(5)
    P = rng.normal(size=(30, 3)).astype(F) * F(8)
    M = P.copy()
    M[:, 2] = -M[:, 2]
    got = kabsch(P, M)
    # Only a reflection would map the set onto its mirror image; the best
    # proper rotation leaves a clear deviation.
    assert got > 1.0
    assert got == pytest.approx(kabsch64(P, M), rel=1e-5)

    planar = P.copy()
    planar[:, 2] = 2.5
    mirrored = planar.copy()
    mirrored[:, 2] = -2.5
    assert kabsch(planar, mirrored) < 1e-5


def test_kabsch_symmetric_and_bounded_by_raw():
    rng = np.random.default_rng(6)
    for n in (3, 7, 100):
        P = (rng.normal(size=(n, 3)) * 10).astype(F)
        Q = (rng.normal(size=(n, 3)) * 10 + 3).astype(F)
        ab, ba = kabsch(P, Q), kabsch(Q, P)
        assert ab == pytest.approx(ba, rel=1e-5)
        assert ab <= corvane.calculate_rmsd_raw(P, Q) * (1 + 1e-6)


@pytest.mark.parametrize("shape1, shape2", [
    ((4, 3), (5, 3)),
    ((0, 3), (0, 3)),
    ((0, 0), (0, 5)),
    ((1, 3), (1, 3)),
])
def test_kabsch_zero_for_unequal_empty_or_single(shape1, shape2):
    rng = np.random.default_rng(7)
    a = rng.normal(size=shape1).astype(F)
    b = rng.normal(size=shape2).astype(F) + F(9)
    assert kabsch(a, b) == 0.0


def test_kabsch_reads_views_in_logical_order():
    rng = np.random.default_rng(8)
    P = (rng.normal(size=(60, 3)) * 10).astype(F)
    Q = (P @ random_rotation(rng).T.astype(F) + rng.normal(size=(60, 3)).astype(F)).astype(F)
    expected = kabsch(P, Q)
    wide = np.concatenate([Q, np.full((60, 2), np.nan, F)], axis=1)
    assert kabsch(P, wide) == expected                                  # extra columns unread
    assert kabsch(np.asfortranarray(P), Q) == expected                  # Fortran order
    assert kabsch(np.ascontiguousarray(P.T).T, Q) == expected           # transposed (3, N)
    assert kabsch(P[::-1].copy()[::-1], Q[::-1].copy()[::-1]) == expected  # negative strides
    big = np.zeros((120, 6), F)
    big[::2, 1:4] = P
    assert kabsch(big[::2, 1:4], Q) == expected                         # stepped slice


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf, 3e38])
@pytest.mark.parametrize("which", [0, 1])
def test_kabsch_non_finite_gives_nan(value, which):
    rng = np.random.default_rng(9)
    sets = [(rng.normal(size=(12, 3)) * 5).astype(F) for _ in range(2)]
    sets[which][4, 1] = value
    assert math.isnan(kabsch(*sets))


@pytest.mark.parametrize("scale", [1e-25, 1e-19, 1e15, 1e30])
def test_kabsch_extreme_magnitudes_return(scale):
    # Denormal or overflowing products must neither hang the SVD nor crash;
    # the result is never below zero and never a false NaN for finite input
    # unless the covariance itself overflowed.
    rng = np.random.default_rng(11)
    P = (rng.normal(size=(20, 3)) * scale).astype(F)
    Q = (rng.normal(size=(20, 3)) * scale).astype(F)
    got = kabsch(P, Q)
    h = (P.astype(np.float64) - P.mean(0)).T @ (Q.astype(np.float64) - Q.mean(0))
    if np.all(np.abs(h) < np.finfo(F).max):
        assert not math.isnan(got) and got >= 0.0
    else:
        assert math.isnan(got)


def test_kabsch_argument_errors():
    good = np.zeros((3, 3), F)
    assert_panics(kabsch, np.zeros((3, 2), F), good)
    assert_panics(kabsch, good, np.zeros((3, 2), F))
    assert_panics(kabsch, good, np.zeros((4, 2), F))  # columns are checked before lengths
    with pytest.raises(TypeError, match="coords1"):
        kabsch(good.astype(np.float64), good)
    with pytest.raises(TypeError, match="coords2"):
        kabsch(good, [[0.0, 0.0, 0.0]] * 3)
    with pytest.raises(TypeError, match="coords2"):
        kabsch(good, np.zeros((3, 3, 1), F))
    with pytest.raises(TypeError):
        kabsch(good)
    assert kabsch(coords2=good, coords1=good) == 0.0


# --------------------------------------------------------------------- RMSF

def _layouts(traj):
    yield "c", traj
    yield "fortran", np.asfortranarray(traj)
    wide = np.concatenate([traj, np.full(traj.shape[:2] + (2,), np.nan, F)], axis=2)
    yield "extra columns unread", wide
    yield "reversed frames", traj[::-1].copy()[::-1]
    stepped = np.zeros((2 * traj.shape[0],) + traj.shape[1:], F)
    stepped[1::2] = traj
    yield "every other frame", stepped[1::2]
    yield "reversed frames and atoms", traj[::-1, ::-1].copy()[::-1, ::-1]
    yield "atom-major", np.ascontiguousarray(traj.transpose(1, 0, 2)).transpose(1, 0, 2)
    yield "coordinate-major", np.ascontiguousarray(traj.transpose(2, 0, 1)).transpose(1, 2, 0)


@pytest.mark.parametrize("shape, scale, offset", [
    ((7, 5), 1.0, 0.0),
    ((3, 9), 30.0, 1234.5),
    ((11, 2), 0.01, -50.0),
])
def test_rmsf_bit_exact_for_every_layout(shape, scale, offset):
    rng = np.random.default_rng(shape[0])
    traj = (rng.normal(size=shape + (3,)) * scale + offset).astype(F)
    expected = ref_rmsf(traj)
    for name, view in _layouts(traj):
        got = rmsf(view)
        assert type(got) is list, name
        assert got == expected, name


@pytest.mark.parametrize("traj, expected", [
    (np.zeros((0, 4, 3), F), []),
    (np.zeros((3, 0, 3), F), []),
    (np.zeros((0, 0, 0), F), []),
    (np.zeros((2, 0, 2), F), []),
    (np.zeros((0, 2, 1), F), []),
    (np.arange(15, dtype=F).reshape(1, 5, 3) * F(0.3), [0.0] * 5),
    (np.array([[[0, 0, 0]], [[2, 0, 0]]], F), [1.0]),
    (np.tile(np.array([1, 2, 3], F), (4, 1, 1)), [0.0]),
])
def test_rmsf_small_cases(traj, expected):
    assert rmsf(traj) == expected


def test_rmsf_one_value_per_atom_in_atom_order():
    # Atom i moves by +-i along y: its fluctuation is exactly i.
    T, A = 6, 4
    traj = np.zeros((T, A, 3), F)
    traj[:, :, 0] = 5.0
    for f in range(T):
        traj[f, :, 1] = np.arange(A) * (1 if f % 2 else -1)
    assert rmsf(traj) == [0.0, 1.0, 2.0, 3.0]


def test_rmsf_non_finite_stays_with_its_atom():
    rng = np.random.default_rng(3)
    traj = rng.normal(size=(5, 4, 3)).astype(F)
    traj[2, 1, 0] = np.nan
    traj[4, 3, 2] = np.inf
    got = rmsf(traj)
    assert math.isnan(got[1]) and math.isnan(got[3])
    clean = np.delete(traj, [1, 3], axis=1)
    assert [got[0], got[2]] == rmsf(clean)


def test_rmsf_argument_errors():
    assert_panics(rmsf, np.zeros((2, 3, 2), F))
    with pytest.raises(TypeError, match="trajectory"):
        rmsf(np.zeros((4, 3), F))
    with pytest.raises(TypeError, match="trajectory"):
        rmsf(np.zeros((2, 4, 3)))
    with pytest.raises(TypeError, match="trajectory"):
        rmsf([[[0.0, 0.0, 0.0]]])
    with pytest.raises(TypeError):
        rmsf()
    assert rmsf(trajectory=np.zeros((2, 1, 3), F)) == [0.0]


@pytest.mark.skipif(os.environ.get("CORVANE_SANITIZED") == "1",
                    reason="the address sanitizer aborts on impossible allocation sizes")
def test_broadcast_views_too_large_to_copy_raise_memory_error():
    with pytest.raises(MemoryError):
        rmsf(np.broadcast_to(np.zeros((1, 1, 3), F), (2**27, 2**27, 3)))
    huge = np.broadcast_to(np.zeros((1, 3), F), (2**59, 3))
    with pytest.raises(MemoryError):
        kabsch(huge, huge)
