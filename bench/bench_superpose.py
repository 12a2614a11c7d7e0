"""Superposition RMSD and per-atom RMSF against the peers a user would pick.

calculate_rmsd_kabsch
- per call on (100, 3) and (1000, 3) float32 sets: MDAnalysis.analysis.rms.rmsd
  (QCP, center=True, superposition=True), a NumPy SVD Kabsch, and at (1000, 3)
  mdtraj.rmsd on one frame, with its default OpenMP and serially (nm in, nm
  out; the Trajectory objects are built before timing);
- on 10^6 points: a plain C++ loop making the same three passes over the same
  packed arrays (bench/superpose_loop.cpp, compiled here with the module's
  flags; its result must match corvane's bit for bit), and the NumPy SVD Kabsch
  in float32.

calculate_rmsf
- on (1000 frames, 1000 atoms) and (100, 100000): the vectorised NumPy float32
  expression sqrt(((x - x.mean(0)) ** 2).sum(2).mean(0));
- peak memory, in a child process: the growth of the resident-set high-water
  mark (VmHWM, reset just before the call) over the resident set before the
  call, for a C-ordered trajectory and for a strided one (which is copied),
  against one copy of the trajectory + 4 float32 per atom + the result list.

    python bench/bench_superpose.py
    CORVANE_BENCH_QUICK=1 python bench/bench_superpose.py
"""
from __future__ import annotations

import os

# mdtraj runs its RMSD in an OpenMP team whose idle threads spin by default; on
# a shared machine that spinning, not the RMSD, dominates its time. Passive
# waiting gives the peer its fair figure. Must be set before OpenMP loads.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
import re
import shutil
import statistics
import struct
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

try:
    from . import harness
except ImportError:  # run as a script from bench/
    import harness

import corvane

Row = harness.Row
QUICK = harness.QUICK
F = np.float32

HERE = Path(__file__).resolve().parent
OUT = HERE / "out"
LOOP_SRC = HERE / "superpose_loop.cpp"
LOOP_BIN = OUT / "superpose_loop"
# The module's own compile flags (CMakeLists.txt, Release).
CXXFLAGS = ["-std=c++20", "-O3", "-DNDEBUG", "-ffp-contract=off", "-fno-fast-math",
            "-I/usr/include/eigen3"]

BIG_N = 100_000 if QUICK else 1_000_000
RMSF_SHAPES = [(100, 1000), (20, 20000)] if QUICK else [(1000, 1000), (100, 100_000)]
MEMORY_SHAPE = (100, 20_000) if QUICK else (200, 100_000)


def numpy_kabsch(P, Q):
    """Kabsch RMSD as usually written with NumPy; computes in the inputs' dtype."""
    p = P - P.mean(axis=0)
    q = Q - Q.mean(axis=0)
    U, _, Vt = np.linalg.svd(p.T @ q)
    d = np.sign(np.linalg.det(Vt.T @ U.T))
    R = Vt.T @ np.diag(np.array([1, 1, d], dtype=P.dtype)) @ U.T
    diff = p @ R.T - q
    return float(np.sqrt((diff * diff).sum() / len(P)))


def numpy_rmsf(x):
    return np.sqrt(((x - x.mean(axis=0)) ** 2).sum(axis=2).mean(axis=0))


def random_rotation(rng):
    q = rng.normal(size=4)
    w, x, y, z = q / np.linalg.norm(q)
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
        [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
        [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)],
    ])


def pair(n, seed):
    """A protein-sized cloud and a rotated, shifted, perturbed copy of it."""
    rng = np.random.default_rng(seed)
    P = (rng.normal(size=(n, 3)) * 15 + 40).astype(F)
    Q = P.astype(np.float64) @ random_rotation(rng).T + rng.normal(size=3) * 5
    Q = (Q + rng.normal(size=(n, 3)) * 0.8).astype(F)
    return P, Q


def close(a, b, rel=1e-4, abs_=1e-4):
    return abs(a - b) <= max(abs_, rel * abs(b))


# ------------------------------------------------------------ per-call Kabsch

