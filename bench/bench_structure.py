"""parse_structure against the readers that return a whole structure.

Inputs: the two generated files of bench/gen_pdb.py (one model of about 10^6
atoms, ~80 MB; 500 models of 3000 atoms, ~120 MB; CORVANE_BENCH_QUICK=1 uses
10^5 atoms and 50 models) and a real entry (tests/data/1hvr.pdb) for the
per-call cost.

Peers, each returning coordinates plus the same annotations as NumPy arrays:
gemmi (read_structure + FlatStructure), biotite (PDBFile.read +
get_structure with atom_id, b_factor, occupancy and charge), and, on the
first tenth of each input because they take many seconds on the whole,
MDAnalysis (Universe, positions of every frame) and Biopython (PDBParser).
Every peer's result is checked against ours before anything is timed.

Also printed: parse_structure against parse_pdb on the same file (the cost
of the names), and the growth of the peak resident set of parse_structure in
a fresh interpreter against the result arrays + 32 MiB.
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
from bench_pdb import excerpt, same_points  # noqa: E402
from harness import QUICK, Row, check, median_time, print_table  # noqa: E402

import corvane  # noqa: E402

REAL = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data" / "1hvr.pdb"
EXTRA = ["atom_id", "b_factor", "occupancy", "charge"]


# ----------------------------------------------------------------- peers


def gemmi_arrays(path):
    import gemmi
    flat = gemmi.FlatStructure(gemmi.read_structure(str(path)))
    return {"coord": np.asarray(flat.pos), "atom_name": np.asarray(flat.atom_names),
            "res_name": np.asarray(flat.residue_names), "chain_id": np.asarray(flat.chain_ids),
            "res_id": np.asarray(flat.resnums), "b_factor": np.asarray(flat.b_iso),
            "model": np.asarray(flat.model_num), "element": np.asarray(flat.element_names)}


def biotite_structure(path, model):
    from biotite.structure.io.pdb import PDBFile
    return PDBFile.read(str(path)).get_structure(model=model, extra_fields=EXTRA)


def mdanalysis_universe(path):
    import MDAnalysis as mda
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(path))
        coord = np.array([ts.positions.copy() for ts in u.trajectory], dtype=np.float32)
        a = u.atoms
        return coord, (a.names, a.resnames, a.resids, a.chainIDs, a.tempfactors, a.occupancies)


def biopython_structure(path):
    from Bio.PDB import PDBParser
    st = PDBParser(QUIET=True).get_structure("s", str(path))
    coord = np.array([[a.coord for a in m.get_atoms()] for m in st], dtype=np.float32)
    names = np.array([a.get_name() for a in next(iter(st)).get_atoms()])
    return coord, names


# ----------------------------------------------------------------- checks


def _text(a):
    a = np.asarray(a)
    if a.ndim == 2:  # gemmi's fixed-width byte rows
        a = a.astype(np.uint8).view(f"S{a.shape[1]}").ravel()
    return np.char.rstrip(a.astype(str), "\0")


def check_gemmi(name, s, g):
    first = g["model"] == g["model"][0]
    models = s.coord.shape[0]
    check(same_points(s.coord, g["coord"].astype(np.float32).reshape(models, -1, 3), 0),
          f"{name}: gemmi coordinates differ")
    for ours, theirs in (("atom_name", "atom_name"), ("res_name", "res_name"), ("chain_id", "chain_id"),
                         ("element", "element")):
        t = _text(g[theirs][first])
        if ours == "element":
            t = np.char.upper(t)
        check(np.array_equal(np.sort(getattr(s, ours)), np.sort(t)), f"{name}: gemmi {ours} differ")
    check(np.array_equal(np.sort(s.res_id), np.sort(g["res_id"][first])), f"{name}: gemmi res_id differ")
    check(np.array_equal(np.sort(s.b_factor), np.sort(g["b_factor"][first])), f"{name}: gemmi b_factor differ")


def check_biotite(name, s, b):
    coord = b.coord if b.coord.ndim == 3 else b.coord[None]
    check(np.array_equal(s.coord, coord), f"{name}: biotite coordinates differ")
    for f in ("atom_name", "res_name", "chain_id", "res_id", "ins_code", "hetero", "element", "atom_id",
              "charge"):
        check(np.array_equal(getattr(s, f), getattr(b, f)), f"{name}: biotite {f} differ")
    for f in ("b_factor", "occupancy"):
        check(np.array_equal(getattr(s, f), getattr(b, f).astype(np.float32)), f"{name}: biotite {f} differ")


# ----------------------------------------------------------------- memory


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
s = corvane.parse_structure(sys.argv[1])
names = ['coord', 'atom_id', 'atom_name', 'altloc_id', 'res_name', 'chain_id', 'res_id', 'ins_code',
         'occupancy', 'b_factor', 'segment_id', 'element', 'charge', 'hetero', 'label_asym_id',
         'label_seq_id', 'label_entity_id', 'model_number']
print(before, status('VmHWM:'), sum(getattr(s, n).nbytes for n in names))
"""


