"""A pure-Python MSA featuriser written the way AlphaFold 2's data pipeline
writes make_msa_features: a dictionary lookup per residue, a set of the
sequences already seen, and the UniProt regular expression per description.
The featuriser benchmark times it beside corvane.msa_features on machines
where AlphaFold's own code (PyPI: alphafold-colabfold) cannot be installed.

`dedup=True` is AlphaFold 2's own function; `dedup=False` is the copy in
alphafold-colabfold, which has the set commented out.

    python bench/peer_features.py --self-test    # against alphafold-colabfold
"""
from __future__ import annotations

import re
import sys
from typing import NamedTuple, Sequence

import numpy as np

HHBLITS_AA_TO_ID = {
    "A": 0, "B": 2, "C": 1, "D": 2, "E": 3, "F": 4, "G": 5, "H": 6, "I": 7, "J": 20, "K": 8,
    "L": 9, "M": 10, "N": 11, "O": 20, "P": 12, "Q": 13, "R": 14, "S": 15, "T": 16, "U": 1,
    "V": 17, "W": 18, "X": 20, "Y": 19, "Z": 3, "-": 21,
}

_UNIPROT_PATTERN = re.compile(
    r"""
    ^
    (?:tr|sp)
    \|
    (?P<AccessionIdentifier>[A-Za-z0-9]{6,10})
    (?:_\d)?
    \|
    (?:[A-Za-z0-9]+)
    _
    (?P<SpeciesIdentifier>([A-Za-z0-9]){1,5})
    (?:_\d+)?
    $
    """,
    re.VERBOSE)


class Msa(NamedTuple):
    sequences: Sequence[str]
    deletion_matrix: Sequence[Sequence[int]]
    descriptions: Sequence[str]


def _species(description: str) -> str:
    split = description.split()
    if not split:
        return ""
    identifier = split[0].partition("/")[0]
    matches = re.search(_UNIPROT_PATTERN, identifier.strip())
    return matches.group("SpeciesIdentifier") if matches else ""


def make_msa_features(msas: Sequence[Msa], dedup: bool = True) -> dict:
    if not msas:
        raise ValueError("At least one MSA must be provided.")
    int_msa = []
    deletion_matrix = []
    species_ids = []
    seen_sequences = set()
    for msa_index, msa in enumerate(msas):
        if not msa.sequences:
            raise ValueError(f"MSA {msa_index} must contain at least one sequence.")
        for sequence_index, sequence in enumerate(msa.sequences):
            if dedup:
                if sequence in seen_sequences:
                    continue
                seen_sequences.add(sequence)
            int_msa.append([HHBLITS_AA_TO_ID[res] for res in sequence])
            deletion_matrix.append(msa.deletion_matrix[sequence_index])
            species_ids.append(_species(msa.descriptions[sequence_index]).encode("utf-8"))
    num_res = len(msas[0].sequences[0])
    num_alignments = len(int_msa)
    features = {}
    features["deletion_matrix_int"] = np.array(deletion_matrix, dtype=np.int32)
    features["msa"] = np.array(int_msa, dtype=np.int32)
    features["num_alignments"] = np.array([num_alignments] * num_res, dtype=np.int32)
    features["msa_species_identifiers"] = np.array(species_ids, dtype=np.object_)
    return features


def same_features(a: dict, b: dict) -> bool:
    if list(a) != list(b):
        return False
    for key in a:
        x, y = a[key], b[key]
        if x.dtype != y.dtype or x.shape != y.shape:
            return False
        if key == "msa_species_identifiers":
            if list(x) != list(y):
                return False
        elif not np.array_equal(x, y):
            return False
    return True


def self_test() -> int:
    try:
        from alphafold.data import msa_identifiers, parsers, pipeline
    except ImportError as e:
        print(f"alphafold-colabfold not installed ({e}); nothing to compare against")
        return 0
    descriptions = ["tr|A0A146SKV9|A0A146SKV9_FUNHE/1-99 x", "sp|P0C2L1_1|A3X1_LOXLA_12", "UniRef90_X",
                    "", " sp|ABCDEF|N_E", "sp|ABCDE|N_E", "MGYP000000000001", "tr|Q|Q_HUMANS"]
    for d in descriptions:
        assert _species(d) == msa_identifiers.get_identifiers(d).species_id, d
    seqs = ["ACDEFGHIKLMNPQRSTVWY", "BZUJOX--ACDEFGHIKLMN", "ACDEFGHIKLMNPQRSTVWY", "-" * 20]
    dm = [[i % 4] * 20 for i in range(4)]
    ours = [Msa(seqs, dm, descriptions[:4]), Msa(seqs[::-1], dm, descriptions[4:])]
    theirs = [parsers.Msa(sequences=m.sequences, deletion_matrix=m.deletion_matrix,
                          descriptions=m.descriptions) for m in ours]
    assert same_features(make_msa_features(ours, dedup=False), pipeline.make_msa_features(theirs))
    print("peer_features: matches alphafold.data.pipeline.make_msa_features")
    return 0


if __name__ == "__main__":
    if "--self-test" in sys.argv:
        raise SystemExit(self_test())
    print(__doc__)
