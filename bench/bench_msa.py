"""Alignment parsers against a pure-Python AlphaFold-style peer.

For every input (a genuine hmmsearch -A Stockholm file, its reformat.pl A3M,
and that A3M repeated 8 times) and every entry point (file and string), the
record corvane builds is first checked against the peer's (sequences,
descriptions, deletion matrix), then both are timed in the same process and
the throughput in MB/s is reported, with the CPU seconds of each (the fairer
comparison when the machine is shared: waiting for a CPU costs wall time only).

Also measured:
- the speed-up from the worker pool: the same parse in a child process under
  `taskset -c 0` against a child with every CPU of this process's affinity
  mask (oneTBB sizes its pool from the affinity mask; it has no environment
  setting for the thread count). Both children must produce identical records;
- peak memory of parse_stockholm_file, in a child process: the growth of its
  resident-set high-water mark (VmHWM, reset just before the call) over the
  resident set before the call, against 0.75 x file size + size of the record
  (the record's payload: sequence and description bytes and 4 bytes a count);
- deletion_matrix_np of a 150,000 x 545 record against np.array() of the
  list-of-lists matrix that a pure-Python pipeline would hold;
- a pickle round trip of a 20,000 x 545 Msa (how alignments cross processes)
  against the same round trip of the peer's (sequences, matrix, descriptions).

    python bench/bench_msa.py                      # full inputs (~85 MB Stockholm)
    CORVANE_BENCH_QUICK=1 python bench/bench_msa.py
"""
from __future__ import annotations

import gc
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

try:
    from . import harness, make_msa_inputs, peer_msa
except ImportError:  # run as a script from bench/
    import harness
    import make_msa_inputs
    import peer_msa

import corvane

Row = harness.Row
QUICK = harness.QUICK

STOCKHOLM_MIN_MBPS = 400.0
MIN_RATIO = 20.0
DM_NP_SHAPE = (15_000, 545) if QUICK else (150_000, 545)
DM_NP_TARGET_S = 0.2
# The slow peer runs 2 + REPEAT times per measurement.
REPEAT = 3


def _mb(nbytes: float) -> float:
    return nbytes / 1e6


def _verify(msa, peer_result, what: str) -> None:
    seqs, dm, descs = peer_result
    harness.check(len(msa) == len(seqs), f"{what}: {len(msa)} rows, peer {len(seqs)}")
    harness.check(msa.sequences == seqs, f"{what}: sequences differ from the peer's")
    harness.check(msa.descriptions == descs, f"{what}: descriptions differ from the peer's")
    width = len(dm[0]) if dm else 0
    expected = np.array(dm, dtype=np.int32).reshape(len(dm), width)
    got = msa.deletion_matrix_np
    harness.check(got.dtype == np.int32 and got.shape == expected.shape,
                  f"{what}: deletion_matrix_np is {got.dtype} {got.shape}, peer {expected.shape}")
    harness.check(np.array_equal(got, expected), f"{what}: deletion matrix differs from the peer's")
    harness.check(msa.deletion_matrix == dm, f"{what}: deletion_matrix list differs from the peer's")


def _wall_and_cpu(fn, repeat: int = REPEAT) -> tuple[float, float]:
    """Median wall-clock and CPU seconds (all threads of this process) per call.

    Waiting for a CPU that other processes hold costs wall time but no CPU
    time, so on a shared host the CPU ratio is the steadier one; for the
    parallel parsers it includes the work (and spinning) of every pool thread.
    """
    fn()  # warm up
    t0 = time.perf_counter()
    fn()
    one = max(time.perf_counter() - t0, 1e-7)
    calls = max(1, min(1000, int(0.05 / one)))
    if one < 0.1:
        repeat = max(repeat, 7)
    walls, cpus = [], []
    gc_was = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeat):
            w0, c0 = time.perf_counter(), time.process_time()
            for _ in range(calls):
                fn()
            walls.append((time.perf_counter() - w0) / calls)
            cpus.append((time.process_time() - c0) / calls)
    finally:
        if gc_was:
            gc.enable()
    return statistics.median(walls), statistics.median(cpus)


