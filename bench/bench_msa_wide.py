"""Alignment parsers on wide jackhmmer-style input, on small files, and the
cases that stress the record building.

- Wide input: jackhmmer -N 2 for a two-kinase-domain query (see
  make_msa_inputs.build_wide): a Stockholm file that carries every insert
  column of every hit (many times its A3M), its A3M and the A3M x 8. Every
  entry point (file and text) is checked against the AlphaFold-style Python
  parser, then both are timed; target >= 20x.
- The worker pool against one thread (a child under `taskset -c 0`) on every
  input of this module and of bench_msa: identical records, and the pool is
  never slower (target: pool time <= 1.05 x one-thread time, to allow for noise).
- Small files (under 64 KB: the alignments HMMER and HH-suite ship as examples
  and this repository's test data): the file reader against
  `open(path).read()` plus the text parser on the text, each the fastest of
  several alternating rounds; target <= 2x on every file.
- A Stockholm text whose record is n x n (one long query line and n
  one-residue rows, padded): the text parser against the file parser.
- max_seqs: parse_stockholm_file(path, max_seqs=1000) on the wide Stockholm
  file against a plain read of the file in 1 MiB pieces.

    python bench/bench_msa_wide.py
    CORVANE_BENCH_QUICK=1 python bench/bench_msa_wide.py
"""
from __future__ import annotations

import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

try:
    from . import bench_msa, harness, make_msa_inputs, peer_msa
except ImportError:  # run as a script from bench/
    import bench_msa
    import harness
    import make_msa_inputs
    import peer_msa

import corvane

Row = harness.Row
QUICK = harness.QUICK
MIN_RATIO = 20.0
SMALL_FILE_MAX_RATIO = 2.0
POOL_SLACK = 1.05
SQUARE_N = 3_000 if QUICK else 8_000
MAX_SEQS = 1_000

SMALL_FILE_DIRS = [
    Path("/usr/share/doc/hmmer/examples/tutorial"),
    Path("/usr/share/doc/hmmer/examples/testsuite"),
    Path("/usr/share/doc/hhsuite/examples"),
    Path(__file__).resolve().parent.parent / "tests" / "data",
]


def _parsers(path: Path):
    if path.suffix == ".a3m":
        return (corvane.parse_a3m_file, corvane.parse_a3m, peer_msa.parse_a3m_file,
                peer_msa.parse_a3m)
    return (corvane.parse_stockholm_file, corvane.parse_stockholm, peer_msa.parse_stockholm_file,
            peer_msa.parse_stockholm)


def _wide_rows(wide) -> list[Row]:
    rows = []
    for label, path in (("jackhmmer sto", wide.stockholm), ("jackhmmer a3m", wide.a3m),
                        ("jackhmmer a3m x8", wide.a3m_big)):
        ours_file, ours_text, peer_file, peer_text = _parsers(path)
        spath = str(path)
        text = path.read_bytes().decode("utf-8")
        expected = peer_file(spath)
        bench_msa._verify(ours_file(spath), expected, f"{ours_file.__name__}({path.name})")
        bench_msa._verify(ours_text(text), expected, f"{ours_text.__name__}({path.name})")
        shape = f"{len(expected[0])}x{len(expected[1][0]) if expected[1] else 0}"
        del expected
        nbytes = path.stat().st_size
        rows.append(bench_msa._throughput_row(ours_file.__name__, f"{label} {shape}", nbytes,
                                              lambda: ours_file(spath), lambda: peer_file(spath)))
        rows.append(bench_msa._throughput_row(ours_text.__name__, f"{label} {shape}", nbytes,
                                              lambda: ours_text(text), lambda: peer_text(text)))
        del text
    return rows


def _pool_rows(paths: list[Path]) -> list[Row]:
    taskset = shutil.which("taskset")
    if taskset is None:
        raise SystemExit("taskset not found (util-linux): needed for the one-CPU run")
    one_cpu = str(min(os.sched_getaffinity(0)))
    repeat = 3 if QUICK else 5
    rows = []
    for path in paths:
        fn = _parsers(path)[0].__name__
        # Alternating rounds, keeping each setting's fastest median: other load
        # on a shared machine only ever adds time.
        ones, fulls = [], []
        for _ in range(2):
            ones.append(bench_msa._child(bench_msa._CHILD_TIME, [fn, path, repeat],
                                         [taskset, "-c", one_cpu]))
            fulls.append(bench_msa._child(bench_msa._CHILD_TIME, [fn, path, repeat]))
        harness.check(all(o["cpus"] == 1 for o in ones), "taskset child saw more than one CPU")
        harness.check(len({r["digest"] for r in ones + fulls}) == 1,
                      f"{fn}({path.name}): records differ between 1 CPU and {fulls[0]['cpus']} CPUs")
        one = min(ones, key=lambda r: r["seconds"])
        full = min(fulls, key=lambda r: r["seconds"])
        row = Row(fn, f"pool: {path.name}", full["seconds"], f"same, taskset -c {one_cpu}",
                  one["seconds"])
        row.extra["CPUs"] = f"{full['cpus']} vs 1"
        row.extra["CPU s (all threads)"] = f"{full['cpu_seconds']:.3g} vs {one['cpu_seconds']:.3g}"
        met = full["seconds"] <= POOL_SLACK * one["seconds"]
        row.extra["target"] = f"pool <= {POOL_SLACK:g} x one thread {'met' if met else 'NOT met'}"
        row.extra["load avg"] = f"{os.getloadavg()[0]:.1f}"
        rows.append(row)
    return rows


