"""find_interface_contacts against the neighbour searches a user would pick.

Peers, each timed from float32 coordinates to the (target, binder) index pairs
in the form it naturally returns them (arrays, not sorted):
  - SciPy cKDTree.sparse_distance_matrix between two trees (boxsize= when periodic,
    coordinates wrapped into the box first, as cKDTree requires);
  - MDAnalysis capped_distance, method="nsgrid" (box= when periodic);
  - freud AABBQuery (freud only knows periodic boxes: open space gets a box larger
    than the data by two cutoffs, so that no image is within reach).
corvane is timed including the Python list of tuples it returns, and so is one
more cKDTree row, "same list": its pairs sorted binder-major and turned into
that same list, which is what a user who needs corvane's result would run. For scale,
the notes give `tuples`: the time CPython alone needs to build (and free) a list
of that many 2-tuples from ready-made lists of ints, list(zip(ti, bj)).

find_interface_contacts_np (pairs as an (n, 2) int32 array, optionally with
float32 distances) is timed against the fastest form of each peer that gives
arrays: cKDTree's sparse_distance_matrix(output_type="ndarray"), query_ball_tree
or query_ball_point(workers=-1) turned into index arrays; freud AABBQuery or
LinkCell; MDAnalysis capped_distance. With distances, against the peers that
return them (sparse_distance_matrix, freud, capped_distance). The same rows
are timed again in a child process pinned to one CPU (taskset -c 0, or
sched_setaffinity), and the peak memory of the 10^6-point search is compared
with the size of its result.

Before timing, each peer's pair set is checked against corvane's: they may differ
only by pairs whose double-precision distance lies within 1e-5 of the cutoff
(the peers use <= or double precision; corvane's test is a strict float32 one).
"""
from __future__ import annotations

import gc
import itertools
import json
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from harness import QUICK, Row, check, fmt_time, median_time, print_table  # noqa: E402

import corvane  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
PDB = HERE / "data" / "1hvr.pdb"  # HIV-1 protease dimer, chains A and B
DENSITY = 0.1  # atoms per cubic angstrom, about that of a protein


# --- peers ---------------------------------------------------------------------------

def peer_ckdtree(target, binder, cutoff, box):
    from scipy.spatial import cKDTree
    if box is None:
        tt, bt = cKDTree(target), cKDTree(binder)
    else:
        edge = np.asarray(box, np.float64)
        t = np.mod(target.astype(np.float64), edge)
        b = np.mod(binder.astype(np.float64), edge)
        t[t >= edge] = 0.0  # np.mod can round up to the edge itself
        b[b >= edge] = 0.0
        tt, bt = cKDTree(t, boxsize=edge), cKDTree(b, boxsize=edge)
    m = tt.sparse_distance_matrix(bt, cutoff, output_type="ndarray")
    return m["i"], m["j"]


def peer_mdanalysis(target, binder, cutoff, box):
    from MDAnalysis.lib.distances import capped_distance
    dims = None if box is None else np.array([*box, 90.0, 90.0, 90.0], np.float32)
    pairs = capped_distance(target, binder, cutoff, box=dims, method="nsgrid",
                            return_distances=False)
    return pairs[:, 0], pairs[:, 1]


def peer_freud(target, binder, cutoff, box):
    import freud
    if box is None:
        lo = np.minimum(target.min(axis=0), binder.min(axis=0))
        hi = np.maximum(target.max(axis=0), binder.max(axis=0))
        size = (hi - lo) + 2 * cutoff + 1.0
        fbox = freud.box.Box(*size)
        shift = (lo + hi) / 2
        t, b = target - shift, binder - shift
    else:
        fbox = freud.box.Box(*box)
        half = np.asarray(box, np.float32) / 2
        t, b = fbox.wrap(target - half), fbox.wrap(binder - half)
    nq = freud.locality.AABBQuery(fbox, t)
    nl = nq.query(b, dict(r_max=cutoff, exclude_ii=False)).toNeighborList()
    return nl.point_indices, nl.query_point_indices