def peak_memory(path) -> tuple[int, int]:
    out = subprocess.run([sys.executable, "-c", _PEAK_SCRIPT, str(path)], check=True,
                         capture_output=True, text=True, env=os.environ).stdout.split()
    before, peak, nbytes = map(int, out)
    return peak - before, nbytes


# ----------------------------------------------------------------- run


def mbps(size: int, seconds: float) -> str:
    return f"{size / seconds / 1e6:.0f}"


def timed(fn, slow: bool) -> float:
    return median_time(fn, min_time=0.0, repeat=3) if slow else median_time(fn)


def pair(case, path, ours_fn, peer_name, peer_fn, slow=False, **extra) -> Row:
    size = os.path.getsize(path)
    ours = timed(ours_fn, False)
    peer = timed(peer_fn, slow)
    return Row("parse_structure", case, ours, peer_name, peer,
               {"MB/s": f"{mbps(size, ours)} vs {mbps(size, peer)}", **extra})


def run() -> list[Row]:
    rows: list[Row] = []
    real = str(REAL)
    s = corvane.parse_structure(real)
    check_gemmi("1hvr", s, gemmi_arrays(real))
    check_biotite("1hvr", s, biotite_structure(real, None))
    label = f"1hvr real entry ({os.path.getsize(real) / 1e3:.0f} kB)"
    ours = lambda: corvane.parse_structure(real)  # noqa: E731
    rows.append(pair(label, real, ours, "parse_pdb (coordinates only)", lambda: corvane.parse_pdb(real)))
    rows.append(pair(label, real, ours, "gemmi + FlatStructure", lambda: gemmi_arrays(real)))
    rows.append(pair(label, real, ours, "biotite get_structure", lambda: biotite_structure(real, 1)))
    rows.append(pair(label, real, ours, "Bio.PDB PDBParser", lambda: biopython_structure(real)))

    for name, path in gen_pdb.inputs(QUICK).items():
        p = str(path)
        size = os.path.getsize(path)
        label = f"{name} ({size / 1e6:.0f} MB)"
        s = corvane.parse_structure(p)
        check(np.array_equal(s.coord, corvane.parse_pdb(p)), f"{name}: parse_pdb coordinates differ")
        check_gemmi(name, s, gemmi_arrays(p))
        check_biotite(name, s, biotite_structure(p, None))
        grow, nbytes = peak_memory(path)
        limit = nbytes + 32 * 2**20
        ours = lambda p=p: corvane.parse_structure(p)  # noqa: E731
        rows.append(pair(label, path, ours, "parse_pdb (coordinates only)", lambda p=p: corvane.parse_pdb(p),
                         peak_MiB=f"{grow / 2**20:.1f}", limit_MiB=f"{limit / 2**20:.1f}"))
        rows.append(pair(label, path, ours, "gemmi + FlatStructure", lambda p=p: gemmi_arrays(p), slow=True))
        model = 1 if name == "one_model" else None
        rows.append(pair(label, path, ours, "biotite get_structure", lambda p=p, m=model: biotite_structure(p, m),
                         slow=True))

        part = excerpt(path, 0.1)
        part_label = f"{name} first tenth ({os.path.getsize(part) / 1e6:.1f} MB)"
        sp = corvane.parse_structure(str(part))
        coord, _ = mdanalysis_universe(part)
        check(same_points(sp.coord, coord, 0), f"{name}: MDAnalysis coordinates differ")
        coord, names = biopython_structure(part)
        check(same_points(sp.coord, coord, 0), f"{name}: Biopython coordinates differ")
        ours_part = lambda q=str(part): corvane.parse_structure(q)  # noqa: E731
        rows.append(pair(part_label, part, ours_part, "MDAnalysis Universe", lambda: mdanalysis_universe(part),
                         slow=True))
        rows.append(pair(part_label, part, ours_part, "Bio.PDB PDBParser", lambda: biopython_structure(part),
                         slow=True))
    return rows


if __name__ == "__main__":
    print_table(run())
