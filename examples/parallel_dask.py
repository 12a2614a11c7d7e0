"""Parse a folder of alignments and structures on a Dask cluster of worker processes.

Needs Dask's `distributed`, which corvane itself does not: pip install "corvane[examples]"
(or "dask[distributed]").
Usage: python examples/parallel_dask.py [folder] [workers]
"""
from __future__ import annotations

import sys

try:
    from distributed import Client, LocalCluster
except ImportError:
    sys.exit('parallel_dask.py needs Dask\'s distributed: pip install "dask[distributed]"')

from featurize import Parsed, inputs, main, parse_one


def parse_folder(folder: str, workers: int = 2) -> dict[str, Parsed]:
    paths = inputs(folder)
    # distributed ships without complete annotations for these two constructors.
    cluster_cm = LocalCluster(  # type: ignore[no-untyped-call]
        n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None)
    with cluster_cm as cluster, Client(cluster) as client:  # type: ignore[no-untyped-call]
        futures = client.map(parse_one, paths)
        results: list[tuple[str, Parsed]] = client.gather(futures)
    return dict(results)


if __name__ == "__main__":
    main(parse_folder)
