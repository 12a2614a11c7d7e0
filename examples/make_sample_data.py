"""Regenerates examples/data from the shipped test entries.

Usage: python examples/make_sample_data.py [folder]   (default: examples/data)

ensemble.pdb: chain A of PDB entry 1HVR (HIV-1 protease) as five models, the
first as deposited and the others rotated and jittered, as an NMR-like ensemble.
"""
import pathlib
import shutil
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "tests" / "data"
DST = ROOT / "examples" / "data"


def ensemble() -> str:
    atoms = [l for l in (SRC / "1hvr.pdb").read_text().splitlines()
             if l.startswith("ATOM  ") and l[21] == "A"]
    xyz = np.array([[float(l[30:38]), float(l[38:46]), float(l[46:54])] for l in atoms])
    rng = np.random.default_rng(2026)
    out = []
    for m in range(5):
        a = 0.08 * m
        rot = np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1]])
        moved = (xyz - xyz.mean(0)) @ rot.T + xyz.mean(0) + [0.5 * m, 0, 0]
        if m:
            moved += rng.normal(0, 0.15 + 0.05 * m, moved.shape)
        out.append(f"MODEL     {m + 1:4d}")
        for line, (x, y, z) in zip(atoms, moved):
            out.append(f"{line[:30]}{x:8.3f}{y:8.3f}{z:8.3f}{line[54:]}")
        out.append("ENDMDL")
    out.append("END")
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    dst = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else DST
    dst.mkdir(exist_ok=True)
    (dst / "ensemble.pdb").write_text(ensemble())
    shutil.copy(SRC / "hhsuite_query.a3m", dst / "query.a3m")
    shutil.copy(SRC / "fn3.sto", dst / "query.sto")
