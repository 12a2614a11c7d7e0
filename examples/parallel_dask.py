"""Parse a folder of alignments and structures on a Dask cluster of worker processes.

Usage: python examples/parallel_dask.py [folder] [workers]
"""
from __future__ import annotations

import sys

import numpy as np
import numpy.typing as npt
from distributed import Client, LocalCluster

import corvane
from featurize import inputs, parse_one


def parse_folder(folder: str, workers: int = 2) -> dict[str, corvane.Msa | npt.NDArray[np.float32]]:
    paths = inputs(folder)
    # distributed ships without complete annotations for these two constructors.
    cluster_cm = LocalCluster(  # type: ignore[no-untyped-call]
        n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None)
    with cluster_cm as cluster, Client(cluster) as client:  # type: ignore[no-untyped-call]
        futures = client.map(parse_one, paths)
        results: list[tuple[str, corvane.Msa | npt.NDArray[np.float32]]] = client.gather(futures)
    return dict(results)


def main() -> None:
    folder = sys.argv[1] if len(sys.argv) > 1 else "examples/data"
    workers = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    for path, result in parse_folder(folder, workers).items():
        if isinstance(result, corvane.Msa):
            print(f"{path}: alignment of {len(result)} rows")
        else:
            print(f"{path}: {result.shape[0]} models x {result.shape[1]} atoms")


if __name__ == "__main__":
    main()
