"""Runs every side-by-side comparison, prints one table, and writes the
ratio chart (docs/performance.png) and a Markdown table (bench/out/results.md).

Usage: python bench/run_all.py [--quick] [--only NAME ...]
"""
from __future__ import annotations

import argparse
import importlib
import os
import pathlib
import platform
import sys
import traceback

HERE = pathlib.Path(__file__).parent
sys.path.insert(0, str(HERE))

MODULES = ["bench_measures", "bench_superpose", "bench_contacts", "bench_pdb", "bench_msa", "bench_msa_record", "bench_msa_wide"]


def machine() -> str:
    cpu = platform.processor() or platform.machine()
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{cpu}, {os.cpu_count()} cores, Python {platform.python_version()}, {platform.system()}"


def write_chart(rows, path: pathlib.Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = [f"{r.function} {r.case}\nvs {r.peer_name}" for r in rows]
    ratios = [r.ratio for r in rows]
    fig, ax = plt.subplots(figsize=(9, 0.38 * len(rows) + 1.2))
    ax.barh(range(len(rows)), ratios, color=["#2a7" if x >= 1 else "#c44" for x in ratios])
    ax.set_yticks(range(len(rows)), labels, fontsize=7)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.axvline(1.0, color="k", lw=0.8)
    ax.set_xlabel("speed-up of corvane over the peer (peer time / corvane time, log scale)")
    ax.set_title(machine(), fontsize=8)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)


def write_markdown(rows, path: pathlib.Path) -> None:
    from harness import fmt_time
    lines = ["| function | case | corvane | peer | peer time | speed-up | notes |",
             "|---|---|---|---|---|---|---|"]
    for r in rows:
        notes = ", ".join(f"{k}={v}" for k, v in r.extra.items())
        lines.append(f"| `{r.function}` | {r.case} | {fmt_time(r.ours)} | {r.peer_name} | "
                     f"{fmt_time(r.peer)} | {r.ratio:.1f}x | {notes} |")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("\n".join(lines) + "\n\nMeasured on: " + machine() + "\n")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="small inputs, short timings")
    ap.add_argument("--only", nargs="*", default=None)
    ap.add_argument("--chart", default=str(HERE.parent / "docs" / "performance.png"))
    args = ap.parse_args()
    if args.quick:
        os.environ["CORVANE_BENCH_QUICK"] = "1"
    from harness import print_table

    rows, failed = [], []
    for name in MODULES:
        if args.only and name not in args.only:
            continue
        try:
            mod = importlib.import_module(name)
        except ImportError as e:
            print(f"-- skipping {name}: {e}", file=sys.stderr)
            continue
        print(f"-- running {name}", file=sys.stderr, flush=True)
        try:
            rows.extend(mod.run())
        except (Exception, SystemExit):
            traceback.print_exc()
            failed.append(name)
    print_table(rows)
    print(f"\nmachine: {machine()}")
    if rows:
        write_markdown(rows, HERE / "out" / "results.md")
        write_chart(rows, pathlib.Path(args.chart))
    if failed:
        print("failed:", ", ".join(failed), file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    raise SystemExit(main())
