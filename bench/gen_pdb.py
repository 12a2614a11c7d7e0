"""Large PDB inputs for the reader benchmark, built from a real entry.

The coordinate records of tests/data/1hvr.pdb are copied many times with
shifted and jittered coordinates and written back in the entry's own fixed
columns ("%8.3f"), so the files look like real ones: ATOM and HETATM records,
TER records between copies, a header, MODEL/ENDMDL blocks for the trajectory.

    python bench/gen_pdb.py            # writes bench/out/*.pdb if missing
"""
from __future__ import annotations

import os
import pathlib

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent
SOURCE = ROOT.parent / "tests" / "data" / "1hvr.pdb"
OUT = ROOT / "out"


def _source():
    lines = SOURCE.read_text().splitlines()
    header = [ln for ln in lines[:40] if not ln.startswith(("ATOM", "HETATM"))]
    records = [ln.ljust(80) for ln in lines if ln.startswith(("ATOM  ", "HETATM"))]
    xyz = np.array([[float(r[30:38]), float(r[38:46]), float(r[46:54])] for r in records])
    return header, records, xyz


_CHAINS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"


def _lines(records, xyz, copy=0, serial=0, relabel=True):
    """Coordinate records with new coordinates. Copy c of the entry gets its
    own chain letter and residue numbers, so that every residue stays
    distinct: both chains of the entry become chain _CHAINS[c % 62], chain B's
    residues move up by 100 and every further round of 62 copies by 300."""
    out = []
    chain = _CHAINS[copy % len(_CHAINS)]
    offset = 300 * (copy // len(_CHAINS))
    for i, (r, (x, y, z)) in enumerate(zip(records, xyz.tolist())):
        if not relabel:
            out.append(f"{r[:30]}{x:8.3f}{y:8.3f}{z:8.3f}{r[54:]}")
            continue
        seq = int(r[22:26]) + offset + (100 if r[21] == "B" else 0)
        out.append(f"{r[:6]}{(serial + i + 1) % 100000:5d}{r[11:21]}{chain}{seq:4d}{r[26:30]}"
                   f"{x:8.3f}{y:8.3f}{z:8.3f}{r[54:]}")
    return out


def one_model(n_atoms: int, path: pathlib.Path, seed: int = 1) -> pathlib.Path:
    """One model of about n_atoms atoms: copies of the entry on a grid, jittered."""
    header, records, xyz = _source()
    rng = np.random.default_rng(seed)
    copies = -(-n_atoms // len(records))
    side = int(np.ceil(copies ** (1 / 3)))
    spacing = 1200.0 / side  # keeps every coordinate inside the 8-column field
    centre = xyz.mean(axis=0)
    tmp = path.with_suffix(".tmp")
    with open(tmp, "w") as f:
        f.write("\n".join(header) + "\n")
        written = 0
        for c in range(copies):
            i, j, k = c % side, (c // side) % side, c // (side * side)
            shift = np.array([i, j, k]) * spacing - 600.0 + spacing / 2 - centre
            take = min(len(records), n_atoms - written)
            moved = xyz[:take] + shift + rng.normal(0, 0.05, (take, 3))
            f.write("\n".join(_lines(records[:take], moved, c, written)) + "\nTER\n")
            written += take
        f.write("END\n")
    os.replace(tmp, path)
    return path


def trajectory(n_models: int, n_atoms: int, path: pathlib.Path, seed: int = 2) -> pathlib.Path:
    """n_models models of n_atoms atoms: the entry plus a shifted partial copy,
    moving by a small random walk with thermal jitter."""
    header, records, xyz = _source()
    rng = np.random.default_rng(seed)
    reps = -(-n_atoms // len(records))
    base = np.concatenate([xyz + [25.0 * r, 0, 0] for r in range(reps)])[:n_atoms]
    lines = [ln for r in range(reps) for ln in _lines(records, xyz, r, r * len(records))]
    recs = lines[:n_atoms]
    drift = np.zeros(3)
    tmp = path.with_suffix(".tmp")
    with open(tmp, "w") as f:
        f.write("\n".join(header) + "\n")
        for m in range(n_models):
            drift += rng.normal(0, 0.02, 3)
            moved = base + drift + rng.normal(0, 0.3, base.shape)
            f.write(f"MODEL     {m + 1:4d}\n")
            f.write("\n".join(_lines(recs, moved, relabel=False)) + "\nTER\nENDMDL\n")
        f.write("END\n")
    os.replace(tmp, path)
    return path


def inputs(quick: bool) -> dict[str, pathlib.Path]:
    """The two benchmark inputs (smaller ones when quick), generated on first use."""
    OUT.mkdir(exist_ok=True)
    if quick:
        sizes = {"one_model": (100_000,), "trajectory": (50, 3000)}
    else:
        sizes = {"one_model": (1_000_000,), "trajectory": (500, 3000)}
    paths = {}
    for name, args in sizes.items():
        p = OUT / f"{name}_{'_'.join(map(str, args))}.pdb"
        if not p.exists():
            (one_model if name == "one_model" else trajectory)(*args, p)
        paths[name] = p
    return paths


if __name__ == "__main__":
    for quick in (True, False):
        for name, p in inputs(quick).items():
            print(f"{p}  {p.stat().st_size / 1e6:.1f} MB")
