"""msa_features against the Python featurisers of structure-prediction pipelines.

Inputs (bench/make_feature_inputs.py): three alignments for one query, as a
pipeline gets them from three databases that share hits (uniref90 ~10,000
rows and mgnify ~500 rows as Stockholm, bfd ~50,000 rows as A3M), and one
jackhmmer-sized Stockholm file of ~100,000 rows.

Peers:
- a hand-written AlphaFold 2 featuriser (bench/peer_features.py: a dict lookup
  per residue, a set of seen sequences, the UniProt regex per description),
  on the same parsed rows held as plain lists, with the set (dedup=True);
- AlphaFold 2's own make_msa_features and parsers from alphafold-colabfold,
  where installed. That copy keeps duplicates, so it is compared with
  dedup=False.
Every result is checked for exact equality (keys, dtypes, arrays) first.

Also measured:
- parse + featurise of the 100,000-row file against the parse alone
  (target: at most 1.5x);
- one CPU against all: the same call in a child under `taskset -c 0`;
- peak memory of msa_features in a child process (the growth of VmHWM over
  the resident set before the call) against the output arrays + 32 MiB.

    python bench/bench_features.py                  # full inputs (~100,000 rows)
    CORVANE_BENCH_QUICK=1 python bench/bench_features.py
"""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

try:
    from . import harness, make_feature_inputs, peer_features
except ImportError:  # run as a script from bench/
    import harness
    import make_feature_inputs
    import peer_features

import corvane

Row = harness.Row
QUICK = harness.QUICK
MIN_RATIO = 30.0
PARSE_FACTOR = 1.5
SLACK = 32 * 1024 * 1024

try:
    from alphafold.data import parsers as af2_parsers
    from alphafold.data import pipeline as af2_pipeline
except ImportError:  # alphafold-colabfold (and absl-py, dm-tree) not installed
    af2_parsers = af2_pipeline = None


def _as_lists(msa) -> peer_features.Msa:
    return peer_features.Msa(msa.sequences, msa.deletion_matrix, msa.descriptions)


def _af2_msa(msa):
    return af2_parsers.Msa(sequences=msa.sequences, deletion_matrix=msa.deletion_matrix,
                           descriptions=msa.descriptions)


def _time(fn, slow: bool = False) -> float:
    return harness.median_time(fn, min_time=0.5, repeat=3 if slow else 5)


def _cpu(fn, repeat: int = 3) -> float:
    """Least CPU seconds (every thread of this process) of `repeat` calls.

    On a shared machine waiting for a CPU costs wall time only, so the CPU
    ratio is the steadier figure; for the pool it includes every worker."""
    fn()
    best = float("inf")
    for _ in range(repeat):
        t0 = time.process_time()
        fn()
        best = min(best, time.process_time() - t0)
    return best


def _add_cpu(row: Row, ours, peer) -> Row:
    c_ours, c_peer = _cpu(ours), _cpu(peer, repeat=1)
    row.extra["CPU s"] = f"{c_ours:.3g} vs {c_peer:.3g}"
    row.extra["CPU ratio"] = f"{c_peer / c_ours:.1f}x" if c_ours > 0 else "n/a"
    return row


def _featurise_rows(label: str, msas: list) -> list[Row]:
    lists = [_as_lists(m) for m in msas]
    want = peer_features.make_msa_features(lists, dedup=True)
    got = corvane.msa_features(msas)
    harness.check(peer_features.same_features(got, want), f"{label}: differs from the Python featuriser")
    n = got["msa"].shape[0]
    rows = []
    ours = lambda: corvane.msa_features(msas)  # noqa: E731
    peer = lambda: peer_features.make_msa_features(lists)  # noqa: E731
    row = _add_cpu(Row("msa_features", label, _time(ours), "AlphaFold-2-style Python featuriser",
                       _time(peer, slow=True)), ours, peer)
    row.extra["rows in/out"] = f"{sum(len(m) for m in msas)}/{n}"
    row.extra["target"] = f">={MIN_RATIO:g}x {'met' if row.ratio >= MIN_RATIO else 'NOT met'}"
    rows.append(row)
    if af2_pipeline is not None:
        theirs = [_af2_msa(m) for m in msas]
        want = af2_pipeline.make_msa_features(theirs)
        got = corvane.msa_features(msas, dedup=False)
        harness.check(peer_features.same_features(got, want), f"{label}: differs from alphafold's make_msa_features")
        ours = lambda: corvane.msa_features(msas, dedup=False)  # noqa: E731
        peer = lambda: af2_pipeline.make_msa_features(theirs)  # noqa: E731
        row = _add_cpu(Row("msa_features(dedup=False)", label, _time(ours), "alphafold make_msa_features",
                           _time(peer, slow=True)), ours, peer)
        row.extra["target"] = f">={MIN_RATIO:g}x {'met' if row.ratio >= MIN_RATIO else 'NOT met'}"
        rows.append(row)
    return rows


def _parse(path: Path):
    return (corvane.parse_a3m_file if path.suffix == ".a3m" else corvane.parse_stockholm_file)(str(path))


