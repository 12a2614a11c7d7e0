"""find_interface_contacts_np: the list function's pairs as arrays, with
optional distances, the same on one core as on all of them."""
from __future__ import annotations

import hashlib
import os
import shutil
import subprocess
import sys
import zlib

import numpy as np
import pytest

import corvane
from test_contacts import HAND_CASES, RANDOM_CASES, B, T, brute_force, f32, pts

find = corvane.find_interface_contacts
find_np = corvane.find_interface_contacts_np


def as_list(pairs):
    return [tuple(p) for p in pairs.tolist()]


def check_layout(pairs, n):
    assert pairs.dtype == np.int32
    assert pairs.shape == (n, 2)
    assert pairs.flags.c_contiguous and pairs.flags.owndata and pairs.flags.writeable


@pytest.mark.parametrize("name,cutoff,box,span", RANDOM_CASES, ids=[c[0] for c in RANDOM_CASES])
def test_random_sets_equal_the_list_function(name, cutoff, box, span):
    rng = np.random.default_rng(zlib.crc32(name.encode()))
    target = rng.uniform(*span, size=(400, 3)).astype(f32)
    binder = rng.uniform(*span, size=(300, 3)).astype(f32)
    expected = find(target, binder, cutoff, box)
    pairs = find_np(target, binder, cutoff, box)
    check_layout(pairs, len(expected))
    assert as_list(pairs) == expected


@pytest.mark.parametrize("name,target,binder,cutoff,box,expected", HAND_CASES,
                         ids=[c[0] for c in HAND_CASES])
def test_boundaries_equal_the_list_function(name, target, binder, cutoff, box, expected):
    pairs, dist = find_np(target, binder, cutoff, box, return_distances=True)
    check_layout(pairs, len(expected))
    assert as_list(pairs) == expected
    assert dist.dtype == np.float32 and dist.shape == (len(expected),)


# Large enough to be split over the worker pool.
LARGE = [("open", 4.0, None), ("periodic", 6.0, (40.0, 40.0, 40.0)),
         ("negative values", -4.0, (-40.0, 40.0, -40.0))]


def large_sets(seed):
    rng = np.random.default_rng(seed)
    target = rng.uniform(-5, 45, size=(3000, 3)).astype(f32)
    binder = rng.uniform(-5, 45, size=(2500, 3)).astype(f32)
    return target, binder


@pytest.mark.parametrize("name,cutoff,box", LARGE, ids=[c[0] for c in LARGE])
def test_parallel_search_equals_the_brute_force(name, cutoff, box):
    target, binder = large_sets(zlib.crc32(name.encode()))
    abs_box = None if box is None else tuple(abs(e) for e in box)
    expected = brute_force(target, binder, abs(cutoff), abs_box)
    assert len(expected) > 10_000
    pairs = find_np(target, binder, cutoff, box)
    assert as_list(pairs) == expected
    assert find(target, binder, cutoff, box) == expected


@pytest.mark.parametrize("box", [None, (31.0, 29.5, 33.0)])
def test_distances_are_the_float32_test_and_match_float64(box):
    target, binder = large_sets(5)
    pairs, dist = find_np(target, binder, 5.0, box, return_distances=True)
    assert np.array_equal(pairs, find_np(target, binder, 5.0, box))
    ti, bj = pairs[:, 0], pairs[:, 1]
    # the same float32 steps as the search: difference, minimum image, squared sum, root
    d = binder[bj] - target[ti]
    if box is not None:
        edge = np.asarray(box, f32)
        r = np.trunc(d / edge)
        frac = d / edge - r
        r = np.where(frac >= 0.5, r + 1, np.where(frac <= -0.5, r - 1, r)).astype(f32)
        d = d - edge * r
    s = (d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]
    assert np.array_equal(dist, np.sqrt(s))
    assert np.all(dist < f32(5.0))
    # against double precision: within a few float32 roundings of coordinates of this size
    d64 = binder[bj].astype(np.float64) - target[ti].astype(np.float64)
    if box is not None:
        e64 = np.asarray(box, np.float64)
        d64 -= e64 * np.round(d64 / e64)
    exact = np.sqrt((d64 * d64).sum(axis=1))
    assert np.max(np.abs(dist - exact)) <= 8 * np.finfo(f32).eps * 50


def test_empty_results_keep_their_shape():
    pairs, dist = find_np(pts(0, 0, 0), pts(9, 9, 9), 1.0, return_distances=True)
    check_layout(pairs, 0)
    assert dist.shape == (0,) and dist.dtype == np.float32
    check_layout(find_np(np.zeros((0, 3), f32), np.zeros((0, 3), f32), 1.0), 0)


