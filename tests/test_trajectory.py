"""superpose_trajectory: per-frame fits onto a reference, RMSD series and fitted frames."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import corvane

fit_traj = corvane.superpose_trajectory
kabsch = corvane.calculate_rmsd_kabsch


def random_rotation(rng, proper=True):
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    if (np.linalg.det(q) < 0) == proper:
        q[:, 0] = -q[:, 0]
    return q


def moved_copies(rng, ref, frames, noise=0.3):
    """Frames that are the reference rotated, shifted and perturbed."""
    out = np.empty((frames,) + ref.shape, dtype=np.float32)
    for k in range(frames):
        rot = random_rotation(rng)
        out[k] = (ref @ rot.T + rng.normal(scale=20, size=3) + rng.normal(scale=noise, size=ref.shape))
    return out


def fit64(P, Q):
    """Proper-rotation fit of P onto Q in float64: (R, p_centre, q_centre)."""
    P = P.astype(np.float64)
    Q = Q.astype(np.float64)
    pc, qc = P.mean(0), Q.mean(0)
    u, _, vt = np.linalg.svd((P - pc).T @ (Q - qc))
    d = np.sign(np.linalg.det(vt.T @ u.T))
    R = vt.T @ np.diag([1.0, 1.0, d]) @ u.T
    return R, pc, qc


@pytest.fixture
def trajectory():
    rng = np.random.default_rng(7)
    ref = (rng.normal(size=(60, 3)) * 8).astype(np.float32)
    return moved_copies(rng, ref, 14), ref  # groups of four frames and a remainder


@pytest.mark.parametrize("layout", ["packed", "fortran", "wide", "reversed", "stepped"])
@pytest.mark.parametrize("idx", [None, [3, 0, 17, 17, 59, 8], list(range(0, 60, 3))])
def test_rmsd_equals_kabsch_bit_for_bit(trajectory, layout, idx):
    traj, ref = trajectory
    if layout == "fortran":
        traj, ref = np.asfortranarray(traj), np.asfortranarray(ref)
    elif layout == "wide":
        traj = np.concatenate([traj, np.ones(traj.shape[:2] + (2,), np.float32)], axis=2)
        ref = np.concatenate([ref, np.ones((len(ref), 1), np.float32)], axis=1)
    elif layout == "reversed":
        traj = traj[::-1].copy()[::-1]
        ref = ref[::-1].copy()[::-1]
    elif layout == "stepped":
        big = np.zeros((traj.shape[0] * 2, traj.shape[1], 5), np.float32)
        big[::2, :, 1:4] = traj
        traj = big[::2, :, 1:4]
    ia = None if idx is None else np.array(idx, dtype=np.int64)
    got = fit_traj(traj, ref, fit_indices=ia, rmsd_indices=ia)
    assert got.dtype == np.float32 and got.shape == (traj.shape[0],)
    for k in range(traj.shape[0]):
        want = kabsch(traj[k], ref) if ia is None else kabsch(traj[k][ia], ref[ia])
        assert got[k] == np.float32(want), k


def test_matches_float64_fit_with_separate_measure_set():
    rng = np.random.default_rng(11)
    ref = (rng.normal(size=(200, 3)) * 10).astype(np.float32)
    traj = moved_copies(rng, ref, 20, noise=0.5)
    fit_idx = rng.choice(200, size=80, replace=False)
    rmsd_idx = rng.choice(200, size=50, replace=False)
    rmsd, fitted = fit_traj(traj, ref, fit_indices=fit_idx, rmsd_indices=rmsd_idx, fitted=True)
    assert fitted.dtype == np.float32 and fitted.shape == traj.shape
    assert fitted.flags.c_contiguous and fitted.flags.writeable
    for k in range(len(traj)):
        R, pc, qc = fit64(traj[k][fit_idx], ref[fit_idx])
        moved = (traj[k].astype(np.float64) - pc) @ R.T + qc
        np.testing.assert_allclose(fitted[k], moved, atol=2e-4, rtol=1e-5)
        d = moved[rmsd_idx] - ref[rmsd_idx]
        assert rmsd[k] == pytest.approx(np.sqrt((d * d).sum(1).mean()), rel=1e-4, abs=1e-4)


def test_fitted_frames_feed_rmsf():
    rng = np.random.default_rng(3)
    ref = (rng.normal(size=(40, 3)) * 6).astype(np.float32)
    traj = moved_copies(rng, ref, 30, noise=0.2)
    _, fitted = fit_traj(traj, ref, fitted=True)
    # After the fit, only the noise is left: the fluctuation is near its scale,
    # while the raw frames wander by the random shifts and rotations.
    assert max(corvane.calculate_rmsf(fitted)) < 1.0
    assert min(corvane.calculate_rmsf(traj)) > 5.0


def test_identical_mirror_and_degenerate_frames():
    rng = np.random.default_rng(5)
    ref = (rng.normal(size=(30, 3)) * 5).astype(np.float32)
    mirror = ref * np.array([-1, 1, 1], np.float32)
    same_point = np.tile(ref[:1], (30, 1))
    line = np.outer(np.arange(30), [1, 2, 3]).astype(np.float32)
    traj = np.stack([ref, mirror, same_point, line])
    rmsd, fitted = fit_traj(traj, ref, fitted=True)
    assert rmsd[0] < 1e-5
    np.testing.assert_allclose(fitted[0], ref, atol=1e-4)
    # A reflection cannot be undone by a proper rotation.
    assert rmsd[1] == np.float32(kabsch(mirror, ref)) and rmsd[1] > 1.0
    for k in (2, 3):
        assert np.isfinite(rmsd[k]) and rmsd[k] == np.float32(kabsch(traj[k], ref))
        assert np.isfinite(fitted[k]).all()
    # A single point fitted onto the reference lands on the reference centroid.
    np.testing.assert_allclose(fitted[2], np.tile(ref.mean(0), (30, 1)), atol=1e-4)


def test_non_finite_coordinates():
    rng = np.random.default_rng(9)
    ref = (rng.normal(size=(20, 3)) * 5).astype(np.float32)
    traj = moved_copies(rng, ref, 3)
    traj[0, 4, 1] = np.nan   # a fit atom: no fit for frame 0
    traj[1, 15, 2] = np.inf  # measured but not fitted
    fit_idx = np.arange(10)
    rmsd, fitted = fit_traj(traj, ref, fit_indices=fit_idx, fitted=True)
    assert np.isnan(rmsd[0]) and np.isnan(fitted[0]).all()
    assert not np.isfinite(rmsd[1])
    bad = ~np.isfinite(fitted[1])
    assert bad[15].any() and not np.delete(bad, 15, axis=0).any()
    assert np.isfinite(rmsd[2]) and np.isfinite(fitted[2]).all()
    only_fit = fit_traj(traj, ref, fit_indices=fit_idx, rmsd_indices=fit_idx)
    assert np.isfinite(only_fit[1]) and np.isnan(only_fit[0])


def test_empty_inputs():
    ref = np.zeros((4, 3), np.float32)
    assert fit_traj(np.zeros((0, 4, 3), np.float32), ref).shape == (0,)
    rmsd, fitted = fit_traj(np.zeros((2, 0, 3), np.float32), np.zeros((0, 3), np.float32), fitted=True)
    assert rmsd.tolist() == [0.0, 0.0] and fitted.shape == (2, 0, 3)


def test_index_dtypes_and_duplicates(trajectory):
    traj, ref = trajectory
    want = fit_traj(traj, ref, fit_indices=np.array([2, 2, 9, 40], np.int64))
    for dt in (np.int8, np.uint8, np.int16, np.uint32, np.uint64, ">i4"):
        got = fit_traj(traj, ref, fit_indices=np.array([2, 2, 9, 40], dtype=dt))
        assert np.array_equal(got, want), dt
    strided = np.array([2, -1, 2, -1, 9, -1, 40, -1])[::2]
    assert np.array_equal(fit_traj(traj, ref, fit_indices=strided), want)


F3 = np.zeros((2, 5, 3), np.float32)
R2 = np.zeros((5, 3), np.float32)


@pytest.mark.parametrize("args, kwargs, exc, words", [
    ((F3.astype(np.float64), R2), {}, TypeError, "'trajectory'"),
    ((F3[0], R2), {}, TypeError, "'trajectory'"),
    ((F3, F3), {}, TypeError, "'reference'"),
    ((F3, [[0, 0, 0]] * 5), {}, TypeError, "'reference'"),
    ((F3, np.zeros((4, 3), np.float32)), {}, ValueError, "(2, 5, 3)"),
    ((F3, np.zeros((4, 3), np.float32)), {}, ValueError, "(4, 3)"),
    ((F3[:, :, :2], R2[:, :2]), {}, ValueError, "(2, 5, 2)"),
    ((F3, R2[:, :2]), {}, ValueError, "(5, 2)"),
    ((F3, R2), {"fit_indices": [0, 1]}, TypeError, "'fit_indices'"),
    ((F3, R2), {"rmsd_indices": np.array([0.0, 1.0])}, TypeError, "'rmsd_indices'"),
    ((F3, R2), {"fit_indices": np.array([True, False])}, TypeError, "'fit_indices'"),
    ((F3, R2), {"fit_indices": np.zeros((2, 2), int)}, TypeError, "'fit_indices'"),
    ((F3, R2), {"fit_indices": np.array([], int)}, ValueError, "'fit_indices'"),
    ((F3, R2), {"rmsd_indices": np.array([0, 5])}, IndexError, "'rmsd_indices'"),
    ((F3, R2), {"fit_indices": np.array([-1])}, IndexError, "-1"),
    ((F3, R2), {"fit_indices": np.array([2**64 - 1], np.uint64)}, IndexError, "18446744073709551615"),
    ((F3, R2, None), {}, TypeError, "positional"),
    ((F3,), {}, TypeError, "reference"),
])
def test_errors(args, kwargs, exc, words):
    with pytest.raises(exc, match=None) as info:
        fit_traj(*args, **kwargs)
    assert words in str(info.value)


def test_truth_callback_cannot_reshape_a_checked_array():
    traj = np.zeros((2, 5, 3), np.float32)

    class Flag:
        def __bool__(self):
            traj.shape = (30,)
            return True

    with pytest.raises(TypeError, match="'trajectory'"):
        fit_traj(traj, R2, fitted=Flag())


def test_releases_the_interpreter_lock(gil_probe):
    rng = np.random.default_rng(1)
    ref = rng.normal(size=(2000, 3)).astype(np.float32)
    traj = np.repeat(ref[None], 300, axis=0)
    assert gil_probe(lambda: fit_traj(traj, ref, fitted=True))


SCRIPT = textwrap.dedent("""
    import hashlib, numpy as np, corvane
    rng = np.random.default_rng(2)
    ref = (rng.normal(size=(3000, 3)) * 9).astype(np.float32)
    traj = (ref[None] + rng.normal(size=(300, 3000, 3))).astype(np.float32)
    idx = rng.choice(3000, 700)
    r, f = corvane.superpose_trajectory(traj, ref, fit_indices=idx, fitted=True)
    print(hashlib.sha256(r.tobytes() + f.tobytes()).hexdigest())
""")


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_same_result_on_one_cpu_and_all():
    def run(cpus):
        env = dict(os.environ)
        out = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True,
                             env=env, check=True, timeout=300,
                             preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        return out.stdout.strip()

    every = run(None)
    assert every == run({min(os.sched_getaffinity(0))})
    assert len(every) == 64


LONG_FIT = textwrap.dedent("""
    import signal, time, numpy as np, corvane
    frame = np.random.default_rng(0).normal(size=(2000, 3)).astype(np.float32)
    traj = np.broadcast_to(frame, (200_000, 2000, 3))   # hours of work, no memory
    def on_alarm(signum, frame):
        raise TimeoutError("took too long")
    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    start = time.monotonic()
    try:
        corvane.superpose_trajectory(traj, frame)
    except TimeoutError:
        print(round(time.monotonic() - start - 0.3, 2))
""")


def test_a_raising_signal_handler_ends_a_long_fit():
    r = subprocess.run([sys.executable, "-c", LONG_FIT], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip(), "the fit ran to its end"
    # Under the sanitizers a batch of frames takes several times longer.
    assert float(r.stdout) < (5.0 if os.environ.get("CORVANE_SANITIZED") else 1.0)
