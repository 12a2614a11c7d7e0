"""parse_structure on PDBx/mmCIF against the mmCIF readers a user would otherwise pick.

Inputs (bench/gen_cif.py): the _atom_site rows of 3KPR tiled to about 10^6
atoms (~93 MB), a 2,000-model NMR ensemble (~65 MB), both plain and
gzip-compressed, and a real entry (tests/data/5pti.cif.gz) for the per-call
cost. CORVANE_BENCH_QUICK=1 uses 8 copies and 200 models.

Peers, at the versions installed:
- gemmi: cif.read (the syntax alone, no arrays), and read_structure plus its
  FlatStructure NumPy export;
- biotite: CIFFile.read plus get_structure (with atom_id, b_factor,
  occupancy and charge), and BinaryCIFFile.read plus get_structure on the same
  structure written as BinaryCIF;
- Biopython: FastMMCIFParser, on the first 5% of each input's atoms.
Every peer's result is checked against ours before anything is timed.

Also printed: parse_structure on the same structure written as PDB (by
gemmi), for the mmCIF throughput against the PDB throughput, and the growth of
the peak resident set of parse_structure in a fresh interpreter against the
result arrays + 32 MiB.
"""
from __future__ import annotations

import gzip
import os
import pathlib
import shutil
import subprocess
import sys
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_cif  # noqa: E402
from harness import QUICK, Row, check, median_time, print_table  # noqa: E402

import corvane  # noqa: E402

EXTRA = ["atom_id", "b_factor", "occupancy", "charge"]


# ----------------------------------------------------------------- inputs


def inputs() -> dict[str, pathlib.Path]:
    if QUICK:
        return {"tiled_8": gen_cif.large(8), "ensemble_200": gen_cif.ensemble(200)}
    return {"tiled_75": gen_cif.large(75), "ensemble_2000": gen_cif.ensemble(2000)}


def real_entry() -> pathlib.Path:
    out = gen_cif.OUT / "5pti.cif"
    if not out.exists():
        with gzip.open(gen_cif.DATA / "5pti.cif.gz", "rb") as f, open(out, "wb") as g:
            shutil.copyfileobj(f, g)
    return out


def excerpt(path: pathlib.Path, fraction: float) -> pathlib.Path:
    """The file with only the first `fraction` of its _atom_site rows."""
    out = path.with_name(f"{path.stem}_first{round(100 * fraction)}pct.cif")
    if out.exists():
        return out
    head, tags, rows, tail = gen_cif._split(path.read_text())
    keep = rows[: max(1, int(len(rows) * fraction))]
    out.write_text("\n".join(head + tags + keep + tail) + "\n")
    return out


def as_bcif(path: pathlib.Path) -> pathlib.Path:
    out = path.with_suffix(".bcif")
    if not out.exists():
        import biotite.structure.io.pdbx as pdbx
        st = biotite_cif(path)
        bc = pdbx.BinaryCIFFile()
        pdbx.set_structure(bc, st)
        bc.write(str(out))
    return out


# ----------------------------------------------------------------- peers


def gemmi_syntax(path):
    import gemmi
    return gemmi.cif.read(str(path))


def gemmi_arrays(path):
    import gemmi
    flat = gemmi.FlatStructure(gemmi.read_structure(str(path)))
    return {"coord": np.asarray(flat.pos), "atom_name": np.asarray(flat.atom_names),
            "chain_id": np.asarray(flat.chain_ids), "res_id": np.asarray(flat.resnums),
            "b_factor": np.asarray(flat.b_iso), "model": np.asarray(flat.model_num)}


def biotite_cif(path):
    import biotite.structure.io.pdbx as pdbx
    with warnings.catch_warnings():  # missing auth_* items fall back, as ours do
        warnings.simplefilter("ignore")
        if str(path).endswith(".gz"):
            with gzip.open(path, "rt") as f:
                cif = pdbx.CIFFile.read(f)
        else:
            cif = pdbx.CIFFile.read(str(path))
        return pdbx.get_structure(cif, model=None, altloc="all", extra_fields=EXTRA, use_author_fields=True)


