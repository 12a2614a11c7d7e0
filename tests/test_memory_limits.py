"""Behaviour under an address-space limit (RLIMIT_AS), each case in its own
interpreter: refusals that cost nothing, and memory exhausted while a result
is built coming back as MemoryError with nothing printed."""
import pytest

from subproc import SANITIZED, run_python

# AddressSanitizer's allocator reserves its whole heap at start-up, so an
# address-space limit set later does not bound what malloc returns there.
heap_bounded = pytest.mark.skipif(
    SANITIZED, reason="RLIMIT_AS does not bound the sanitizer allocator's heap")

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


@heap_bounded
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


# --- memory exhausted while the Python result is built -----------------------

REPORT = """
def report(call):
    try:
        call()
    except MemoryError:
        print("MemoryError", hasattr(sys, "last_exc"), hasattr(sys, "last_value"))
    except BaseException as e:
        print("other", type(e).__name__)
    else:
        print("no error")
"""


@heap_bounded
@pytest.mark.parametrize("prepare,call", [
    # a 1 x 4*10**7 record: the list of 4*10**7 row entries does not fit
    ("m = Msa(['A'], np.zeros((1, 4 * 10**7), np.int32), ['d'])\n",
     "lambda: m.deletion_matrix"),
    # 10**6 pairs: the search result fits, the list of tuples does not
    ("t = np.zeros((10**6, 3), np.float32)\nb = np.zeros((1, 3), np.float32)\n",
     "lambda: corvane.find_interface_contacts(t, b, 1.0)"),
    ("m = Msa(['A' * 2000] * 10**5, np.zeros((10**5, 0), np.int32), ['d'] * 10**5)\n",
     "lambda: m.sequences"),
], ids=["deletion_matrix", "contact_list", "sequences"])
def test_memory_exhausted_while_building_a_result_is_memory_error(prepare, call):
    out = run_limited(f"report({call})\n", headroom_mib=100, prepare=REPORT + prepare)
    assert out.split() == ["MemoryError", "False", "False"]