def _small_files() -> list[Path]:
    found = []
    for d in SMALL_FILE_DIRS:
        if not d.is_dir():
            continue
        for p in sorted(d.iterdir()):
            if p.suffix in (".sto", ".a3m") and p.is_file() and p.stat().st_size < 64 * 1024:
                found.append(p)
    return found


def _min_time(fn, batch_seconds: float = 0.005, repeat: int = 7) -> float:
    """Seconds per call of the fastest of `repeat` batches."""
    fn()
    t0 = time.perf_counter()
    fn()
    calls = max(1, int(batch_seconds / max(time.perf_counter() - t0, 1e-7)))
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - t0) / calls)
    return best


def _small_file_row() -> Row:
    files = _small_files()
    harness.check(bool(files), "no small alignment files found (apt-get install hmmer-examples hhsuite)")
    total_ours = total_base = total_peer = 0.0
    worst = (0.0, "")
    for path in files:
        ours_file, ours_text, peer_file, _ = _parsers(path)
        spath = str(path)
        expected = peer_file(spath)
        bench_msa._verify(ours_file(spath), expected, f"{ours_file.__name__}({path.name})")

        def baseline():
            with open(spath) as fh:
                return ours_text(fh.read())

        # Alternating rounds, keeping each side's fastest batch: these calls
        # take microseconds, and on a shared machine other load only adds time.
        ours_times, base_times = [], []
        for _ in range(3):
            ours_times.append(_min_time(lambda: ours_file(spath)))
            base_times.append(_min_time(baseline))
        t_ours, t_base = min(ours_times), min(base_times)
        t_peer = _min_time(lambda: peer_file(spath))
        total_ours += t_ours
        total_base += t_base
        total_peer += t_peer
        if t_ours / t_base > worst[0]:
            worst = (t_ours / t_base, f"{path.name} ({path.stat().st_size} B)")
    row = Row("parse_*_file", f"{len(files)} files < 64 KB (sum)", total_ours,
              "open().read() + text parser", total_base)
    row.extra["worst file/baseline"] = f"{worst[0]:.2f}x on {worst[1]}"
    row.extra["AlphaFold-style sum"] = harness.fmt_time(total_peer)
    row.extra["target"] = (f"every file <= {SMALL_FILE_MAX_RATIO:g}x "
                           f"{'met' if worst[0] <= SMALL_FILE_MAX_RATIO else 'NOT met'}")
    return row


def _square_row(tmp: Path) -> Row:
    n = SQUARE_N
    text = "q " + "A" * n + "\n" + "".join(f"r{i} C\n" for i in range(n))
    path = tmp / "square.sto"
    path.write_text(text)
    a, b = corvane.parse_stockholm(text), corvane.parse_stockholm_file(str(path))
    harness.check(a.deletion_matrix_np.shape == (n + 1, n) and a.sequences == b.sequences
                  and a.descriptions == b.descriptions, "square Stockholm: text and file differ")
    del a, b
    t_text, cpu_text = bench_msa._wall_and_cpu(lambda: corvane.parse_stockholm(text))
    t_file, cpu_file = bench_msa._wall_and_cpu(lambda: corvane.parse_stockholm_file(str(path)))
    row = Row("parse_stockholm", f"{len(text) / 1e6:.1f} MB text, {n + 1}x{n} record (padded)",
              t_text, "parse_stockholm_file, same content", t_file)
    row.extra["CPU s"] = f"{cpu_text:.3g} vs {cpu_file:.3g}"
    return row


def _max_seqs_row(path: Path) -> Row:
    full = corvane.parse_stockholm_file(str(path))
    got = corvane.parse_stockholm_file(str(path), max_seqs=MAX_SEQS)
    want = full.truncate(MAX_SEQS)
    harness.check(got.sequences == want.sequences and got.descriptions == want.descriptions
                  and (got.deletion_matrix_np == want.deletion_matrix_np).all(),
                  "max_seqs differs from truncate")
    del full, got, want

    def scan():
        with open(path, "rb", buffering=0) as fh:
            buf = bytearray(1 << 20)
            while fh.readinto(buf):
                pass

    t_ours, _ = bench_msa._wall_and_cpu(lambda: corvane.parse_stockholm_file(str(path),
                                                                              max_seqs=MAX_SEQS))
    t_scan, _ = bench_msa._wall_and_cpu(scan)
    row = Row("parse_stockholm_file", f"{path.name}, max_seqs={MAX_SEQS}", t_ours,
              "plain read of the file, 1 MiB pieces", t_scan)
    return row


def _a3m_memory_notes(path: Path) -> dict:
    ours = bench_msa._child(bench_msa._CHILD_MEMORY, ["corvane", "parse_a3m_file", path])
    grew = (ours["after_kb"] - ours["before_kb"]) * 1024
    budget = 0.75 * path.stat().st_size + ours["record_bytes"]
    return {"peak RSS growth": f"{grew / 1e6:.0f} MB",
            "budget (0.75 x file + record)": f"{budget / 1e6:.0f} MB",
            "memory target": "met" if grew <= budget else "NOT met"}


def run() -> list[Row]:
    wide = make_msa_inputs.build_wide()
    base = make_msa_inputs.build()
    rows = _wide_rows(wide)
    rows[0].extra.update(bench_msa._memory_notes(wide.stockholm))
    rows[4].extra.update(_a3m_memory_notes(wide.a3m_big))
    rows.append(_small_file_row())
    with tempfile.TemporaryDirectory() as tmp:
        rows.append(_square_row(Path(tmp)))
    rows.append(_max_seqs_row(wide.stockholm))
    rows += _pool_rows([wide.stockholm, wide.a3m, wide.a3m_big, base.a3m])
    return rows


if __name__ == "__main__":
    harness.print_table(run())
    sys.stdout.flush()
