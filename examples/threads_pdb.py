"""Read several PDB files at once from Python threads.

parse_pdb releases the interpreter lock while it reads, so threads overlap and
the wall time drops with more threads (up to the number of cores). One
untimed round comes first, so every timing sees the file in the page cache
and the module loaded.
Usage: python examples/threads_pdb.py [file.pdb] [copies]   (default: the sample ensemble, 64)
"""
from __future__ import annotations

import pathlib
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import corvane


def timed(paths: list[str], threads: int) -> float:
    start = time.perf_counter()
    with ThreadPoolExecutor(max_workers=threads) as pool:
        list(pool.map(corvane.parse_pdb, paths))
    return time.perf_counter() - start


def main() -> None:
    default = pathlib.Path(__file__).parent / "data" / "ensemble.pdb"
    path = sys.argv[1] if len(sys.argv) > 1 else str(default)
    copies = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    paths = [path] * copies
    timed(paths, 1)  # warm-up
    one = timed(paths, 1)
    for threads in (1, 2, 4):
        t = timed(paths, threads)
        print(f"{threads} thread(s): {t * 1e3:8.1f} ms for {copies} files, speed-up {one / t:4.2f}x")


if __name__ == "__main__":
    main()
