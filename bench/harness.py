"""Side-by-side timing helpers shared by the benchmarks.

Every comparison first checks that corvane and the peer agree, then times
both in the same process and reports medians and the ratio peer/corvane
(above 1 means corvane is faster).
"""
from __future__ import annotations

import gc
import os
import statistics
import sys
import time
from dataclasses import dataclass, field

QUICK = os.environ.get("CORVANE_BENCH_QUICK") == "1"


@dataclass
class Row:
    function: str
    case: str
    ours: float            # seconds per call, median
    peer_name: str
    peer: float            # seconds per call, median
    extra: dict = field(default_factory=dict)

    @property
    def ratio(self) -> float:
        return self.peer / self.ours if self.ours > 0 else float("inf")


def median_time(fn, *, min_time: float = 0.2, repeat: int = 7, max_calls: int = 100000) -> float:
    """Median seconds per call of fn(), over `repeat` batches sized to ~min_time/repeat."""
    if QUICK:
        min_time, repeat = min_time / 10, 3
    fn()  # warm up
    t0 = time.perf_counter()
    fn()
    one = max(time.perf_counter() - t0, 1e-7)
    per_batch = max(1, min(max_calls, int(min_time / repeat / one)))
    samples = []
    gc_was = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeat):
            t0 = time.perf_counter()
            for _ in range(per_batch):
                fn()
            samples.append((time.perf_counter() - t0) / per_batch)
    finally:
        if gc_was:
            gc.enable()
    return statistics.median(samples)


def compare(function: str, case: str, ours, peer_name: str, peer, **extra) -> Row:
    return Row(function, case, median_time(ours), peer_name, median_time(peer), extra)


def fmt_time(s: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if s >= scale:
            return f"{s / scale:.3g} {unit}"
    return f"{s / 1e-9:.3g} ns"


def print_table(rows: list[Row], file=sys.stdout) -> None:
    header = ("function", "case", "corvane", "peer", "peer time", "ratio", "notes")
    lines = [header]
    for r in rows:
        notes = ", ".join(f"{k}={v}" for k, v in r.extra.items())
        lines.append((r.function, r.case, fmt_time(r.ours), r.peer_name, fmt_time(r.peer),
                      f"{r.ratio:.2f}x", notes))
    widths = [max(len(str(l[i])) for l in lines) for i in range(len(header))]
    for i, l in enumerate(lines):
        print("  ".join(str(c).ljust(w) for c, w in zip(l, widths)).rstrip(), file=file)
        if i == 0:
            print("  ".join("-" * w for w in widths), file=file)


def check(cond: bool, what: str) -> None:
    """Benchmarks verify before they time: a disagreement stops the run."""
    if not cond:
        raise SystemExit(f"verification failed: {what}")
