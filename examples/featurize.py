"""Per-file work shared by the scaling examples: parse one input file."""
from __future__ import annotations

import pathlib

import numpy as np
import numpy.typing as npt

import corvane

ALIGNMENT_SUFFIXES = {".a3m": corvane.parse_a3m_file, ".sto": corvane.parse_stockholm_file}


def parse_one(path: str) -> tuple[str, corvane.Msa | npt.NDArray[np.float32]]:
    """Parse an alignment (.a3m, .sto) into an Msa or a structure (.pdb) into its model stack."""
    suffix = pathlib.Path(path).suffix
    if suffix in ALIGNMENT_SUFFIXES:
        return path, ALIGNMENT_SUFFIXES[suffix](path)
    if suffix == ".pdb":
        return path, corvane.parse_pdb(path)
    raise ValueError(f"not an alignment or structure file: {path}")


def inputs(folder: str | pathlib.Path) -> list[str]:
    root = pathlib.Path(folder)
    return sorted(str(p) for p in root.iterdir() if p.suffix in {".a3m", ".sto", ".pdb"})