def biotite_bcif(path):
    import biotite.structure.io.pdbx as pdbx
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return pdbx.get_structure(pdbx.BinaryCIFFile.read(str(path)), model=None, altloc="all",
                                  extra_fields=EXTRA, use_author_fields=True)


def biopython(path, fast=True):
    from Bio.PDB.MMCIFParser import FastMMCIFParser, MMCIFParser
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        st = (FastMMCIFParser if fast else MMCIFParser)(QUIET=True).get_structure("s", str(path))
    return np.array([[a.coord for a in m.get_atoms()] for m in st], dtype=np.float32)


def biopython_fast(path):
    return biopython(path, True)


def biopython_peer(path):
    """FastMMCIFParser, or MMCIFParser where the fast one cannot read the file
    (it fails on the files gemmi writes)."""
    try:
        biopython(path, True)
        return "Bio.PDB FastMMCIFParser", lambda: biopython(path, True)
    except KeyError:
        return "Bio.PDB MMCIFParser", lambda: biopython(path, False)


# ----------------------------------------------------------------- checks


def _text(a):
    a = np.asarray(a)
    if a.ndim == 2:  # gemmi's fixed-width byte rows
        a = a.astype(np.uint8).view(f"S{a.shape[1]}").ravel()
    return np.char.rstrip(a.astype(str), "\0")


def same_rows(a, b) -> bool:
    """Each model holds the same points, in any order."""
    if a.shape != b.shape:
        return False
    def rows(m):
        return m[np.lexsort(m.T[::-1])]
    return all(np.array_equal(rows(x), rows(y)) for x, y in zip(a, b))


def check_gemmi(name, s, g):
    # gemmi groups the atoms by chain and residue, so compare without order.
    models = s.coord.shape[0]
    check(len(g["coord"]) == models * len(s), f"{name}: gemmi atom count differs")
    check(same_rows(s.coord, g["coord"].astype(np.float32).reshape(models, len(s), 3)),
          f"{name}: gemmi coordinates differ")
    first = g["model"] == g["model"][0]
    for ours, theirs in (("atom_name", "atom_name"), ("chain_id", "chain_id")):
        check(np.array_equal(np.sort(getattr(s, ours)), np.sort(_text(g[theirs][first]))),
              f"{name}: gemmi {ours} differ")
    check(np.array_equal(np.sort(s.res_id), np.sort(g["res_id"][first])), f"{name}: gemmi res_id differ")


def check_biotite(name, s, b):
    coord = b.coord if b.coord.ndim == 3 else b.coord[None]
    check(np.array_equal(s.coord, coord), f"{name}: biotite coordinates differ")
    for f in ("atom_name", "res_name", "chain_id", "res_id", "hetero", "atom_id", "charge"):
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


def pair(case, path, ours_fn, peer_name, peer_fn, slow=False, peer_path=None, **extra) -> Row:
    size = os.path.getsize(path)
    ours = timed(ours_fn, False)
    peer = timed(peer_fn, slow)
    peer_size = os.path.getsize(peer_path or path)
    return Row("parse_structure mmCIF", case, ours, peer_name, peer,
               {"MB/s": f"{mbps(size, ours)} vs {mbps(peer_size, peer)}", **extra})


def reads_gzip(path) -> bool:
    try:
        corvane.parse_structure(str(path))
    except OSError:
        return False
    return True


