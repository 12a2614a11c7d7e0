"""Parse a folder of alignments and structures on a pool of worker processes.

The Msa objects and arrays come back to the parent by pickling.
Usage: python examples/parallel_processes.py [folder] [workers]
"""
from __future__ import annotations

from concurrent.futures import ProcessPoolExecutor

from featurize import Parsed, inputs, main, parse_one


def parse_folder(folder: str, workers: int = 2) -> dict[str, Parsed]:
    paths = inputs(folder)
    with ProcessPoolExecutor(max_workers=workers) as pool:
        return dict(pool.map(parse_one, paths))


if __name__ == "__main__":
    main(parse_folder)