def _trees(target, binder, box):
    from scipy.spatial import cKDTree
    if box is None:
        return cKDTree(target), cKDTree(binder)
    edge = np.asarray(box, np.float64)
    t = np.mod(target.astype(np.float64), edge)
    b = np.mod(binder.astype(np.float64), edge)
    t[t >= edge] = 0.0
    b[b >= edge] = 0.0
    return cKDTree(t, boxsize=edge), cKDTree(b, boxsize=edge)


def _lists_to_arrays(lists):
    """Per-binder lists of target indices to (target, binder) index arrays."""
    counts = np.fromiter(map(len, lists), np.intp, len(lists))
    bj = np.repeat(np.arange(len(lists), dtype=np.intp), counts)
    ti = np.fromiter(itertools.chain.from_iterable(lists), np.intp, int(counts.sum()))
    return ti, bj


def peer_ckdtree_ball_tree(target, binder, cutoff, box):
    tt, bt = _trees(target, binder, box)
    return _lists_to_arrays(bt.query_ball_tree(tt, cutoff))


def peer_ckdtree_ball_point(target, binder, cutoff, box):
    tt, bt = _trees(target, binder, box)
    return _lists_to_arrays(tt.query_ball_point(bt.data, cutoff, workers=-1))


def peer_ckdtree_dist(target, binder, cutoff, box):
    tt, bt = _trees(target, binder, box)
    m = tt.sparse_distance_matrix(bt, cutoff, output_type="ndarray")
    return m["i"], m["j"], m["v"]


def _freud_setup(target, binder, cutoff, box):
    import freud
    if box is None:
        lo = np.minimum(target.min(axis=0), binder.min(axis=0))
        hi = np.maximum(target.max(axis=0), binder.max(axis=0))
        fbox = freud.box.Box(*((hi - lo) + 2 * cutoff + 1.0))
        shift = (lo + hi) / 2
        return fbox, target - shift, binder - shift
    fbox = freud.box.Box(*box)
    half = np.asarray(box, np.float32) / 2
    return fbox, fbox.wrap(target - half), fbox.wrap(binder - half)


def peer_freud_linkcell(target, binder, cutoff, box):
    import freud
    fbox, t, b = _freud_setup(target, binder, cutoff, box)
    nq = freud.locality.LinkCell(fbox, t, cell_width=cutoff)
    nl = nq.query(b, dict(r_max=cutoff, exclude_ii=False)).toNeighborList()
    return nl.point_indices, nl.query_point_indices


def peer_freud_dist(target, binder, cutoff, box):
    import freud
    fbox, t, b = _freud_setup(target, binder, cutoff, box)
    nl = freud.locality.AABBQuery(fbox, t).query(
        b, dict(r_max=cutoff, exclude_ii=False)).toNeighborList()
    return nl.point_indices, nl.query_point_indices, nl.distances


def peer_mdanalysis_dist(target, binder, cutoff, box):
    from MDAnalysis.lib.distances import capped_distance
    dims = None if box is None else np.array([*box, 90.0, 90.0, 90.0], np.float32)
    pairs, d = capped_distance(target, binder, cutoff, box=dims, method="nsgrid",
                               return_distances=True)
    return pairs[:, 0], pairs[:, 1], d


def peer_ckdtree_list(target, binder, cutoff, box):
    """cKDTree's pairs turned into the list corvane returns: (target, binder)
    tuples of ints, binder-major, targets ascending within a binder."""
    ti, bj = peer_ckdtree(target, binder, cutoff, box)
    order = np.lexsort((ti, bj))
    return list(zip(ti[order].tolist(), bj[order].tolist()))


def available_peers():
    peers = [("scipy cKDTree", peer_ckdtree), ("MDAnalysis nsgrid", peer_mdanalysis)]
    try:
        import freud  # noqa: F401
        peers.append(("freud AABBQuery", peer_freud))
    except ImportError:
        print("freud-analysis not installed: skipping that peer", file=sys.stderr)
    return peers


# --- verification ---------------------------------------------------------------------

