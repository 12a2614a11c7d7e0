"""Large mmCIF inputs for the reader benchmark, built from real entries.

- one model of about 10^6 atoms: the _atom_site rows of 3KPR
  (tests/data/3kpr.cif.gz, 13,434 atoms, 10 chains) copied 75 times with
  shifted coordinates, ids counted on, and each copy's chains renamed (A..Z,
  a..z, 0..9 in turn), after the entry's own header categories;
- a multi-model file: the 2JUY NMR ensemble (tests/data/2juy_first4.cif, 392
  atoms a model) repeated to 2,000 models with jittered coordinates.

Both are also written gzip-compressed, and as PDB files by gemmi, for the
comparison with the PDB reader on the same structure.

    python bench/gen_cif.py            # writes bench/out/*.cif if missing
"""
from __future__ import annotations

import gzip
import pathlib

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent
DATA = ROOT.parent / "tests" / "data"
OUT = ROOT / "out"
_CHAINS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"


def _split(text: str):
    """(text before the _atom_site loop, its tag lines, its row lines, text after)."""
    lines = text.split("\n")
    start = next(i for i, ln in enumerate(lines) if ln.startswith("_atom_site."))
    end = start
    while lines[end].startswith("_atom_site."):
        end += 1
    stop = end
    while stop < len(lines) and lines[stop] and not lines[stop].startswith(("#", "_", "loop_")):
        stop += 1
    return lines[:start], lines[start:end], lines[end:stop], lines[stop:]


def _widths(rows, tags, total):
    """Column widths as the entry aligns them, wide enough for the new ids and coordinates."""
    widths = [max(len(ln.split()[i]) for ln in rows) for i in range(len(tags))]
    names = [t.strip() for t in tags]
    widths[names.index("_atom_site.id")] = len(str(total))
    for c in ("Cartn_x", "Cartn_y", "Cartn_z"):
        widths[names.index(f"_atom_site.{c}")] += 1
    return widths


def _tile(rows, tags, copies, per_copy):
    """Row lines of `copies` copies, in aligned columns; per_copy(k, fields) edits copy k."""
    out = []
    serial = [t.strip() for t in tags].index("_atom_site.id")
    widths = _widths(rows, tags, copies * len(rows))
    n = 0
    for k in range(copies):
        for ln in rows:
            f = ln.split()
            n += 1
            f[serial] = str(n)
            per_copy(k, f)
            out.append(" ".join(v.ljust(w) for v, w in zip(f, widths)))
    return out


def _write(path: pathlib.Path, parts) -> None:
    text = "\n".join(parts) + "\n"
    path.write_text(text)
    with gzip.open(str(path) + ".gz", "wb", compresslevel=6) as g:
        g.write(text.encode())


def _as_pdb(cif: pathlib.Path) -> None:
    import gemmi
    st = gemmi.read_structure(str(cif))
    st.write_pdb(str(cif.with_suffix(".pdb")))


def large(copies: int = 75) -> pathlib.Path:
    path = OUT / f"tiled_{copies}.cif"
    if path.exists():
        return path
    with gzip.open(DATA / "3kpr.cif.gz", "rt") as f:
        head, tags, rows, tail = _split(f.read())
    col = {t.strip().split(".", 1)[1]: i for i, t in enumerate(tags)}
    xyz = [col["Cartn_x"], col["Cartn_y"], col["Cartn_z"]]
    asym = [col["auth_asym_id"]]

    def edit(k, f):
        for j, c in enumerate(xyz):
            f[c] = f"{float(f[c]) + 40.0 * ((k >> j) & 3):.3f}"
        for c in asym:
            f[c] = _CHAINS[(_CHAINS.index(f[c]) + k) % len(_CHAINS)]

    OUT.mkdir(exist_ok=True)
    _write(path, head + tags + _tile(rows, tags, copies, edit) + tail)
    _as_pdb(path)
    return path


def ensemble(models: int = 2000) -> pathlib.Path:
    path = OUT / f"ensemble_{models}.cif"
    if path.exists():
        return path
    head, tags, rows, tail = _split((DATA / "2juy_first4.cif").read_text())
    col = {t.strip().split(".", 1)[1]: i for i, t in enumerate(tags)}
    per_model = len(rows) // 4
    rows = rows[:per_model]
    rng = np.random.default_rng(7)
    jitter = rng.normal(0, 0.3, (models, per_model, 3))
    xyz = [col["Cartn_x"], col["Cartn_y"], col["Cartn_z"]]
    out, n = [], 0
    widths = _widths(rows, tags, models * per_model)
    for m in range(models):
        for a, ln in enumerate(rows):
            f = ln.split()
            n += 1
            f[col["id"]] = str(n)
            f[col["pdbx_PDB_model_num"]] = str(m + 1)
            for j, c in enumerate(xyz):
                f[c] = f"{float(f[c]) + jitter[m, a, j]:.3f}"
            out.append(" ".join(v.ljust(w) for v, w in zip(f, widths)))
    OUT.mkdir(exist_ok=True)
    _write(path, head + tags + out + tail)
    _as_pdb(path)
    return path


if __name__ == "__main__":
    for p in (large(), ensemble()):
        print(p, p.stat().st_size // 2**20, "MiB")