def test_results_are_fresh_arrays():
    a = find_np(T, B, 1.0)
    b = find_np(T, B, 1.0)
    a[:] = -1
    assert as_list(b) == [(0, 0), (1, 1)]


_SAME_EVERYWHERE = """
import hashlib, sys
import numpy as np
import corvane
rng = np.random.default_rng(9)
side = (200_000 / 0.1) ** (1 / 3)
t = rng.uniform(0, side, size=(200_000, 3)).astype(np.float32)
b = rng.uniform(-side, 2 * side, size=(150_000, 3)).astype(np.float32)
h = hashlib.sha256()
for box in (None, (side, side, side)):
    p, d = corvane.find_interface_contacts_np(t, b, 6.0, box, return_distances=True)
    h.update(p.tobytes()); h.update(d.tobytes())
print(h.hexdigest(), len(p))
"""


@pytest.mark.skipif(shutil.which("taskset") is None or not hasattr(os, "sched_getaffinity"),
                    reason="needs taskset")
def test_one_cpu_and_all_cpus_give_the_same_arrays():
    runs = []
    for prefix in ([], ["taskset", "-c", "0"]):
        r = subprocess.run(prefix + [sys.executable, "-c", _SAME_EVERYWHERE],
                           capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stderr
        runs.append(r.stdout.split())
    assert runs[0] == runs[1]
    assert int(runs[0][1]) > 1_000_000


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_search_works_in_a_forked_child_after_a_parallel_search():
    target, binder = large_sets(3)
    before = find_np(target, binder, 4.0)
    digest = hashlib.sha256(before.tobytes()).digest()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - child
        ok = hashlib.sha256(find_np(target, binder, 4.0).tobytes()).digest() == digest
        os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert np.array_equal(find_np(target, binder, 4.0), before)


# --- arguments: the list function's rules, plus the keyword-only option ----------------

@pytest.mark.parametrize("kwargs,param", [
    (dict(target=T.astype(np.float64)), "target"),
    (dict(binder=np.zeros(3, f32)), "binder"),
    (dict(cutoff="5"), "cutoff"),
    (dict(box_dims=5.0), "box_dims"),
    (dict(box_dims=(1, 2, None)), "box_dims"),
    (dict(target=None, cutoff="x", return_distances=1), "target"),
    (dict(return_distances=1), "return_distances"),
    (dict(return_distances=None), "return_distances"),
    (dict(return_distances=np.bool_(True)), "return_distances"),
])
def test_argument_type_errors_name_the_parameter(kwargs, param):
    args = dict(target=T, binder=B, cutoff=1.0, box_dims=None) | kwargs
    with pytest.raises(TypeError, match=f"argument '{param}'"):
        find_np(**args)


@pytest.mark.parametrize("call,match", [
    (lambda: find_np(T, B, 1.0, None, True), "positional"),
    (lambda: find_np(T, B), "cutoff"),
    (lambda: find_np(T, B, 1.0, distances=True), "distances"),
])
def test_call_shape_errors(call, match):
    with pytest.raises(TypeError, match=match):
        call()


def test_box_of_wrong_length_and_narrow_rows_fail_as_in_the_list_function():
    with pytest.raises(ValueError, match=r"length 3 \(got 2\)"):
        find_np(T, B, 1.0, (1, 2))
    with pytest.raises(BaseException) as err:
        find_np(np.zeros((2, 2), f32), B, 1.0)
    assert type(err.value).__name__ == "PanicException" and "column" in str(err.value)


def test_return_distances_false_gives_the_array_alone():
    got = find_np(T, B, 1.0, return_distances=False)
    assert isinstance(got, np.ndarray) and as_list(got) == [(0, 0), (1, 1)]


def test_contact_map_example_matches_the_list_function():
    import pathlib
    import runpy
    path = pathlib.Path(__file__).resolve().parent.parent / "examples" / "contact_map.py"
    ex = runpy.run_path(str(path))
    frames = corvane.parse_pdb(str(ex["DATA"]))
    residue = ex["residue_of_atoms"](ex["DATA"])
    fraction = ex["contact_map"](frames, residue, 4.5)
    expected = np.zeros_like(fraction)
    for coords in frames:
        seen = np.zeros(fraction.shape, bool)
        for i, j in find(coords, coords, 4.5):
            seen[residue[i], residue[j]] = True
        expected += seen
    assert np.array_equal(fraction, expected / len(frames))
    assert 0 < np.count_nonzero(fraction == 1) < fraction.size
