"""Msa record costs: deletion_matrix_np on a 150,000 x 545 record and a pickle
round trip of a 20,000 x 545 record, each beside what a user of a pure-Python
parser would do (np.array over the list of lists; pickling the plain lists).

Run: PYTHONPATH=build/<name> python bench/bench_msa_record.py
"""
from __future__ import annotations

import pickle
import random

import numpy as np

import corvane
from harness import QUICK, Row, check, median_time, print_table

COLS = 545


def make(rows: int, seed: int = 1):
    rng = np.random.default_rng(seed)
    counts = rng.integers(0, 4, size=(rows, COLS), dtype=np.int32)
    counts[rng.random((rows, COLS)) < 0.9] = 0  # mostly zeros, as in real alignments
    r = random.Random(seed)
    seqs = ["".join(r.choice("ACDEFGHIKLMNPQRSTVWY-") for _ in range(COLS))] * rows
    descs = [f"UniRef100_{i:08d} n=1 Tax=x" for i in range(rows)]
    return seqs, counts, descs


def run() -> list[Row]:
    rows = []
    big = 15_000 if QUICK else 150_000
    seqs, counts, descs = make(big)
    m = corvane.Msa(seqs, counts, descs)
    as_lists = counts.tolist()
    check(np.array_equal(m.deletion_matrix_np, np.array(as_lists, dtype=np.int32)), "deletion_matrix_np")
    ours = median_time(lambda: m.deletion_matrix_np, repeat=5)
    peer = median_time(lambda: np.array(as_lists, dtype=np.int32), repeat=3, min_time=0)
    rows.append(Row("deletion_matrix_np", f"{big} x {COLS}", ours, "np.array(list of lists)", peer,
                    {"MB": round(counts.nbytes / 1e6)}))
    del m, as_lists

    small = 2_000 if QUICK else 20_000
    seqs, counts, descs = seqs[:small], counts[:small], descs[:small]
    m = corvane.Msa(seqs, counts, descs)
    plain = (seqs, counts.tolist(), descs)
    back = pickle.loads(pickle.dumps(m))
    check(back.sequences == seqs and back.descriptions == descs
          and np.array_equal(back.deletion_matrix_np, counts), "pickle round trip")
    blob = pickle.dumps(m, protocol=pickle.HIGHEST_PROTOCOL)
    ours = median_time(lambda: pickle.loads(pickle.dumps(m, protocol=pickle.HIGHEST_PROTOCOL)), repeat=5)
    peer = median_time(lambda: pickle.loads(pickle.dumps(plain, protocol=pickle.HIGHEST_PROTOCOL)), repeat=3)
    rows.append(Row("pickle dumps+loads", f"{small} x {COLS}", ours, "pickle of plain lists", peer,
                    {"pickle MB": round(len(blob) / 1e6, 1)}))
    return rows


if __name__ == "__main__":
    print_table(run())