def _throughput_row(function: str, case: str, nbytes: int, ours, peer, target_mbps=None) -> Row:
    t_ours, cpu_ours = _wall_and_cpu(ours)
    t_peer, cpu_peer = _wall_and_cpu(peer)
    row = Row(function, case, t_ours, "AlphaFold-style Python", t_peer)
    row.extra["MB"] = f"{_mb(nbytes):.1f}"
    row.extra["MB/s"] = f"{_mb(nbytes) / t_ours:.0f}"
    row.extra["peer MB/s"] = f"{_mb(nbytes) / t_peer:.1f}"
    row.extra["CPU s"] = f"{cpu_ours:.3g} vs {cpu_peer:.3g}"
    row.extra["CPU ratio"] = f"{cpu_peer / cpu_ours:.1f}x" if cpu_ours > 0 else "n/a"
    met = row.ratio >= MIN_RATIO and (target_mbps is None or _mb(nbytes) / t_ours >= target_mbps)
    goal = f">={MIN_RATIO:g}x" + (f" and >={target_mbps:g} MB/s" if target_mbps else "")
    row.extra["target"] = f"{goal} {'met' if met else 'NOT met'}"
    return row


def _parse_rows(inputs) -> list[Row]:
    rows = []
    cases = [
        ("stockholm", inputs.stockholm, corvane.parse_stockholm_file, corvane.parse_stockholm,
         peer_msa.parse_stockholm_file, peer_msa.parse_stockholm),
        ("a3m", inputs.a3m, corvane.parse_a3m_file, corvane.parse_a3m,
         peer_msa.parse_a3m_file, peer_msa.parse_a3m),
        ("a3m x8", inputs.a3m_big, corvane.parse_a3m_file, corvane.parse_a3m,
         peer_msa.parse_a3m_file, peer_msa.parse_a3m),
    ]
    for label, path, ours_file, ours_text, peer_file, peer_text in cases:
        nbytes = path.stat().st_size
        text = path.read_bytes().decode("utf-8")
        spath = str(path)
        expected = peer_file(spath)
        _verify(ours_file(spath), expected, f"{ours_file.__name__}({path.name})")
        _verify(ours_text(text), expected, f"{ours_text.__name__}({path.name})")
        rows_r = len(expected[0])
        cols = len(expected[1][0]) if expected[1] else 0
        del expected
        case = f"{label} {rows_r}x{cols}"
        target = STOCKHOLM_MIN_MBPS if label == "stockholm" else None
        rows.append(_throughput_row(ours_file.__name__, case, nbytes,
                                    lambda: ours_file(spath), lambda: peer_file(spath), target))
        rows.append(_throughput_row(ours_text.__name__, case, nbytes,
                                    lambda: ours_text(text), lambda: peer_text(text)))
    return rows


# --- child processes ----------------------------------------------------------

_CHILD_TIME = r"""
import hashlib, json, os, sys, time
import corvane
fn = getattr(corvane, sys.argv[1]); path = sys.argv[2]; repeat = int(sys.argv[3])
msa = fn(path)  # warm-up: starts the pool, fills the page cache
times, cpu = [], []
for _ in range(repeat):
    t0, c0 = time.perf_counter(), time.process_time()
    msa = fn(path)
    times.append(time.perf_counter() - t0); cpu.append(time.process_time() - c0)
h = hashlib.sha256()
for s in msa.sequences: h.update(s.encode("latin-1") + b"\n")
for d in msa.descriptions: h.update(d.encode("utf-8") + b"\n")
h.update(msa.deletion_matrix_np.tobytes())
print(json.dumps({"seconds": sorted(times)[len(times) // 2],
                  "cpu_seconds": sorted(cpu)[len(cpu) // 2], "digest": h.hexdigest(),
                  "cpus": len(os.sched_getaffinity(0))}))
"""

