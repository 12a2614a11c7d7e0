"""calculate_rg and calculate_rmsd_raw against NumPy float32 one-liners,
MDAnalysis where it has the same measure, and a plain C++ loop."""
from __future__ import annotations

import os
import pathlib
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import corvane  # noqa: E402
from harness import QUICK, Row, check, compare, median_time, print_table  # noqa: E402

HERE = pathlib.Path(__file__).parent
OUT = HERE / "out"


def np_rg(x):
    return np.sqrt(((x - x.mean(0)) ** 2).sum(1).mean())


def np_rmsd(a, b):
    return np.sqrt(((a - b) ** 2).sum(1).mean())


def native_rg_seconds(n: int) -> float | None:
    """Median seconds of the plain C++ loop, built with the module's float flags."""
    OUT.mkdir(exist_ok=True)
    exe = OUT / "native_rg"
    src = HERE / "native_rg.cpp"
    if not exe.exists() or exe.stat().st_mtime < src.stat().st_mtime:
        cxx = os.environ.get("CXX", "g++")
        r = subprocess.run([cxx, "-std=c++20", "-O3", "-ffp-contract=off", str(src), "-o", str(exe)],
                           capture_output=True, text=True)
        if r.returncode != 0:
            print("could not build the C++ baseline:", r.stderr, file=sys.stderr)
            return None
    out = subprocess.run([str(exe), str(n)], capture_output=True, text=True, check=True).stdout
    return float(out.split()[0])


def run() -> list[Row]:
    rng = np.random.default_rng(0)
    rows: list[Row] = []
    small = (rng.standard_normal((100, 3)) * 10).astype(np.float32)
    small2 = (rng.standard_normal((100, 3)) * 10).astype(np.float32)

    # Verify first: float32 NumPy sums pairwise, so agreement is to rounding only.
    check(abs(corvane.calculate_rg(small) - float(np_rg(small))) < 1e-4 * float(np_rg(small)), "rg")
    check(abs(corvane.calculate_rmsd_raw(small, small2) - float(np_rmsd(small, small2))) < 1e-4 * 20,
          "rmsd_raw")

    rows.append(compare("calculate_rg", "(100, 3)", lambda: corvane.calculate_rg(small),
                        "NumPy float32", lambda: np_rg(small)))
    rows.append(compare("calculate_rmsd_raw", "(100, 3)", lambda: corvane.calculate_rmsd_raw(small, small2),
                        "NumPy float32", lambda: np_rmsd(small, small2)))
    try:
        from MDAnalysis.analysis.rms import rmsd as mda_rmsd
        check(abs(mda_rmsd(small, small2) - corvane.calculate_rmsd_raw(small, small2)) < 1e-3, "MDA rmsd")
        rows.append(compare("calculate_rmsd_raw", "(100, 3)",
                            lambda: corvane.calculate_rmsd_raw(small, small2),
                            "MDAnalysis rms.rmsd", lambda: mda_rmsd(small, small2)))
    except ImportError:
        pass
    try:
        from MDAnalysis.lib.distances import calc_bonds  # noqa: F401
        import MDAnalysis as mda  # noqa: F401
    except ImportError:
        pass

    n = 100_000 if QUICK else 1_000_000
    big = (rng.standard_normal((n, 3)) * 10).astype(np.float32)
    ref = float(np_rg(big))
    check(abs(corvane.calculate_rg(big) - ref) < 1e-3 * ref, "rg large")
    rows.append(compare(f"calculate_rg", f"({n}, 3)", lambda: corvane.calculate_rg(big),
                        "NumPy float32", lambda: np_rg(big)))
    native = native_rg_seconds(n)
    if native is not None:
        ours = median_time(lambda: corvane.calculate_rg(big))
        rows.append(Row("calculate_rg", f"({n}, 3)", ours, "plain C++ loop", native,
                        {"ns/point": f"{ours / n * 1e9:.2f}", "C++ ns/point": f"{native / n * 1e9:.2f}"}))
    return rows


if __name__ == "__main__":
    print_table(run())
