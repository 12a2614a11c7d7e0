"""Trajectory fitting (superpose_trajectory) against the peers an MD user runs.

Inputs: (1000 frames, 1000 atoms), (1000, 20000) and (10000, 100), float32,
each frame a randomly rotated, shifted and perturbed copy of the reference.

- RMSD series: mdtraj.rmsd (float32 QCP, its default threads), MDAnalysis
  rms.RMSD on an in-memory Universe, and a NumPy loop of float32 SVD fits.
  mdtraj gets the coordinates in nm (divided by 10, as its readers do with
  Angstrom files): its float32 QCP does not converge on Angstrom-sized
  coordinates of 20,000 atoms ("UNCONVERGED ROTATION MATRIX", identity).
- Fitted frames: mdtraj Trajectory.superpose (in place, on a Trajectory built
  before timing; repeating it on fitted frames is the same work) and
  MDAnalysis align.AlignTraj(in_memory=True).

Each peer's result is checked against corvane's before anything is timed.

    python bench/bench_trajectory.py
    CORVANE_BENCH_QUICK=1 python bench/bench_trajectory.py
"""
from __future__ import annotations

import os

# mdtraj's OpenMP team spins while idle by default; on a shared machine the
# spinning, not the fit, would dominate its time.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
import warnings

import numpy as np

try:
    from . import harness
except ImportError:  # run as a script from bench/
    import harness

import corvane

Row = harness.Row
QUICK = harness.QUICK
F = np.float32

SHAPES = [(100, 1000), (100, 20000), (1000, 100)] if QUICK else [(1000, 1000), (1000, 20000), (10000, 100)]


def make(shape, seed=5):
    frames, atoms = shape
    rng = np.random.default_rng(seed)
    ref = (rng.normal(size=(atoms, 3)) * 15).astype(F)
    q, _ = np.linalg.qr(rng.normal(size=(frames, 3, 3)))
    q[np.linalg.det(q) < 0, :, 0] *= -1
    traj = np.einsum("aj,fij->fai", ref, q) + rng.normal(scale=10, size=(frames, 1, 3))
    traj += rng.normal(scale=0.8, size=traj.shape)
    return np.ascontiguousarray(traj, dtype=F), ref


def numpy_fits(traj, ref):
    """The loop a NumPy user writes: one float32 SVD fit per frame."""
    qc = ref.mean(0)
    b = ref - qc
    out = np.empty(len(traj), F)
    for k, x in enumerate(traj):
        a = x - x.mean(0)
        u, _, vt = np.linalg.svd(a.T @ b)
        if np.linalg.det(vt.T @ u.T) < 0:
            vt[2] = -vt[2]
        d = a @ (vt.T @ u.T).T - b
        out[k] = np.sqrt((d * d).sum() / len(x))
    return out


def fit64_check(traj, ref, fitted, case, frames=20):
    """corvane's fitted frames against float64 SVD fits of the same frames."""
    for k in np.linspace(0, len(traj) - 1, min(frames, len(traj))).astype(int):
        P, Q = traj[k].astype(np.float64), ref.astype(np.float64)
        pc, qc = P.mean(0), Q.mean(0)
        u, _, vt = np.linalg.svd((P - pc).T @ (Q - qc))
        d = np.sign(np.linalg.det(vt.T @ u.T))
        moved = (P - pc) @ (vt.T @ np.diag([1.0, 1.0, d]) @ u.T).T + qc
        err = np.abs(fitted[k] - moved).max()
        harness.check(err < 1e-3, f"{case}: frame {k} fitted {err} away from the float64 fit")


def same_fit(peer_frames, ref, ours):
    """A peer's fitted frames sit as close to the reference as corvane's fit says.

    (Coordinates are not compared directly: a float32 QCP rotation, as mdtraj's,
    can be 1e-2 off the float64 fit on a large frame while its RMSD agrees.)
    """
    got = np.sqrt(((peer_frames - ref) ** 2).sum(-1).mean(-1))
    return np.allclose(got, ours, rtol=2e-3, atol=2e-4), np.abs(got - ours).max()


def mdtraj_objects(traj, ref):
    import mdtraj
    top = mdtraj.Topology()
    chain = top.add_chain()
    for i in range(traj.shape[1]):
        top.add_atom("C", mdtraj.element.carbon, top.add_residue("ALA", chain))
    return mdtraj.Trajectory(traj, top), mdtraj.Trajectory(ref[None], top)


