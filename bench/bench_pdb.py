"""parse_pdb against the readers a user would otherwise pick.

Two generated inputs (bench/gen_pdb.py): one model of about 10^6 atoms
(~80 MB) and a 500-model trajectory of 3000 atoms per model (~125 MB);
CORVANE_BENCH_QUICK=1 uses 10^5 atoms and 50 models. Every peer's
coordinates are checked against ours before anything is timed.

gemmi, the NumPy fixed-column reader and the plain byte read run on the whole
inputs. Biopython, MDAnalysis and mdtraj take seconds per call there, so
they and corvane are both timed on an excerpt of each input (the first tenth
of its atoms, whole models for the trajectory); the excerpt is named in the
case column.

The plain byte read `open(p, 'rb').read()` is timed twice. Its cost is mostly
the kernel handing the 80-120 MB bytes object fresh, zeroed pages, unless the
C heap still holds that much freed memory from earlier work in the process
(after gemmi or the contact benchmark have run, for instance): then it is a
bare copy out of the page cache and runs several times faster. So the read
and parse_pdb are compared (1) in a fresh interpreter that imports only
corvane and NumPy, alternating the two calls, and (2) in this process, in
whatever state the earlier peers left its heap.

Peak memory: parse_pdb runs in a fresh interpreter, and the growth of its
peak resident set over the resident set before the call is compared with
2.5 x the result array + 16 MiB.
"""
from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_pdb  # noqa: E402
from harness import QUICK, Row, check, median_time, print_table  # noqa: E402

import corvane  # noqa: E402


# ----------------------------------------------------------------- peers


def numpy_fixed_columns(path) -> np.ndarray:
    """A vectorised fixed-column reader: line table from the LF positions,
    record names and coordinate columns gathered with fancy indexing, numbers
    converted by NumPy's bytes-to-float cast, models split at MODEL/ENDMDL."""
    buf = np.fromfile(path, dtype=np.uint8)
    ends = np.flatnonzero(buf == 10)
    starts = np.concatenate(([0], ends[:-1] + 1))
    lens = ends - starts
    padded = np.concatenate((buf, np.zeros(8, np.uint8)))
    head = padded[starts[:, None] + np.arange(6)].view("S6").ravel()
    boundary = (np.char.startswith(head, b"MODEL") & (lens >= 5)) | (head == b"ENDMDL")
    atom = ((head == b"ATOM  ") | (head == b"HETATM")) & (lens >= 54)
    fields = padded[starts[atom][:, None] + np.arange(30, 54)].view("S8")
    xyz = fields.astype(np.float32)
    model = np.cumsum(boundary)[atom]
    _, counts = np.unique(model, return_counts=True)
    if len(counts) == 0:
        return np.zeros((0, 0, 3), np.float32)
    if np.any(counts != counts[0]):
        raise ValueError("models of different sizes")
    return xyz.reshape(len(counts), counts[0], 3)


def gemmi_coords(path) -> np.ndarray:
    """gemmi's fastest route to a coordinate array that we found: read_pdb,
    then each model's atoms through Model.all() and Position.tolist()."""
    import gemmi
    st = gemmi.read_pdb(str(path))
    return np.array([[c.atom.pos.tolist() for c in m.all()] for m in st], dtype=np.float32)


def biopython_coords(path) -> np.ndarray:
    from Bio.PDB import PDBParser
    st = PDBParser(QUIET=True).get_structure("s", str(path))
    return np.array([[a.coord for a in m.get_atoms()] for m in st], dtype=np.float32)


def mdanalysis_coords(path) -> np.ndarray:
    import MDAnalysis as mda
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(path))
        return np.array([ts.positions.copy() for ts in u.trajectory], dtype=np.float32)


def mdtraj_coords(path) -> np.ndarray:
    import mdtraj
    return mdtraj.load_pdb(str(path)).xyz * np.float32(10)  # nm to the file's Angstrom


# ----------------------------------------------------------------- helpers


def same_points(a: np.ndarray, b: np.ndarray, atol: float) -> bool:
    """Same shape and, model by model and axis by axis, the same sorted
    values (peers may group atoms differently, e.g. by chain)."""
    if a.shape != b.shape:
        return False
    sa = np.sort(a, axis=1)
    sb = np.sort(b, axis=1)
    return bool(np.allclose(sa, sb, rtol=0, atol=atol)) if atol else bool(np.array_equal(sa, sb))


def excerpt(path: pathlib.Path, fraction: float) -> pathlib.Path:
    """The leading part of a file, cut at a model end (or after an atom)."""
    out = path.with_name(path.stem + "_excerpt.pdb")
    if out.exists():
        return out
    lines = path.read_text().splitlines(keepends=True)
    n_models = sum(ln.startswith("MODEL") for ln in lines)
    keep = []
    if n_models:
        want, seen = max(1, int(n_models * fraction)), 0
        for ln in lines:
            keep.append(ln)
            seen += ln.startswith("ENDMDL")
            if seen == want:
                break
    else:
        atoms = sum(ln.startswith(("ATOM  ", "HETATM")) for ln in lines)
        want, seen = max(1, int(atoms * fraction)), 0
        for ln in lines:
            keep.append(ln)
            seen += ln.startswith(("ATOM  ", "HETATM"))
            if seen == want:
                break
    out.write_text("".join(keep) + "END\n")
    return out


