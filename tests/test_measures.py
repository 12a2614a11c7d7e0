"""Radius of gyration and raw RMSD: the single-precision steps in point order."""
import math

import numpy as np
import pytest

import corvane

f32 = np.float32


def rg_reference(points):
    """The same steps as the native routine, one float32 operation at a time."""
    n = len(points)
    if n == 0:
        return 0.0
    sx = sy = sz = f32(0)
    for x, y, z in points:
        sx, sy, sz = sx + x, sy + y, sz + z
    nf = f32(n)
    cx, cy, cz = sx / nf, sy / nf, sz / nf
    t = f32(0)
    for x, y, z in points:
        dx, dy, dz = x - cx, y - cy, z - cz
        t = t + ((dx * dx + dy * dy) + dz * dz)
    return float(np.sqrt(t / nf))


def rmsd_reference(a, b):
    if len(a) != len(b) or len(a) == 0:
        return 0.0
    s = f32(0)
    for (x1, y1, z1), (x2, y2, z2) in zip(a, b):
        dx, dy, dz = x1 - x2, y1 - y2, z1 - z2
        s = s + ((dx * dx + dy * dy) + dz * dz)
    return float(np.sqrt(s / f32(len(a))))


def random_set(seed, n, scale):
    r = np.random.default_rng(seed)
    return (r.standard_normal((n, 3)) * scale + r.uniform(-scale, scale, 3)).astype(np.float32)


@pytest.mark.parametrize("seed,n,scale", [(1, 1, 1.0), (2, 7, 1.0), (3, 257, 50.0), (4, 1000, 1e4),
                                          (5, 64, 1e-3), (6, 3000, 3e5)])
def test_bit_exact_against_float32_reference(seed, n, scale):
    a = random_set(seed, n, scale)
    b = random_set(seed + 100, n, scale)
    with np.errstate(all="ignore"):
        assert corvane.calculate_rg(a) == rg_reference(list(map(tuple, a)))
        assert corvane.calculate_rmsd_raw(a, b) == rmsd_reference(list(map(tuple, a)), list(map(tuple, b)))


def test_differs_from_a_double_precision_evaluation_somewhere():
    # Guards against a silent switch to double accumulation: over many random
    # sets at least one double-precision result must differ in the last bits.
    differs = 0
    for seed in range(20):
        a = random_set(seed, 500, 1e3)
        d = a.astype(np.float64)
        double = math.sqrt(((d - d.mean(0)) ** 2).sum(1).mean())
        differs += corvane.calculate_rg(a) != float(np.float32(double))
    assert differs > 0


@pytest.mark.parametrize("coords,expected", [
    (np.zeros((0, 3), np.float32), 0.0),
    (np.zeros((0, 0), np.float32), 0.0),
    (np.array([[5, 6, 7]], np.float32), 0.0),
    (np.array([[0, 0, 0], [2, 0, 0]], np.float32), 1.0),
    (np.array([[0, 0, 0, 100], [2, 0, 0, -100]], np.float32), 1.0),  # fourth column ignored
])
def test_rg_examples(coords, expected):
    assert corvane.calculate_rg(coords) == expected


@pytest.mark.parametrize("a,b,expected", [
    ([[0, 0, 0]], [[3, 4, 0]], 5.0),
    (np.ones((3, 3)), np.ones((4, 3)), 0.0),      # unequal lengths are not an error
    (np.zeros((0, 3)), np.zeros((0, 3)), 0.0),
    (np.zeros((0, 3)), np.zeros((0, 7)), 0.0),
])
def test_rmsd_raw_examples(a, b, expected):
    assert corvane.calculate_rmsd_raw(np.asarray(a, np.float32), np.asarray(b, np.float32)) == expected


@pytest.mark.parametrize("call", [
    lambda: corvane.calculate_rg(np.zeros((2, 2), np.float32)),
    lambda: corvane.calculate_rmsd_raw(np.zeros((3, 3), np.float32), np.zeros((3, 2), np.float32)),
    lambda: corvane.calculate_rmsd_raw(np.zeros((3, 2), np.float32), np.zeros((4, 3), np.float32)),
])
def test_too_few_columns_is_an_internal_error(call):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value).__name__ == "PanicException"
    assert "column" in str(info.value)


def test_non_finite_values_propagate():
    a = np.array([[0, 0, 0], [np.nan, 0, 0]], np.float32)
    assert math.isnan(corvane.calculate_rg(a))
    b = np.array([[np.inf, 0, 0]], np.float32)
    assert math.isnan(corvane.calculate_rmsd_raw(b, b))  # inf - inf
    assert corvane.calculate_rmsd_raw(b, np.zeros((1, 3), np.float32)) == math.inf