_CHILD_MEMORY = r"""
import json, re, sys
which, fn_name, path = sys.argv[1:4]
if which == "corvane":
    import corvane
    fn = getattr(corvane, fn_name)
else:
    import peer_msa
    fn = getattr(peer_msa, fn_name)

def status():
    text = open("/proc/self/status").read()
    return {k: int(v) for k, v in re.findall(r"(VmHWM|VmRSS):\s+(\d+) kB", text)}

# ru_maxrss is no use here: Linux carries the parent's peak over fork and exec,
# so a child of this (large) benchmark process would report the parent's peak.
# Writing 5 to clear_refs resets this process's high-water mark instead.
with open("/proc/self/clear_refs", "w") as fh:
    fh.write("5")
before = status()["VmRSS"]
result = fn(path)
after = status()["VmHWM"]
if which == "corvane":
    seqs, descs = result.sequences, result.descriptions
    rows, cols = result.deletion_matrix_np.shape
else:
    seqs, _, descs = result
    rows, cols = len(seqs), len(result[1][0]) if result[1] else 0
record = (sum(len(s) for s in seqs) + sum(len(d.encode("utf-8")) for d in descs)
          + 4 * rows * cols)
print(json.dumps({"before_kb": before, "after_kb": after, "record_bytes": record}))
"""


def _child_env() -> dict:
    env = dict(os.environ)
    mod = Path(corvane.__file__).resolve()
    root = mod.parent.parent if mod.name.startswith("__init__") else mod.parent
    paths = [str(root), str(Path(__file__).resolve().parent)]
    if env.get("PYTHONPATH"):
        paths.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return env