def kabsch_per_call() -> list[Row]:
    from MDAnalysis.analysis import rms
    import mdtraj as md

    rows = []
    for n in (100, 1000):
        P, Q = pair(n, n)
        ours = corvane.calculate_rmsd_kabsch(P, Q)
        mda = rms.rmsd(P, Q, center=True, superposition=True)
        nk = numpy_kabsch(P, Q)
        harness.check(close(ours, mda), f"kabsch ({n}, 3): corvane {ours} vs MDAnalysis {mda}")
        harness.check(close(ours, nk), f"kabsch ({n}, 3): corvane {ours} vs NumPy {nk}")
        case = f"({n}, 3)"
        ours_fn = lambda: corvane.calculate_rmsd_kabsch(P, Q)
        r = harness.compare("calculate_rmsd_kabsch", case, ours_fn, "MDAnalysis rms.rmsd (QCP)",
                            lambda: rms.rmsd(P, Q, center=True, superposition=True), target=">=10x")
        rows.append(r)
        rows.append(harness.compare("calculate_rmsd_kabsch", case, ours_fn, "NumPy SVD Kabsch (f32)",
                                    lambda: numpy_kabsch(P, Q), target=">=5x"))
        if n == 1000:
            top = md.Topology()
            res = top.add_residue("UNK", top.add_chain())
            for i in range(n):
                top.add_atom(f"C{i}", md.element.carbon, res)
            moved = md.Trajectory(P[None] / F(10), top)  # mdtraj works in nm
            ref = md.Trajectory(Q[None] / F(10), top)
            got = float(md.rmsd(moved, ref, 0)[0]) * 10
            harness.check(close(ours, got, rel=1e-3), f"kabsch ({n}, 3): corvane {ours} vs mdtraj {got}")
            rows.append(harness.compare("calculate_rmsd_kabsch", case, ours_fn, "mdtraj.rmsd (1 frame)",
                                        lambda: md.rmsd(moved, ref, 0), target=">1x"))
            # One frame gives its OpenMP team nothing to share; the serial call
            # is the other figure a user would see.
            rows.append(harness.compare("calculate_rmsd_kabsch", case, ours_fn,
                                        "mdtraj.rmsd (1 frame, parallel=False)",
                                        lambda: md.rmsd(moved, ref, 0, parallel=False), target=">1x"))
    return rows


# ------------------------------------------------------------- 10^6 points

def build_loop() -> bool:
    cxx = shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        print("no C++ compiler: skipping the plain-loop comparison", file=sys.stderr)
        return False
    OUT.mkdir(exist_ok=True)
    if not LOOP_BIN.exists() or LOOP_BIN.stat().st_mtime < LOOP_SRC.stat().st_mtime:
        subprocess.run([cxx, *CXXFLAGS, str(LOOP_SRC), "-o", str(LOOP_BIN)], check=True)
    return True


def per_call_median(fn, calls: int) -> float:
    """Median of single-call times (the same statistic the C++ loop reports)."""
    times = []
    for _ in range(calls):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def kabsch_big() -> list[Row]:
    P, Q = pair(BIG_N, 7)
    ours_fn = lambda: corvane.calculate_rmsd_kabsch(P, Q)
    ours = ours_fn()
    rows = []
    case = f"({BIG_N:,}, 3)"
    if build_loop():
        path = OUT / "superpose_points.bin"
        with open(path, "wb") as fh:
            fh.write(struct.pack("<Q", BIG_N))
            fh.write(np.ascontiguousarray(P).tobytes())
            fh.write(np.ascontiguousarray(Q).tobytes())
        # Alternate the two in rounds so that load from other processes hits
        # both alike; each round takes the median of single calls.
        calls, rounds = (5, 3) if QUICK else (15, 5)
        loop_times, our_times = [], []
        for _ in range(rounds):
            out = subprocess.run([str(LOOP_BIN), str(path), str(calls)], check=True,
                                 capture_output=True, text=True).stdout.split()
            loop_times.append(float(out[0]))
            harness.check(int(out[1], 16) == int(np.array(ours, F).view(np.uint32)),
                          f"10^6 kabsch: corvane {ours!r} differs from the plain loop's bits {out[1]}")
            our_times.append(per_call_median(ours_fn, calls))
        path.unlink()
        t_ours, t_loop = statistics.median(our_times), statistics.median(loop_times)
        rows.append(Row("calculate_rmsd_kabsch", case, t_ours, "plain C++ 3-pass loop", t_loop,
                        {"target": ">=0.67x", "ns/point": f"{t_ours / BIG_N * 1e9:.1f}",
                         "loop ns/point": f"{t_loop / BIG_N * 1e9:.1f}", "bits": "identical"}))
    else:
        t_ours = harness.median_time(ours_fn, min_time=0.5)
    nk = numpy_kabsch(P, Q)
    harness.check(close(ours, nk, rel=1e-3), f"10^6 kabsch: corvane {ours} vs NumPy f32 {nk}")
    rows.append(Row("calculate_rmsd_kabsch", case, t_ours, "NumPy SVD Kabsch (f32)",
                    harness.median_time(lambda: numpy_kabsch(P, Q), min_time=0.5), {"target": ">=8x"}))
    return rows


