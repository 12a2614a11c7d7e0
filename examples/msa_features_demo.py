"""Three alignment files of one query to the model's MSA features in one call.

A structure-prediction pipeline searches UniRef90 and MGnify (jackhmmer,
Stockholm) and BFD (HHblits, A3M) for the same query, then merges the hits
into one feature dict, dropping rows repeated across the searches. The files
in examples/data are small cuts of the benchmark's search results
(bench/make_feature_inputs.py: hmmsearch -A hits of sequences emitted from the
Pfam protein-kinase HMM in HMMER's tutorial, BFD converted with HH-suite's
reformat.pl).

    python examples/msa_features_demo.py [uniref90.sto bfd.a3m mgnify.sto]

Prints the feature shapes and the time against a Python featuriser written the
way AlphaFold 2 writes it (a dict lookup per residue, a set, a regex per row), best of five calls each.
"""
from __future__ import annotations

import re
import sys
import time
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

import corvane

DATA = Path(__file__).parent / "data"
DEFAULT = [DATA / "uniref90_hits.sto", DATA / "bfd_hits.a3m", DATA / "mgnify_hits.sto"]

AA_TO_ID = {c: i for i, c in enumerate("ACDEFGHIKLMNPQRSTVWY")}
AA_TO_ID.update({"B": 2, "Z": 3, "U": 1, "J": 20, "O": 20, "X": 20, "-": 21})
UNIPROT = re.compile(r"^(?:tr|sp)\|[A-Za-z0-9]{6,10}(?:_\d)?\|[A-Za-z0-9]+_([A-Za-z0-9]{1,5})(?:_\d+)?$")


Rows = tuple[list[str], list[list[int]], list[str]]


def python_features(msas: Sequence[Rows]) -> dict[str, npt.NDArray[Any]]:
    """The featurisation loop of AlphaFold 2's data pipeline, over plain lists."""
    seen: set[str] = set()
    codes: list[list[int]] = []
    deletions: list[list[int]] = []
    species: list[bytes] = []
    for seqs, dels, descs in msas:
        for seq, row, desc in zip(seqs, dels, descs):
            if seq in seen:
                continue
            seen.add(seq)
            codes.append([AA_TO_ID[c] for c in seq])
            deletions.append(row)
            words = desc.split()
            m = UNIPROT.match(words[0].partition("/")[0]) if words else None
            species.append(m.group(1).encode() if m else b"")
    width = len(msas[0][0][0])
    return {
        "deletion_matrix_int": np.array(deletions, dtype=np.int32),
        "msa": np.array(codes, dtype=np.int32),
        "num_alignments": np.array([len(codes)] * width, dtype=np.int32),
        "msa_species_identifiers": np.array(species, dtype=np.object_),
    }


def best_time(fn: Callable[[], object], runs: int = 5) -> float:
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def read(path: Path) -> corvane.Msa:
    if path.suffix == ".a3m":
        return corvane.parse_a3m_file(str(path))
    return corvane.parse_stockholm_file(str(path))


def main() -> None:
    paths = [Path(p) for p in sys.argv[1:]] or DEFAULT
    msas = [read(p) for p in paths]

    lists = [(m.sequences, m.deletion_matrix, m.descriptions) for m in msas]
    features = corvane.msa_features(msas)
    reference = python_features(lists)
    ours = best_time(lambda: corvane.msa_features(msas))
    theirs = best_time(lambda: python_features(lists))

    for key, value in features.items():
        assert np.array_equal(value, reference[key]) and value.dtype == reference[key].dtype, key
        print(f"{key:24s} {str(value.dtype):7s} {value.shape}")
    rows_in = sum(len(m) for m in msas)
    named = sum(1 for s in features["msa_species_identifiers"] if s)
    print(f"{rows_in} rows in, {features['msa'].shape[0]} after dropping repeats, {named} with a species")
    print(f"msa_features {ours * 1e3:.2f} ms, Python featuriser {theirs * 1e3:.2f} ms "
          f"({theirs / ours:.0f}x)")


if __name__ == "__main__":
    main()
