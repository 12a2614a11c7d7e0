"""Parse a folder of alignments and structures on a pool of worker processes.

The Msa objects and arrays come back to the parent by pickling.
Usage: python examples/parallel_processes.py [folder] [workers]
"""
from __future__ import annotations

import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import numpy.typing as npt

import corvane
from featurize import inputs, parse_one


def parse_folder(folder: str, workers: int = 2) -> dict[str, corvane.Msa | npt.NDArray[np.float32]]:
    paths = inputs(folder)
    with ProcessPoolExecutor(max_workers=workers) as pool:
        return dict(pool.map(parse_one, paths))


def main() -> None:
    folder = sys.argv[1] if len(sys.argv) > 1 else "examples/data"
    workers = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    for path, result in parse_folder(folder, workers).items():
        if isinstance(result, corvane.Msa):
            print(f"{path}: alignment of {len(result)} rows, deletion matrix {result.deletion_matrix_np.shape}")
        else:
            print(f"{path}: {result.shape[0]} models x {result.shape[1]} atoms")


if __name__ == "__main__":
    main()