def _end_to_end_row(paths: list[Path]) -> Row | None:
    """The whole job a pipeline does: read three files, make the feature dict."""
    if af2_pipeline is None:
        return None

    def ours():
        return corvane.msa_features([_parse(p) for p in paths])

    def theirs():
        msas = []
        for p in paths:
            text = p.read_text()
            msas.append(af2_parsers.parse_a3m(text) if p.suffix == ".a3m" else af2_parsers.parse_stockholm(text))
        return af2_pipeline.make_msa_features(msas)

    harness.check(peer_features.same_features(corvane.msa_features([_parse(p) for p in paths], dedup=False),
                                              theirs()), "three files: differs from alphafold parse + featurise")
    row = _add_cpu(Row("parse x3 + msa_features", "uniref90+bfd+mgnify", _time(ours),
                       "alphafold parsers + make_msa_features", _time(theirs, slow=True)), ours, theirs)
    row.extra["note"] = "peer keeps duplicates, so it does more work"
    return row


def _parse_vs_featurise_row(path: Path) -> Row:
    """Parse + featurise against the parse alone on the 100,000-row file."""
    msa = _parse(path)
    harness.check(corvane.msa_features([msa], dedup=False)["msa"].shape[0] == len(msa), "big file: row count")
    rows = len(msa)
    del msa
    parse = lambda: _parse(path)  # noqa: E731
    both = lambda: corvane.msa_features([_parse(path)], dedup=False)  # noqa: E731
    t_parse = _time(parse, slow=True)
    t_both = _time(both, slow=True)
    row = Row("parse + msa_features", f"{path.name} ({rows} rows)", t_both, "parse_stockholm_file alone", t_parse)
    c_parse, c_both = _cpu(parse), _cpu(both)
    factor = t_both / t_parse
    row.extra["factor"] = f"{factor:.2f}x of the parse (CPU: {c_both / c_parse:.2f}x)"
    row.extra["target"] = f"<={PARSE_FACTOR}x {'met' if factor <= PARSE_FACTOR else 'NOT met'}"
    row.extra["MB"] = f"{path.stat().st_size / 1e6:.0f}"
    return row


_CHILD = r"""
import json, re, sys, time
import corvane
paths, dedup = sys.argv[2:], sys.argv[1] == "1"
msas = [(corvane.parse_a3m_file if p.endswith(".a3m") else corvane.parse_stockholm_file)(p) for p in paths]

def status():
    text = open("/proc/self/status").read()
    return {k: int(v) for k, v in re.findall(r"(VmHWM|VmRSS):\s+(\d+) kB", text)}

corvane.msa_features(msas[:1], max_rows=1)  # loads NumPy and starts the pool
times = []
for _ in range(3):
    t0 = time.perf_counter()
    corvane.msa_features(msas, dedup=dedup)
    times.append(time.perf_counter() - t0)
# Linux carries a parent's peak over fork and exec; writing 5 to clear_refs
# resets this process's high-water mark.
with open("/proc/self/clear_refs", "w") as fh:
    fh.write("5")
before = status()["VmRSS"]
f = corvane.msa_features(msas, dedup=dedup)
after = status()["VmHWM"]
out = f["msa"].nbytes + f["deletion_matrix_int"].nbytes + f["num_alignments"].nbytes + 8 * len(f["msa_species_identifiers"])
print(json.dumps({"before_kb": before, "after_kb": after, "output_bytes": out, "seconds": sorted(times)[1]}))
"""


def _child(args: list[str], prefix: list[str] = ()) -> dict:
    env = dict(os.environ)
    mod = Path(corvane.__file__).resolve()
    env["PYTHONPATH"] = os.pathsep.join([str(mod.parent), env.get("PYTHONPATH", "")])
    out = subprocess.run([*prefix, sys.executable, "-c", _CHILD, *args], env=env, check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def _memory_and_pool_row(label: str, paths: list[Path], dedup: bool) -> Row:
    args = ["1" if dedup else "0", *map(str, paths)]
    full = _child(args)
    taskset = shutil.which("taskset")
    one = _child(args, [taskset, "-c", str(min(os.sched_getaffinity(0)))]) if taskset else full
    grew = (full["after_kb"] - full["before_kb"]) * 1024
    budget = full["output_bytes"] + SLACK
    row = Row("msa_features pool", label, full["seconds"], "same, taskset -c 0", one["seconds"])
    row.extra["CPUs"] = len(os.sched_getaffinity(0))
    row.extra["peak RSS growth"] = f"{grew / 1e6:.0f} MB"
    row.extra["budget (output + 32 MiB)"] = f"{budget / 1e6:.0f} MB"
    row.extra["memory target"] = "met" if grew <= budget else "NOT met"
    return row


def run() -> list[Row]:
    inputs = make_feature_inputs.build()
    parsed = {name: _parse(getattr(inputs, name)) for name in ("uniref90", "bfd", "mgnify")}
    rows = []
    for name, msa in parsed.items():
        rows += _featurise_rows(f"{name} ({len(msa)} rows)", [msa])
    rows += _featurise_rows("uniref90+bfd+mgnify", list(parsed.values()))
    big = _parse(inputs.big)
    rows += _featurise_rows(f"{inputs.big.name} ({len(big)} rows)", [big])
    del big
    end = _end_to_end_row([inputs.uniref90, inputs.bfd, inputs.mgnify])
    if end is not None:
        rows.append(end)
    rows.append(_parse_vs_featurise_row(inputs.big))
    rows.append(_memory_and_pool_row("uniref90+bfd+mgnify", [inputs.uniref90, inputs.bfd, inputs.mgnify], True))
    rows.append(_memory_and_pool_row(inputs.big.name, [inputs.big], False))
    return rows


if __name__ == "__main__":
    harness.print_table(run())
