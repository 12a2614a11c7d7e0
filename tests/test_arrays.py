"""Array exchange: which arrays are taken, how they are read, and that calls
leave no references, borrows or memory behind."""
import os
import resource
import sys
import threading

import numpy as np
import pytest

import corvane

rng = np.random.default_rng(7)
BASE = (rng.standard_normal((40, 3)) * 10).astype(np.float32)


def layouts():
    c = BASE.copy()
    wide = np.zeros((40, 5), np.float32)
    wide[:, :3] = BASE
    long = np.zeros((80, 3), np.float32)
    long[::2] = BASE
    rev = BASE[::-1].copy()
    return {
        "C order": (c, BASE),
        "Fortran order": (np.asfortranarray(BASE), BASE),
        "reversed rows": (rev[::-1], BASE),
        "row step": (long[::2], BASE),
        "transposed": (np.ascontiguousarray(BASE.T).T, BASE),
        "extra columns": (wide, BASE),
        "negative column stride": (np.ascontiguousarray(BASE[:, ::-1])[:, ::-1], BASE),
        "read-only": (np.frombuffer(BASE.tobytes(), np.float32).reshape(40, 3), BASE),
        "masked subclass": (np.ma.masked_array(BASE, mask=np.zeros_like(BASE, bool)), BASE),
    }


@pytest.mark.parametrize("name", list(layouts()))
def test_any_layout_reads_the_rows_numpy_shows(name):
    arr, plain = layouts()[name]
    assert corvane.calculate_rg(arr) == corvane.calculate_rg(plain)
    assert corvane.calculate_rmsd_raw(arr, plain[::-1].copy()) == corvane.calculate_rmsd_raw(
        plain, plain[::-1].copy())


def test_read_only_array_is_accepted():
    arr = BASE.copy()
    arr.flags.writeable = False
    assert corvane.calculate_rg(arr) == corvane.calculate_rg(BASE)


@pytest.mark.parametrize("bad", [
    np.zeros((4, 3)),                                  # float64
    np.zeros((4, 3), np.int32),
    np.zeros((4, 3), np.float16),
    np.zeros((4, 3), np.dtype(">f4") if sys.byteorder == "little" else np.dtype("<f4")),
    np.zeros(3, np.float32),                           # one dimension
    np.zeros((2, 4, 3), np.float32),                   # three dimensions
    [[0.0, 0.0, 0.0]],                                 # not an array
    None,
])
def test_refused_arrays_raise_type_error_naming_the_parameter(bad):
    with pytest.raises(TypeError, match=r"^argument 'coords': "):
        corvane.calculate_rg(bad)
    with pytest.raises(TypeError, match=r"^argument 'coords2': "):
        corvane.calculate_rmsd_raw(BASE, bad)


def test_first_failing_argument_ends_the_call():
    with pytest.raises(TypeError, match=r"^argument 'coords1': "):
        corvane.calculate_rmsd_raw(np.zeros((2, 3)), "not even looked at")


def test_same_array_for_both_arguments():
    assert corvane.calculate_rmsd_raw(BASE, BASE) == 0.0


def test_calls_keep_no_references():
    arr = BASE.copy()
    bad = np.zeros((3, 2), np.float32)
    before = sys.getrefcount(arr), sys.getrefcount(bad)
    for _ in range(1000):
        corvane.calculate_rg(arr)
        corvane.calculate_rmsd_raw(arr, arr)
        with pytest.raises(BaseException):
            corvane.calculate_rmsd_raw(arr, bad)
        with pytest.raises(TypeError):
            corvane.calculate_rmsd_raw(arr, arr.astype(np.float64))
    assert (sys.getrefcount(arr), sys.getrefcount(bad)) == before


@pytest.mark.skipif(os.environ.get("CORVANE_SANITIZED") == "1",
                    reason="the address sanitizer keeps freed memory in quarantine")
def test_memory_stays_flat_over_many_calls():
    arr = (rng.standard_normal((1000, 3))).astype(np.float32)

    def burst(n):
        for _ in range(n):
            corvane.calculate_rg(arr)
            corvane.calculate_rmsd_raw(arr, arr)
            try:
                corvane.calculate_rg(arr[:, :2])
            except BaseException:
                pass

    burst(2000)  # warm up allocator pools
    start = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    burst(100_000)
    grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - start
    assert grown_kib < 8 * 1024, f"peak RSS grew by {grown_kib} KiB"


def test_threads_get_the_same_results():
    arrays = [(rng.standard_normal((500, 3)) * (i + 1)).astype(np.float32) for i in range(8)]
    expected = [(corvane.calculate_rg(a), corvane.calculate_rmsd_raw(a, arrays[0])) for a in arrays]
    results = {}

    def work(k):
        out = []
        for _ in range(200):
            out = [(corvane.calculate_rg(a), corvane.calculate_rmsd_raw(a, arrays[0])) for a in arrays]
        results[k] = out

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(results[k] == expected for k in range(4))


def test_the_lock_probe_tells_a_call_that_keeps_the_lock(gil_probe):
    values = np.random.default_rng(3).random(2_000_000).tolist()
    assert not gil_probe(lambda: sorted(values))  # list.sort runs in C with the lock held


def test_measures_release_the_interpreter_lock(gil_probe):
    big = rng.standard_normal((4_000_000, 3)).astype(np.float32)
    assert gil_probe(lambda: corvane.calculate_rg(big))
    assert gil_probe(lambda: corvane.calculate_rmsd_raw(big, big))