def distances64(target, binder, ti, bj, box):
    d = binder[bj].astype(np.float64) - target[ti].astype(np.float64)
    if box is not None:
        edge = np.asarray(box, np.float64)
        d -= edge * np.round(d / edge)
    return np.sqrt((d * d).sum(axis=1))


def verify(name, ours, peer_pairs, target, binder, cutoff, box):
    nb = len(binder)
    ti, bj = (np.asarray(a, np.int64) for a in peer_pairs)
    theirs = np.unique(ti * nb + bj)
    check(len(theirs) == len(ti), f"{name} reports a pair twice")
    mine = np.fromiter((i * nb + j for i, j in ours), np.int64, len(ours))
    only = np.setxor1d(mine, theirs, assume_unique=True)
    if len(only):
        d = distances64(target, binder, only // nb, only % nb, box)
        check(bool(np.all(np.abs(d - cutoff) <= 1e-5 * cutoff)),
              f"{name} and corvane disagree on {len(only)} pairs away from the cutoff")
    return len(only)


# --- inputs ---------------------------------------------------------------------------

def read_chains(path):
    chains = {}
    with open(path) as fh:
        for line in fh:
            if line.startswith(("ATOM  ", "HETATM")) and line[17:20] != "HOH":
                chains.setdefault(line[21], []).append(
                    (float(line[30:38]), float(line[38:46]), float(line[46:54])))
            elif line.startswith("ENDMDL"):
                break
    return {k: np.array(v, np.float32) for k, v in chains.items()}


def cases():
    sizes = [10**3, 10**4] if QUICK else [10**4, 10**5]
    out = []
    for n in sizes:
        for periodic in (False, True):
            for cutoff in (4.0, 6.0, 8.0):
                side = (n / DENSITY) ** (1 / 3)
                rng = np.random.default_rng(n + int(cutoff) + periodic)
                if periodic:
                    # density 0.1 in a box of edge `side`; about half of the atoms
                    # are moved by whole box lengths, out of [0, b)
                    t = rng.uniform(0, side, size=(n, 3)).astype(np.float32)
                    b = rng.uniform(0, side, size=(n, 3)).astype(np.float32)
                    shift = rng.integers(-1, 2, size=(2, n, 3)).astype(np.float32) * np.float32(side)
                    t += shift[0] * (rng.random((n, 1)) < 0.5)
                    b += shift[1] * (rng.random((n, 1)) < 0.5)
                    box = (side, side, side)
                else:
                    t = rng.uniform(0, side, size=(n, 3)).astype(np.float32)
                    b = rng.uniform(0, side, size=(n, 3)).astype(np.float32)
                    box = None
                kind = "periodic" if periodic else "open"
                out.append((f"{n:g} x {n:g}, {kind}, {cutoff:g} A", t, b, cutoff, box))
    chains = read_chains(PDB)
    out.append(("1HVR chain A x chain B, 5 A", chains["A"], chains["B"], 5.0, None))
    return out


# --- memory ---------------------------------------------------------------------------

MEMORY_PROBE = r"""
import resource, sys, numpy as np, corvane
rng = np.random.default_rng(0)
a = (np.round(rng.uniform(0, 10, size=(2000, 3)) * 8) / 8).astype(np.float32)  # exact when shifted
far = float(sys.argv[1])
t = np.concatenate([a, a + np.float32(far)])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
pairs = corvane.find_interface_contacts(t, t, 1.0)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before, len(pairs))
"""


def memory_rows():
    """Peak memory of a search over two small clusters close together and 1e6 A apart."""
    env = dict(os.environ)
    res = {}
    for far in (20.0, 1e6):
        out = subprocess.run([sys.executable, "-c", MEMORY_PROBE, str(far)], env=env,
                             capture_output=True, text=True, check=True).stdout.split()
        res[far] = (int(out[0]), int(out[1]))
    check(res[20.0][1] == res[1e6][1] > 0, "both cluster layouts give the same contacts")
    grow_kb = res[1e6][0] - res[20.0][0]
    check(grow_kb < 16 * 1024, f"clusters 1e6 A apart cost {grow_kb} kB more than close ones")
    return res


# --- the array form ---------------------------------------------------------------------

# Peer families for pairs only: each is timed in its fastest variant for the input.
PAIR_PEERS = {
    "scipy cKDTree": [("sparse_distance_matrix", peer_ckdtree),
                      ("query_ball_tree", peer_ckdtree_ball_tree),
                      ("query_ball_point workers=-1", peer_ckdtree_ball_point)],
    "freud": [("AABBQuery", peer_freud), ("LinkCell", peer_freud_linkcell)],
    "MDAnalysis": [("capped_distance nsgrid", peer_mdanalysis)],
}
DIST_PEERS = {
    "scipy cKDTree": peer_ckdtree_dist,
    "freud": peer_freud_dist,
    "MDAnalysis": peer_mdanalysis_dist,
}
VARIANTS = {f"{fam} ({name})": fn for fam, vs in PAIR_PEERS.items() for name, fn in vs}
VARIANTS.update({f"{fam} (distances)": fn for fam, fn in DIST_PEERS.items()})


def np_cases():
    out = cases()
    only = os.environ.get("CORVANE_BENCH_CASES")  # a substring of the inputs to run
    if only:
        out = [c for c in out if only in c[0]]
    n = 10**5 if QUICK else 10**6
    side = (n / DENSITY) ** (1 / 3)
    rng = np.random.default_rng(n + 4)
    t = np.empty((n, 3), np.float32)
    b = np.empty((n, 3), np.float32)
    for k in range(0, n, 100_000):  # in slices: no float64 copy of the whole set
        t[k:k + 100_000] = rng.uniform(0, side, size=(min(100_000, n - k), 3))
        b[k:k + 100_000] = rng.uniform(0, side, size=(min(100_000, n - k), 3))
    name = f"{n:g} x {n:g}, open, 4 A"
    if not only or only in name:
        out.append((name, t, b, 4.0, None))
    return out


def verify_arrays(name, pairs, peer_pairs, target, binder, cutoff, box):
    nb = len(binder)
    ti, bj = (np.asarray(a, np.int64) for a in peer_pairs[:2])
    theirs = np.unique(ti * nb + bj)
    check(len(theirs) == len(ti), f"{name} reports a pair twice")
    mine = pairs[:, 0].astype(np.int64) * nb + pairs[:, 1]
    only = np.setxor1d(mine, theirs, assume_unique=True)
    if len(only):
        d = distances64(target, binder, only // nb, only % nb, box)
        check(bool(np.all(np.abs(d - cutoff) <= 1e-5 * cutoff)),
              f"{name} and corvane disagree on {len(only)} pairs away from the cutoff")
    return len(only)


# freud's LinkCell took minutes at 10^5 points here where AABBQuery took a
# second: it is tried on the smaller inputs only.
LINKCELL_MAX_POINTS = 20_000


def fastest_variant(variants, args):
    """The variant that takes least time for one call (after a warm-up call)."""
    best = None
    for name, fn in variants:
        if fn is peer_freud_linkcell and max(len(args[0]), len(args[1])) > LINKCELL_MAX_POINTS:
            continue
        fn(*args)
        t0 = time.perf_counter()
        fn(*args)
        t = time.perf_counter() - t0
        if best is None or t < best[2]:
            best = (name, fn, t)
    return best[0], best[1]


def one_cpu_times(plan):
    """Times corvane and the given peers per case in a child pinned to one CPU."""
    cmd = [sys.executable, str(pathlib.Path(__file__).resolve()), "--one-cpu", json.dumps(plan)]
    if shutil.which("taskset"):
        cmd = ["taskset", "-c", "0"] + cmd
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run(cmd, capture_output=True, text=True, check=True, env=env).stdout
    return json.loads(out.splitlines()[-1])


def one_cpu_child(plan):
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    res = {}
    for case, target, binder, cutoff, box in np_cases():
        if case not in plan:
            continue
        big = len(target) >= 10**6
        kw = dict(min_time=0.05, repeat=3) if big else {}
        res[case] = {"ours": median_time(
            lambda: corvane.find_interface_contacts_np(target, binder, cutoff, box), **kw)}
        res[case]["ours_dist"] = median_time(
            lambda: corvane.find_interface_contacts_np(target, binder, cutoff, box,
                                                       return_distances=True), **kw)
        for peer in plan[case]:
            fn = VARIANTS[peer]
            res[case][peer] = median_time(lambda: fn(target, binder, cutoff, box), **kw)
    print(json.dumps(res))


MEMORY_NP_PROBE = r"""
import resource, sys, numpy as np, corvane
n = int(sys.argv[1]); side = (n / 0.1) ** (1 / 3); rng = np.random.default_rng(1)
t = np.empty((n, 3), np.float32); b = np.empty((n, 3), np.float32)
for k in range(0, n, 50_000):
    t[k:k + 50_000] = rng.uniform(0, side, (min(50_000, n - k), 3))
    b[k:k + 50_000] = rng.uniform(0, side, (min(50_000, n - k), 3))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
p, d = corvane.find_interface_contacts_np(t, b, 4.0, return_distances=True)
grow = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(grow, p.nbytes + d.nbytes)
"""


def np_memory():
    """Peak memory growth of the largest search against the size of its result, in MiB."""
    n = 10**5 if QUICK else 10**6
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    grow_kb, result = map(int, subprocess.run(
        [sys.executable, "-c", MEMORY_NP_PROBE, str(n)], env=env, capture_output=True,
        text=True, check=True).stdout.split())
    return n, grow_kb / 1024, result / 2**20


def np_rows() -> list[Row]:
    rows = []
    plan = {}
    pending = []
    for case, target, binder, cutoff, box in np_cases():
        ours = lambda: corvane.find_interface_contacts_np(target, binder, cutoff, box)  # noqa: E731
        ours_d = lambda: corvane.find_interface_contacts_np(  # noqa: E731
            target, binder, cutoff, box, return_distances=True)
        pairs, dist = ours_d()
        check(np.array_equal(pairs, ours()), "pairs with and without distances differ")
        if len(target) * len(binder) <= 10**10:  # the list form is built for these inputs
            lst = corvane.find_interface_contacts(target, binder, cutoff, box)
            check(len(lst) == len(pairs) and
                  np.array_equal(np.asarray(lst, np.int64).reshape(-1, 2), pairs),
                  "array form differs from the list form")
            del lst
        d64 = distances64(target, binder, pairs[:, 0], pairs[:, 1], box)
        check(bool(np.all(np.abs(dist - d64) <= 1e-5 * np.maximum(d64, 1.0) + 1e-6)),
              "distances differ from a float64 recomputation")
        big = len(pairs) > 2_000_000
        kw = dict(min_time=0.05, repeat=3) if big else {}
        t_ours = median_time(ours, **kw)
        t_ours_d = median_time(ours_d, **kw)
        case_rows = []
        plan[case] = []
        for family, variants in PAIR_PEERS.items():
            if family == "freud":
                try:
                    import freud  # noqa: F401
                except ImportError:
                    continue
            name, fn = fastest_variant(variants, (target, binder, cutoff, box))
            edge = verify_arrays(f"{family} {name}", pairs, fn(target, binder, cutoff, box),
                                 target, binder, cutoff, box)
            peer = f"{family} ({name})"
            t_peer = median_time(lambda: fn(target, binder, cutoff, box), **kw)
            case_rows.append(Row("find_interface_contacts_np", case, t_ours, peer, t_peer,
                                 {"pairs": len(pairs), "at_cutoff": edge}))
            plan[case].append(peer)
        min(case_rows, key=lambda r: r.peer).extra["fastest_peer"] = "yes"
        for family, fn in DIST_PEERS.items():
            if family == "freud" and not any(r.peer_name.startswith("freud") for r in case_rows):
                continue
            peer = f"{family} (distances)"
            verify_arrays(peer, pairs, fn(target, binder, cutoff, box)[:2], target, binder,
                          cutoff, box)
            t_peer = median_time(lambda: fn(target, binder, cutoff, box), **kw)
            case_rows.append(Row("find_interface_contacts_np", case + ", distances", t_ours_d,
                                 peer, t_peer, {"pairs": len(pairs)}))
            plan[case].append(peer)
        rows += case_rows
        pending.append((case, case_rows))
        del pairs, dist
        gc.collect()
    one = one_cpu_times(plan)
    for case, case_rows in pending:
        for r in case_rows:
            key = "ours_dist" if r.case.endswith("distances") else "ours"
            r.extra["one_cpu"] = f"{one[case][r.peer_name] / one[case][key]:.2f}x"
            r.extra["one_cpu_corvane"] = fmt_time(one[case][key])
    n, grow, result = np_memory()
    print(f"peak memory growth, {n:g} x {n:g} at 4 A with distances: {grow:.1f} MiB for a "
          f"{result:.1f} MiB result ({grow - result:.1f} MiB beyond it)", file=sys.stderr)
    return rows


# --- run ------------------------------------------------------------------------------

def run() -> list[Row]:
    return list_rows() + np_rows()


def list_rows() -> list[Row]:
    rows = []
    peers = available_peers()
    for case, target, binder, cutoff, box in cases():
        ours = lambda: corvane.find_interface_contacts(target, binder, cutoff, box)  # noqa: E731
        result = ours()
        big = len(result) > 2_000_000
        kw = dict(min_time=0.05, repeat=3) if big else {}
        t_ours = median_time(ours, **kw)
        ti = [p[0] for p in result]
        bj = [p[1] for p in result]
        t_tuples = median_time(lambda: list(zip(ti, bj)), **kw)
        del ti, bj
        best = None
        for name, fn in peers:
            pairs = fn(target, binder, cutoff, box)
            edge = verify(name, result, pairs, target, binder, cutoff, box)
            t_peer = median_time(lambda: fn(target, binder, cutoff, box), **kw)
            row = Row("find_interface_contacts", case, t_ours, name, t_peer,
                      {"pairs": len(result), "at_cutoff": edge,
                       "tuples": fmt_time(t_tuples)})
            rows.append(row)
            if best is None or t_peer < best.peer:
                best = row
        best.extra["fastest_peer"] = "yes"
        # The same list from the fastest array peer, for a user who needs corvane's result.
        same = peer_ckdtree_list(target, binder, cutoff, box)
        ckd_edge = rows[-len(peers)].extra["at_cutoff"]  # the cKDTree row of this input
        check(ckd_edge > 0 or same == result,
              "cKDTree's pairs, sorted binder-major, differ from corvane's list")
        t_same = median_time(lambda: peer_ckdtree_list(target, binder, cutoff, box), **kw)
        rows.append(Row("find_interface_contacts", case, t_ours, "scipy cKDTree, same list",
                        t_same, {"pairs": len(result)}))
        del same
        del result
        gc.collect()
    mem = memory_rows()
    print(f"peak memory growth, two 2000-atom clusters: 20 A apart {mem[20.0][0]} kB, "
          f"1e6 A apart {mem[1e6][0]} kB", file=sys.stderr)
    return rows


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--one-cpu":
        one_cpu_child(json.loads(sys.argv[2]))
        raise SystemExit(0)
    rows = np_rows() if "--np-only" in sys.argv else run()
    print_table(rows)
    fastest = [r for r in rows if r.extra.get("fastest_peer")]
    same = [r for r in rows if r.peer_name.endswith("same list")]
    print("ratio against cKDTree producing the same list: " +
          ", ".join(f"{r.ratio:.2f}x" for r in same))
    for fn in ("find_interface_contacts", "find_interface_contacts_np"):
        print(f"\n{fn}: ratio against the fastest peer per input: " +
              ", ".join(f"{r.ratio:.2f}x" for r in fastest if r.function == fn))