def mda_universe(traj):
    import MDAnalysis as mda
    from MDAnalysis.coordinates.memory import MemoryReader
    u = mda.Universe.empty(traj.shape[1], trajectory=True)
    u.add_TopologyAttr("masses", np.ones(traj.shape[1]))
    u.load_new(traj.copy(), format=MemoryReader)
    return u


def rows_for(shape) -> list[Row]:
    traj, ref = make(shape)
    case = f"{shape[0]:,} x {shape[1]:,} atoms"
    ours = corvane.superpose_trajectory(traj, ref)
    ours_fitted = corvane.superpose_trajectory(traj, ref, fitted=True)[1]
    series = lambda: corvane.superpose_trajectory(traj, ref)
    fitting = lambda: corvane.superpose_trajectory(traj, ref, fitted=True)
    fit64_check(traj, ref, ours_fitted, case)
    rows = []
    big = shape[0] * shape[1] >= 10**7
    try:
        import mdtraj
        t, r = mdtraj_objects(traj / F(10), ref / F(10))
        got = mdtraj.rmsd(t, r) * 10
        harness.check(np.allclose(got, ours, rtol=2e-3, atol=2e-4),
                      f"{case}: mdtraj rmsd differs by {np.abs(got - ours).max()}")
        rows.append(harness.compare("superpose_trajectory", case + ", RMSD", series,
                                    "mdtraj.rmsd", lambda: mdtraj.rmsd(t, r), target=">=2x"))
        # Fresh objects: mdtraj.rmsd above centred its inputs in place.
        moved, r = mdtraj_objects(traj / F(10), ref / F(10))
        moved.superpose(r)
        ok, diff = same_fit(moved.xyz * 10, ref, ours)
        harness.check(ok, f"{case}: mdtraj superpose gives RMSDs {diff} away")
        rows.append(harness.compare("superpose_trajectory", case + ", fitted", fitting,
                                    "mdtraj superpose", lambda: moved.superpose(r), target=">=2x"))
    except ImportError as e:
        print(f"-- mdtraj not available: {e}")
    try:
        from MDAnalysis.analysis import align, rms
        u = mda_universe(traj)
        ref_u = mda_universe(ref[None])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            run = rms.RMSD(u.atoms, ref_u.atoms).run()
        got = run.results.rmsd[:, 2]
        harness.check(np.allclose(got, ours, rtol=2e-3, atol=2e-4),
                      f"{case}: MDAnalysis RMSD differs by {np.abs(got - ours).max()}")

        def mda_rmsd():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                rms.RMSD(u.atoms, ref_u.atoms).run()

        def mda_align():
            w = mda_universe(traj)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                align.AlignTraj(w, ref_u, in_memory=True).run()
            return w

        w = mda_align()
        fitted = w.trajectory.coordinate_array
        ok, diff = same_fit(fitted, ref, ours)
        harness.check(ok, f"{case}: MDAnalysis AlignTraj gives RMSDs {diff} away")
        repeat = 3 if big else 5
        rows.append(Row("superpose_trajectory", case + ", RMSD", harness.median_time(series),
                        "MDAnalysis rms.RMSD", harness.median_time(mda_rmsd, repeat=repeat, min_time=0.01),
                        {"target": ">=20x"}))
        rows.append(Row("superpose_trajectory", case + ", fitted", harness.median_time(fitting),
                        "MDAnalysis AlignTraj (in memory, incl. Universe copy)",
                        harness.median_time(mda_align, repeat=repeat, min_time=0.01),
                        {"target": ">=20x"}))
    except ImportError as e:
        print(f"-- MDAnalysis not available: {e}")
    got = numpy_fits(traj, ref)
    harness.check(np.allclose(got, ours, rtol=2e-3, atol=2e-4),
                  f"{case}: NumPy fits differ by {np.abs(got - ours).max()}")
    rows.append(Row("superpose_trajectory", case + ", RMSD", harness.median_time(series),
                    "NumPy loop of SVD fits (f32)",
                    harness.median_time(lambda: numpy_fits(traj, ref), repeat=3, min_time=0.01), {}))
    return rows


def run() -> list[Row]:
    rows = []
    for shape in SHAPES:
        rows += rows_for(shape)
    return rows


if __name__ == "__main__":
    harness.print_table(run())