_PEAK_SCRIPT = r"""
import sys
import numpy, corvane

def status(key):
    with open('/proc/self/status') as f:
        for ln in f:
            if ln.startswith(key):
                return int(ln.split()[1]) * 1024

with open('/proc/self/clear_refs', 'w') as f:
    f.write('5')  # reset the peak resident set to the current one
before = status('VmRSS:')
a = corvane.parse_pdb(sys.argv[1])
print(before, status('VmHWM:'), a.nbytes)
"""


_FRESH_READ_SCRIPT = r"""
import statistics, sys, time
import numpy, corvane

path, rounds = sys.argv[1], int(sys.argv[2])
read_s, parse_s = [], []
corvane.parse_pdb(path)
for _ in range(rounds):
    t0 = time.perf_counter()
    with open(path, 'rb') as f:
        data = f.read()
    t1 = time.perf_counter()
    del data
    t2 = time.perf_counter()
    a = corvane.parse_pdb(path)
    t3 = time.perf_counter()
    del a
    read_s.append(t1 - t0)
    parse_s.append(t3 - t2)
print(statistics.median(parse_s), statistics.median(read_s))
"""


def fresh_process_read(path) -> tuple[float, float]:
    """(parse_pdb, open().read()) median seconds, alternated in a fresh interpreter."""
    rounds = "5" if QUICK else "15"
    out = subprocess.run([sys.executable, "-c", _FRESH_READ_SCRIPT, str(path), rounds],
                         check=True, capture_output=True, text=True, env=os.environ).stdout
    ours, read = map(float, out.split())
    return ours, read


def peak_memory(path) -> tuple[int, int]:
    """(growth of the peak resident set during parse_pdb, result bytes)."""
    out = subprocess.run([sys.executable, "-c", _PEAK_SCRIPT, str(path)], check=True,
                         capture_output=True, text=True, env=os.environ).stdout.split()
    before, peak, nbytes = map(int, out)
    return peak - before, nbytes


def mbps(size: int, seconds: float) -> str:
    return f"{size / seconds / 1e6:.0f}"


def timed(fn, slow: bool) -> float:
    return median_time(fn, min_time=0.0, repeat=3) if slow else median_time(fn)


def pair(case: str, path, ours_fn, peer_name: str, peer_fn, slow=False, **extra) -> Row:
    size = os.path.getsize(path)
    ours = timed(ours_fn, False)
    peer = timed(peer_fn, slow)
    return Row("parse_pdb", case, ours, peer_name, peer,
               {"MB/s": f"{mbps(size, ours)} vs {mbps(size, peer)}", **extra})


# ----------------------------------------------------------------- run


def run() -> list[Row]:
    rows: list[Row] = []
    for name, path in gen_pdb.inputs(QUICK).items():
        size = os.path.getsize(path)
        label = f"{name} ({size / 1e6:.0f} MB)"
        ours = corvane.parse_pdb(str(path))
        check(ours.dtype == np.float32 and ours.ndim == 3 and ours.shape[0] >= 1,
              f"{name}: shape {ours.shape}")
        check(np.array_equal(ours, numpy_fixed_columns(path)), f"{name}: NumPy reader differs")
        check(same_points(ours, gemmi_coords(path), 0), f"{name}: gemmi differs")

        read_ours = lambda p=str(path): corvane.parse_pdb(p)  # noqa: E731
        grow, nbytes = peak_memory(path)
        limit = 2.5 * nbytes + 16 * 2**20
        ours_fresh, read_fresh = fresh_process_read(path)
        rows.append(Row("parse_pdb", label, ours_fresh, "open().read(), fresh process",
                        read_fresh,
                        {"MB/s": f"{mbps(size, ours_fresh)} vs {mbps(size, read_fresh)}",
                         "peak_MiB": f"{grow / 2**20:.1f}",
                         "limit_MiB": f"{limit / 2**20:.1f}", "shape": str(ours.shape)}))
        rows.append(pair(label, path, read_ours, "open().read(), this process",
                         lambda p=path: open(p, "rb").read()))
        import gemmi
        rows.append(pair(label, path, read_ours, "gemmi.read_structure",
                         lambda p=str(path): gemmi.read_structure(p), slow=True))
        rows.append(pair(label, path, read_ours, "gemmi coords", lambda: gemmi_coords(path),
                         slow=True))
        rows.append(pair(label, path, read_ours, "NumPy fixed columns",
                         lambda: numpy_fixed_columns(path), slow=True))

        part = excerpt(path, 0.1)
        part_label = f"{name} first tenth ({os.path.getsize(part) / 1e6:.1f} MB)"
        ours_part = corvane.parse_pdb(str(part))
        read_part = lambda p=str(part): corvane.parse_pdb(p)  # noqa: E731
        for peer_name, fn, atol in (("Bio.PDB QUIET + coords", biopython_coords, 0),
                                    ("MDAnalysis", mdanalysis_coords, 0),
                                    ("mdtraj.load_pdb", mdtraj_coords, 2e-3)):
            check(same_points(ours_part, fn(part), atol), f"{name}: {peer_name} differs")
            rows.append(pair(part_label, part, read_part, peer_name, lambda f=fn: f(part),
                             slow=True))
    return rows


if __name__ == "__main__":
    print_table(run())
