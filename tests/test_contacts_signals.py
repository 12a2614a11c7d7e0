"""The contact search runs without the interpreter lock on every core, yet a
signal handler still runs while it works, and one that raises ends the search
with its exception. A grid whose coordinates lie billions of cutoffs apart
stays fast."""
from __future__ import annotations

import os
import subprocess
import sys
import time

import numpy as np
import pytest

import corvane

# The handler runs from inside the call when the search answers signals: its
# time is then well before the call's end. When it raises, the call ends with
# its exception soon after.
_SIGNAL_DURING_SEARCH = """
import signal, sys, time
import numpy as np
import corvane

fn, raises, n = getattr(corvane, sys.argv[1]), sys.argv[2] == "raise", int(sys.argv[3])
rng = np.random.default_rng(0)
side = (n / 0.1) ** (1 / 3)  # about 27 contacts per point at 4 A
t = rng.uniform(0, side, size=(n, 3)).astype(np.float32)
b = rng.uniform(0, side, size=(n, 3)).astype(np.float32)
seen = []
def on_alarm(signum, frame):
    seen.append(time.monotonic())
    if raises:
        raise TimeoutError("took too long")
signal.signal(signal.SIGALRM, on_alarm)
start = time.monotonic()
signal.setitimer(signal.ITIMER_REAL, 0.02)
try:
    result = fn(t, b, 4.0)
    end = time.monotonic()
    outcome = "returned"
except TimeoutError:
    end = time.monotonic()
    outcome = "TimeoutError"
print(outcome, round(seen[0] - start, 3), round(end - start, 3))
"""

# The list takes seconds to build after the search: a smaller set for it.
FUNCTIONS = [("find_interface_contacts", 200_000), ("find_interface_contacts_np", 1_000_000)]
FUNCTIONS = [(f, n) for f, n in FUNCTIONS if hasattr(corvane, f)]
# Timing margins assume an optimised build; a sanitizer build is several times slower.
SLOW_BUILD = os.environ.get("CORVANE_SANITIZED") == "1"
SLACK = 10.0 if SLOW_BUILD else 1.0


@pytest.mark.skipif(SLOW_BUILD, reason="the list is built too slowly under sanitizers")
@pytest.mark.parametrize("fn,n", FUNCTIONS)
def test_handler_runs_during_the_search(fn, n):
    r = subprocess.run([sys.executable, "-c", _SIGNAL_DURING_SEARCH, fn, "record", str(n)],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    outcome, handled, end = r.stdout.split()
    assert outcome == "returned"
    assert float(handled) < float(end) - 0.1


@pytest.mark.parametrize("fn,n", FUNCTIONS)
def test_handler_that_raises_ends_the_search(fn, n):
    r = subprocess.run([sys.executable, "-c", _SIGNAL_DURING_SEARCH, fn, "raise", str(n)],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    outcome, handled, end = r.stdout.split()
    assert outcome == "TimeoutError"
    assert float(end) - float(handled) < 0.25 * SLACK


@pytest.mark.parametrize("fn", [f for f, _ in FUNCTIONS])
@pytest.mark.parametrize("box", [None, (3e4, 3e4, 3e4)])
def test_coordinates_billions_of_cutoffs_apart_stay_fast(fn, box):
    # cutoff 1e-6 against coordinates up to 1e4: 10^10 cutoffs, past the
    # int32 range of cell numbers along every axis
    rng = np.random.default_rng(4)
    n = 100_000
    t = rng.uniform(-1e4, 1e4, size=(n, 3)).astype(np.float32)
    b = rng.uniform(-1e4, 1e4, size=(n, 3)).astype(np.float32)
    b[:50] = t[:50]  # 50 exact contacts
    start = time.perf_counter()
    got = getattr(corvane, fn)(t, b, 1e-6, box)
    assert time.perf_counter() - start < 5.0 * SLACK
    expected = [(i, i) for i in range(50)]
    if fn == "find_interface_contacts":
        assert got == expected
    else:
        assert got.tolist() == [list(p) for p in expected]
