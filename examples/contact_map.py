"""A residue contact map over a trajectory, from atom contacts found as arrays.

For every frame, find_interface_contacts_np gives the atom pairs closer than the
cutoff as an (n, 2) int32 array; the atoms' residue numbers turn them into a
residue-by-residue map, and the maps are averaged over the frames: the fraction
of frames in which two residues touch. Nothing per pair runs in Python.

Usage: python examples/contact_map.py [file.pdb] [cutoff] [out.npy]
(defaults: examples/data/ensemble.pdb, five models of HIV-1 protease chain A, 4.5 A)
"""
from __future__ import annotations

import pathlib
import sys

import numpy as np

import corvane

DATA = pathlib.Path(__file__).resolve().parent / "data" / "ensemble.pdb"


def residue_of_atoms(path: pathlib.Path) -> np.ndarray:
    """Residue index (0, 1, ... in file order) of each atom of the first model."""
    keys: list[tuple[str, str]] = []
    with open(path) as fh:
        for line in fh:
            if line.startswith(("ATOM  ", "HETATM")):
                keys.append((line[21], line[22:27]))  # chain, residue number + insertion code
            elif line.startswith("ENDMDL"):
                break
    index: dict[tuple[str, str], int] = {}
    return np.array([index.setdefault(k, len(index)) for k in keys], np.int64)


def contact_map(frames: np.ndarray, residue: np.ndarray, cutoff: float) -> np.ndarray:
    """Fraction of frames in which each pair of residues has atoms closer than cutoff."""
    n_res = int(residue.max()) + 1
    counts = np.zeros((n_res, n_res), np.int64)
    for coords in frames:
        pairs = corvane.find_interface_contacts_np(coords, coords, cutoff)
        seen = np.zeros((n_res, n_res), bool)
        seen[residue[pairs[:, 0]], residue[pairs[:, 1]]] = True
        counts += seen
    return counts / len(frames)


def main() -> None:
    path = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else DATA
    cutoff = float(sys.argv[2]) if len(sys.argv) > 2 else 4.5
    frames = corvane.parse_pdb(str(path))  # (models, atoms, 3) float32
    residue = residue_of_atoms(path)
    if len(residue) != frames.shape[1]:
        sys.exit(f"{path}: {len(residue)} atoms in the first model, {frames.shape[1]} per frame")
    fraction = contact_map(frames, residue, cutoff)
    n_res = len(fraction)
    # residues more than two apart along the chain, counted once
    far = np.triu(np.ones((n_res, n_res), bool), k=3)
    print(f"{frames.shape[0]} frames, {frames.shape[1]} atoms, {n_res} residues, cutoff {cutoff} A")
    print(f"residue pairs (|i - j| > 2) in contact in every frame: {int((fraction[far] == 1).sum())}")
    print(f"in some frames only: {int(((fraction[far] > 0) & (fraction[far] < 1)).sum())}")
    if len(sys.argv) > 3:
        np.save(sys.argv[3], fraction)
        print(f"map written to {sys.argv[3]}")


if __name__ == "__main__":
    main()
