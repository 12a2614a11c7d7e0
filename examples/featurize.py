"""Per-file work shared by the scaling examples: parse one input file."""
from __future__ import annotations

import pathlib
import sys
from collections.abc import Callable

import numpy as np
import numpy.typing as npt

import corvane

ALIGNMENT_SUFFIXES = {".a3m": corvane.parse_a3m_file, ".sto": corvane.parse_stockholm_file}


def parse_one(path: str) -> tuple[str, "Parsed"]:
    """Parse an alignment (.a3m, .sto) into an Msa or a structure (.pdb) into its model stack."""
    suffix = pathlib.Path(path).suffix
    if suffix in ALIGNMENT_SUFFIXES:
        return path, ALIGNMENT_SUFFIXES[suffix](path)
    if suffix == ".pdb":
        return path, corvane.parse_pdb(path)
    raise ValueError(f"not an alignment or structure file: {path}")


Parsed = corvane.Msa | npt.NDArray[np.float32]


def main(parse_folder: Callable[[str, int], dict[str, Parsed]]) -> None:
    """Command line of the scaling examples: [folder] [workers], then one line per file."""
    folder = sys.argv[1] if len(sys.argv) > 1 else str(pathlib.Path(__file__).parent / "data")
    workers = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    for path, result in parse_folder(folder, workers).items():
        if isinstance(result, corvane.Msa):
            print(f"{path}: alignment of {len(result)} rows, deletion matrix {result.deletion_matrix_np.shape}")
        else:
            print(f"{path}: {result.shape[0]} models x {result.shape[1]} atoms")


def inputs(folder: str | pathlib.Path) -> list[str]:
    root = pathlib.Path(folder)
    return sorted(str(p) for p in root.iterdir() if p.suffix in {".a3m", ".sto", ".pdb"})