def _child(script: str, args: list[str], prefix: list[str] = ()) -> dict:
    out = subprocess.run([*prefix, sys.executable, "-c", script, *map(str, args)],
                         env=_child_env(), check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def _pool_rows(inputs) -> list[Row]:
    taskset = shutil.which("taskset")
    if taskset is None:
        raise SystemExit("taskset not found (util-linux): needed for the one-CPU run")
    ncpu = len(os.sched_getaffinity(0))
    one_cpu = str(min(os.sched_getaffinity(0)))
    repeat = 3 if QUICK else 5
    rows = []
    for fn, path in (("parse_stockholm_file", inputs.stockholm),
                     ("parse_a3m_file", inputs.a3m_big)):
        # Two alternating rounds, keeping each setting's faster median: the
        # machine may be shared, and other load only ever adds time.
        ones, fulls = [], []
        for _ in range(2):
            ones.append(_child(_CHILD_TIME, [fn, path, repeat], [taskset, "-c", one_cpu]))
            fulls.append(_child(_CHILD_TIME, [fn, path, repeat]))
        harness.check(all(o["cpus"] == 1 for o in ones), "taskset child saw more than one CPU")
        harness.check(len({r["digest"] for r in ones + fulls}) == 1,
                      f"{fn}({path.name}): records differ between 1 CPU and "
                      f"{fulls[0]['cpus']} CPUs (or between runs)")
        one = min(ones, key=lambda r: r["seconds"])
        full = min(fulls, key=lambda r: r["seconds"])
        row = Row(fn, f"pool: {path.name}", full["seconds"], f"same, taskset -c {one_cpu}",
                  one["seconds"])
        row.extra["CPUs"] = f"{full['cpus']} vs 1"
        row.extra["speed-up"] = f"{row.ratio:.2f}x"
        row.extra["CPU s (all threads)"] = f"{full['cpu_seconds']:.3g} vs {one['cpu_seconds']:.3g}"
        row.extra["records"] = "identical"
        row.extra["load avg"] = f"{os.getloadavg()[0]:.1f}"
        rows.append(row)
    if ncpu == 1:
        print("note: this process may use only one CPU; the pool speed-up is 1 by construction",
              file=sys.stderr)
    return rows


def _memory_notes(path: Path) -> dict:
    size = path.stat().st_size
    ours = _child(_CHILD_MEMORY, ["corvane", "parse_stockholm_file", path])
    peer = _child(_CHILD_MEMORY, ["peer", "parse_stockholm_file", path])
    grew = (ours["after_kb"] - ours["before_kb"]) * 1024
    peer_grew = (peer["after_kb"] - peer["before_kb"]) * 1024
    budget = 0.75 * size + ours["record_bytes"]
    return {
        "peak RSS growth": f"{_mb(grew):.0f} MB",
        "budget (0.75 x file + record)": f"{_mb(budget):.0f} MB "
                                         f"({_mb(size):.0f} MB file, {_mb(ours['record_bytes']):.0f} MB record)",
        "memory target": "met" if grew <= budget else "NOT met",
        "peer peak RSS growth": f"{_mb(peer_grew):.0f} MB",
    }


def _deletion_np_row() -> Row:
    rows, cols = DM_NP_SHAPE
    rng = np.random.default_rng(545)
    # 97 distinct rows, repeated: the record holds rows x cols counts all the
    # same, while the Python input stays small (rows share their list).
    distinct = rng.integers(0, 40, size=(97, cols), dtype=np.int32)
    distinct[:, ::7] = 0
    distinct_lists = distinct.tolist()
    dm = [distinct_lists[i % 97] for i in range(rows)]
    seq = "A" * cols
    msa = corvane.Msa([seq] * rows, dm, [f"row{i}" for i in range(rows)])
    expected = distinct[np.arange(rows) % 97]
    got = msa.deletion_matrix_np
    harness.check(got.dtype == np.int32 and got.shape == (rows, cols) and got.flags.c_contiguous,
                  f"deletion_matrix_np is {got.dtype} {got.shape}")
    harness.check(np.array_equal(got, expected), "deletion_matrix_np differs from the input rows")
    del got
    t_ours = harness.median_time(lambda: msa.deletion_matrix_np, repeat=5)
    t_peer = harness.median_time(lambda: np.array(dm, dtype=np.int32), repeat=REPEAT)
    row = Row("Msa.deletion_matrix_np", f"{rows}x{cols}", t_ours,
              "np.array(list of lists)", t_peer)
    row.extra["target"] = f"<{DM_NP_TARGET_S} s {'met' if t_ours < DM_NP_TARGET_S else 'NOT met'}"
    return row


def _pickle_row() -> Row:
    import pickle

    rows, cols = (2_000, 545) if QUICK else (20_000, 545)
    rng = np.random.default_rng(20_000)
    counts = rng.integers(0, 30, size=(rows, cols), dtype=np.int32)
    letters = np.frombuffer(b"ACDEFGHIKLMNPQRSTVWY-", dtype=np.uint8)
    seqs = [letters[r].tobytes().decode("ascii")
            for r in rng.integers(0, len(letters), size=(rows, cols))]
    descs = [f"hit{i}/1-{cols} some description" for i in range(rows)]
    dm = counts.tolist()
    msa = corvane.Msa(seqs, dm, descs)
    proto = pickle.HIGHEST_PROTOCOL

    back = pickle.loads(pickle.dumps(msa, protocol=proto))
    harness.check(type(back) is corvane.Msa and len(back) == rows, "pickled Msa: type or length")
    harness.check(back.sequences == seqs and back.descriptions == descs, "pickled Msa: texts differ")
    harness.check(np.array_equal(back.deletion_matrix_np, counts), "pickled Msa: counts differ")
    empty = pickle.loads(pickle.dumps(msa.truncate(0), protocol=proto))
    harness.check(len(empty) == 0 and empty.deletion_matrix_np.shape == (0, cols),
                  "pickled truncate(0) lost its column count")
    del back, empty

    peer_value = (seqs, dm, descs)
    t_ours = harness.median_time(lambda: pickle.loads(pickle.dumps(msa, protocol=proto)),
                                 repeat=REPEAT)
    t_peer = harness.median_time(lambda: pickle.loads(pickle.dumps(peer_value, protocol=proto)),
                                 repeat=REPEAT)
    row = Row("pickle round trip", f"Msa {rows}x{cols}", t_ours, "(seqs, list of lists, descs)",
              t_peer)
    row.extra["bytes"] = f"{_mb(len(pickle.dumps(msa, protocol=proto))):.1f} MB"
    row.extra["target"] = f"<1 s {'met' if t_ours < 1.0 else 'NOT met'}"
    return row


def _parsers_available() -> bool:
    try:
        corvane.parse_a3m(">q\nA\n")
    except NotImplementedError:
        return False
    return True


def run() -> list[Row]:
    if not _parsers_available():
        raise SystemExit("this corvane build has no alignment parsers yet (NotImplementedError)")
    inputs = make_msa_inputs.build()
    rows = _parse_rows(inputs)
    rows[0].extra.update(_memory_notes(inputs.stockholm))
    rows += _pool_rows(inputs)
    rows.append(_deletion_np_row())
    rows.append(_pickle_row())
    return rows


if __name__ == "__main__":
    harness.print_table(run())
