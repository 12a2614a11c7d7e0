"""Behaviour under an address-space limit (RLIMIT_AS), each case in its own
interpreter: refusals that cost nothing, and memory exhausted while a result
is built coming back as MemoryError with nothing printed."""
import pytest

from subproc import SANITIZED, run_python

pytestmark = pytest.mark.skipif(
    SANITIZED, reason="the sanitizer runtime reserves its shadow memory beyond any RLIMIT_AS")

SETUP = """
import pickle, sys, time
import numpy as np
import corvane
from corvane import Msa
"""


CLAIM = """
class Claim:
    def __reduce__(self):
        return (Msa, ([], np.zeros((2**28, 0), np.int32), []))
CLAIM = pickle.dumps(Claim())
assert len(CLAIM) < 200
"""


def run_limited(code, headroom_mib, prepare=""):
    proc = run_python(code, headroom_mib=headroom_mib, setup=SETUP + prepare)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    return proc.stdout


@pytest.mark.parametrize("make", [
    "pickle.loads(CLAIM)",  # a pickle of under 200 bytes that claims 2**28 rows of no columns
    "Msa([], np.zeros((2**60, 0), np.int32), [])",
    "Msa(['A'], np.zeros((2**60, 0), np.int32), ['d'])",
    "Msa(['A'] * 1000, np.zeros((2**40, 0), np.int32), ['d'] * 1000)",
    "Msa([], BIG, [])",
    "Msa(BIG, BIG, SHORTER)",
])
def test_row_count_mismatch_is_refused_before_any_per_row_work(make):
    out = run_limited(f"""
        t = time.perf_counter()
        try:
            {make}
        except ValueError as e:
            print(type(e).__name__, time.perf_counter() - t)
        """, headroom_mib=48, prepare="BIG = [['x']] * 10**7\nSHORTER = BIG[1:]\n" + CLAIM)
    name, seconds = out.split()
    assert name == "ValueError"
    assert float(seconds) < 1.0


def test_wide_first_row_over_many_empty_rows_sets_nothing_aside():
    # 10**6 + 1 rows: a first row of 10**6 counts, then empty rows; ragged.
    out = run_limited("""
        try:
            Msa(seqs, matrix, descs)
        except ValueError as e:
            print(e)
        """, headroom_mib=160, prepare="""
n = 10**6
matrix, seqs, descs = [[0] * n] + [[]] * n, ["A"] * (n + 1), ["d"] * (n + 1)
""")
    assert out.strip() == "All rows in the deletion matrix must have the same length."
