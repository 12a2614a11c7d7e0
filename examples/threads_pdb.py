"""Read several PDB files at once from Python threads.

parse_pdb releases the interpreter lock while it reads, so threads overlap and
the wall time drops with more threads (up to the number of cores).
Usage: python examples/threads_pdb.py file.pdb [copies]
"""
from __future__ import annotations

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
    path = sys.argv[1] if len(sys.argv) > 1 else "examples/data/ensemble.pdb"
    copies = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    paths = [path] * copies
    one = timed(paths, 1)
    for threads in (1, 2, 4):
        t = timed(paths, threads)
        print(f"{threads} thread(s): {t * 1e3:8.1f} ms for {copies} files, speed-up {one / t:4.2f}x")


if __name__ == "__main__":
    main()
