"""Runs every side-by-side comparison, prints one table, and writes the
ratio chart (docs/performance.png) and a Markdown table (bench/out/results.md).

Usage: python bench/run_all.py [--quick] [--only NAME ...] [--chart PATH] [--table PATH]

--quick runs small inputs with short timings, a smoke test rather than a
measurement: its chart and table go to bench/out/quick/ unless --chart or
--table name a place, so the tracked chart only changes on a full run.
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

MODULES = ["bench_measures", "bench_superpose", "bench_contacts", "bench_pdb", "bench_msa", "bench_msa_record"]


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


def fastest_peers(rows):
    """One row per (function, input): the one against the fastest peer, in first-seen order."""
    best = {}
    for r in rows:
        key = (r.function, r.case)
        if key not in best or r.peer < best[key].peer:
            best[key] = r
    return list(best.values())


def write_chart(rows, path: pathlib.Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = fastest_peers(rows)
    labels = [f"{r.function}  {r.case}\nvs {r.peer_name}" for r in rows]
    ratios = [r.ratio for r in rows]
    # Sized for the README's width (about 800 px at 100 dpi) and readable there.
    fig, ax = plt.subplots(figsize=(8, 0.42 * len(rows) + 1.3))
    y = range(len(rows))
    ax.barh(y, ratios, color=["#2a7" if x >= 1 else "#c44" for x in ratios])
    ax.set_yticks(y, labels, fontsize=7.5)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.axvline(1.0, color="k", lw=0.8)
    for i, x in enumerate(ratios):
        ax.annotate(f"{x:.3g}x", (x, i), xytext=(3, 0), textcoords="offset points",
                    va="center", fontsize=7)
    ax.set_xlabel("speed-up over the fastest peer (peer time / corvane time, log scale)", fontsize=8)
    ax.set_title(machine(), fontsize=7.5)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)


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


def output_paths(quick: bool, chart: str | None, table: str | None):
    """Where the chart and the table go: a quick run never overwrites the tracked chart."""
    out = HERE / "out" / "quick" if quick else HERE / "out"
    default_chart = out / "performance.png" if quick else HERE.parent / "docs" / "performance.png"
    return (pathlib.Path(chart) if chart else default_chart,
            pathlib.Path(table) if table else out / "results.md")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true",
                    help="small inputs, short timings; writes under bench/out/quick/ by default")
    ap.add_argument("--only", nargs="*", default=None, metavar="NAME",
                    help=f"run only these modules, of: {' '.join(MODULES)}")
    ap.add_argument("--chart", default=None, metavar="PATH",
                    help="where the chart goes (default: docs/performance.png, "
                         "bench/out/quick/performance.png with --quick)")
    ap.add_argument("--table", default=None, metavar="PATH",
                    help="where the Markdown table goes (default: bench/out/results.md, "
                         "bench/out/quick/results.md with --quick)")
    args = ap.parse_args()
    chart, table = output_paths(args.quick, args.chart, args.table)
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
        write_markdown(rows, table)
        write_chart(rows, chart)
    if failed:
        print("failed:", ", ".join(failed), file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    raise SystemExit(main())