def run() -> list[Row]:
    rows: list[Row] = []
    real = str(real_entry())
    s = corvane.parse_structure(real, altloc="all")
    check_gemmi("5pti", s, gemmi_arrays(real))
    # Biopython keeps one alternate location per atom, the most occupied.
    check(same_rows(corvane.parse_structure(real, altloc="occupancy").coord, biopython_fast(real)),
          "5pti: Biopython coordinates differ")
    check_biotite("5pti", s, biotite_cif(real))
    label = f"5pti real entry ({os.path.getsize(real) / 1e3:.0f} kB)"
    ours = lambda: corvane.parse_structure(real, altloc="all")  # noqa: E731
    rows.append(pair(label, real, ours, "gemmi + FlatStructure", lambda: gemmi_arrays(real)))
    rows.append(pair(label, real, ours, "biotite CIFFile + get_structure", lambda: biotite_cif(real)))
    rows.append(pair(label, real, ours, "Bio.PDB FastMMCIFParser", lambda: biopython_fast(real)))

    for name, path in inputs().items():
        p = str(path)
        pdb = str(path.with_suffix(".pdb"))
        size = os.path.getsize(path)
        s = corvane.parse_structure(p, altloc="all")
        check(same_rows(s.coord, corvane.parse_structure(pdb, altloc="all").coord),
              f"{name}: the PDB file's coordinates differ")  # gemmi writes the atoms in its own order
        check_gemmi(name, s, gemmi_arrays(p))
        check_biotite(name, s, biotite_cif(p))
        ours = lambda p=p: corvane.parse_structure(p, altloc="all")  # noqa: E731
        label = f"{name} ({size / 1e6:.0f} MB)"
        grow, nbytes = peak_memory(path)
        rows.append(pair(label, path, ours, "parse_structure, same structure as PDB",
                         lambda q=pdb: corvane.parse_structure(q, altloc="all"), peer_path=pdb,
                         peak_MiB=f"{grow / 2**20:.1f}", limit_MiB=f"{(nbytes + 32 * 2**20) / 2**20:.1f}"))
        rows.append(pair(label, path, ours, "gemmi cif.read (syntax only)", lambda: gemmi_syntax(p), slow=True))
        rows.append(pair(label, path, ours, "gemmi + FlatStructure", lambda: gemmi_arrays(p), slow=True))
        rows.append(pair(label, path, ours, "biotite CIFFile + get_structure", lambda: biotite_cif(p),
                         slow=True))
        bcif = as_bcif(path)
        check_biotite(f"{name} BinaryCIF", s, biotite_bcif(bcif))
        rows.append(pair(label, path, ours, "biotite BinaryCIF + get_structure", lambda: biotite_bcif(bcif),
                         slow=True, peer_path=bcif))

        gz = pathlib.Path(p + ".gz")
        if reads_gzip(gz):
            check(np.array_equal(corvane.parse_structure(str(gz), altloc="all").coord, s.coord),
                  f"{name}: gzip coordinates differ")
            gz_label = f"{name}.gz ({os.path.getsize(gz) / 1e6:.0f} MB)"
            ours_gz = lambda q=str(gz): corvane.parse_structure(q, altloc="all")  # noqa: E731
            grow, nbytes = peak_memory(gz)
            rows.append(pair(gz_label, gz, ours_gz, "gemmi + FlatStructure", lambda: gemmi_arrays(gz),
                             slow=True, peak_MiB=f"{grow / 2**20:.1f}",
                             limit_MiB=f"{(nbytes + 32 * 2**20) / 2**20:.1f}"))
            rows.append(pair(gz_label, gz, ours_gz, "biotite CIFFile + get_structure",
                             lambda: biotite_cif(gz), slow=True))
        else:
            print(f"{name}.gz: this build does not read gzip; compressed cases skipped", file=sys.stderr)

        # The first 5%: the tiled copies reuse chain names after six copies,
        # and Biopython refuses a residue it has seen before in a chain.
        part = excerpt(path, 0.05)
        part_label = f"{name} first 5% ({os.path.getsize(part) / 1e6:.1f} MB)"
        sp = corvane.parse_structure(str(part), altloc="all")
        bio_name, bio = biopython_peer(part)
        check(same_rows(sp.coord, bio()), f"{name}: Biopython coordinates differ")
        rows.append(pair(part_label, part, lambda q=str(part): corvane.parse_structure(q, altloc="all"),
                         bio_name, bio, slow=True))
    return rows


if __name__ == "__main__":
    print_table(run())