# -------------------------------------------------------------------- RMSF

def trajectory(shape, seed=3):
    rng = np.random.default_rng(seed)
    T, A = shape
    base = rng.normal(size=(1, A, 3)) * 15
    return (base + rng.normal(size=(T, A, 3)) * 0.7).astype(F)


def rmsf_speed() -> list[Row]:
    rows = []
    for shape in RMSF_SHAPES:
        x = trajectory(shape)
        ours = np.array(corvane.calculate_rmsf(x))
        peer = numpy_rmsf(x)
        harness.check(ours.shape == peer.shape and np.allclose(ours, peer, rtol=1e-5, atol=1e-6),
                      f"rmsf {shape}: max difference {np.max(np.abs(ours - peer))}")
        rows.append(harness.compare("calculate_rmsf", f"{shape}", lambda: corvane.calculate_rmsf(x),
                                    "NumPy f32 expression", lambda: numpy_rmsf(x), target=">=3x",
                                    identical=bool(np.array_equal(ours, peer))))
    return rows


MEMORY_CHILD = r"""
import re, sys
import numpy as np
import corvane
T, A, layout, which = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
rng = np.random.default_rng(0)
if layout == "C":
    x = rng.normal(size=(T, A, 3)).astype(np.float32)
else:  # atom-major storage seen as (T, A, 3): frames are not packed, so they are copied
    x = np.ascontiguousarray(rng.normal(size=(T, A, 3)).astype(np.float32).transpose(1, 0, 2)).transpose(1, 0, 2)
fn = corvane.calculate_rmsf if which == "corvane" else (
    lambda t: np.sqrt(((t - t.mean(axis=0)) ** 2).sum(axis=2).mean(axis=0)))
fn(x[:2, :16])
def status():
    with open("/proc/self/status") as fh:
        return {k: int(v) * 1024 for k, v in re.findall(r"(VmHWM|VmRSS):\s+(\d+) kB", fh.read())}
with open("/proc/self/clear_refs", "w") as fh:
    fh.write("5")
before = status()["VmRSS"]
result = fn(x)
print(status()["VmHWM"] - before)
"""


def peak_growth(shape, layout, which) -> int:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(Path(corvane.__file__).parent),
                                                      env.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(shape[0]), str(shape[1]), layout, which],
                         check=True, capture_output=True, text=True, env=env)
    return int(out.stdout.strip())


def rmsf_memory() -> list[str]:
    T, A = MEMORY_SHAPE
    copy = T * A * 12
    # One copy, four float32 per atom, and the result: a list of A Python floats
    # (8-byte slot + 24-byte float object each); 1 MB slack for page granularity.
    budget = copy + 16 * A + 32 * A + (1 << 20)
    lines = []
    for layout in ("C", "strided"):
        ours = peak_growth(MEMORY_SHAPE, layout, "corvane")
        peer = peak_growth(MEMORY_SHAPE, layout, "numpy")
        harness.check(ours <= budget, f"rmsf memory ({layout}): {ours} bytes over the budget {budget}")
        lines.append(f"calculate_rmsf peak memory, ({T}, {A}) {layout}: {ours / 1e6:.1f} MB "
                     f"(budget {budget / 1e6:.1f} MB = copy {copy / 1e6:.1f} MB + 4 floats/atom + "
                     f"result list + 1 MB); NumPy expression {peer / 1e6:.1f} MB")
    return lines


_memory_lines: list[str] = []


def run() -> list[Row]:
    rows = kabsch_per_call() + kabsch_big() + rmsf_speed()
    if Path("/proc/self/clear_refs").exists():
        _memory_lines[:] = rmsf_memory()
    return rows


if __name__ == "__main__":
    table = run()
    harness.print_table(table)
    for line in _memory_lines:
        print(line)
