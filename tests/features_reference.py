"""A slow, pure-Python statement of the alignment featurisation rules.

`features(msas, ...)` takes (sequences, deletion_matrix, descriptions) triples
(or anything with those attributes) and returns the same dict as
corvane.msa_features, or raises RowError / ValueError with the numbers the
native code must name.
"""
from __future__ import annotations

import re

import numpy as np

HHBLITS = {c: i for i, c in enumerate("ACDEFGHIKLMNPQRSTVWY")}
HHBLITS.update({"B": 2, "Z": 3, "U": 1, "J": 20, "O": 20, "X": 20, "-": 21})

AF3_PROTEIN = {c: i for i, c in enumerate("ARNDCQEGHILKMFPSTWYV")}
AF3_PROTEIN.update({"X": 20, "J": 20, "O": 20, "B": 3, "Z": 6, "U": 4, "-": 21})


def _nucleic(letters: str, first: int) -> dict[str, int]:
    table = {chr(c): 30 for c in range(ord("A"), ord("Z") + 1)}
    table.update({c: first + i for i, c in enumerate(letters)})
    table["-"] = 21
    return table


AF3_RNA = _nucleic("AGCU", 22)
AF3_DNA = _nucleic("AGCT", 26)


def table_for(alphabet: str, poly_type: str) -> dict[str, int]:
    if alphabet == "hhblits":
        if poly_type != "protein":
            raise ValueError("the hhblits alphabet is for protein only")
        return HHBLITS
    return {"protein": AF3_PROTEIN, "rna": AF3_RNA, "dna": AF3_DNA}[poly_type]


# AlphaFold 2's UniProt identifier, with ASCII digits.
_UNIPROT = re.compile(
    r"(?:tr|sp)\|[A-Za-z0-9]{6,10}(?:_[0-9])?\|[A-Za-z0-9]+_(?P<species>[A-Za-z0-9]{1,5})(?:_[0-9]+)?"
)


def species_of(description: str) -> bytes:
    words = description.split()
    if not words:
        return b""
    m = _UNIPROT.fullmatch(words[0].partition("/")[0])
    return m.group("species").encode() if m else b""


class RowError(ValueError):
    """A picked row that is refused: msa, row and, for a character, column and char."""

    def __init__(self, msa, row, column=None, char=None, got=None, expected=None):
        super().__init__(msa, row, column, char, got, expected)
        self.msa, self.row, self.column, self.char = msa, row, column, char
        self.got, self.expected = got, expected


def _fields(m):
    if isinstance(m, tuple):
        return m
    return m.sequences, m.deletion_matrix, m.descriptions


def features(msas, *, alphabet="hhblits", poly_type="protein", dedup=True, max_rows=None):
    table = table_for(alphabet, poly_type)
    msas = [_fields(m) for m in msas]
    if not msas:
        raise ValueError("At least one MSA must be provided.")
    for i, (seqs, _, _) in enumerate(msas):
        if not seqs:
            raise ValueError(f"MSA {i} must contain at least one sequence.")
    width = len(msas[0][0][0])
    seen: set[str] = set()
    codes, deletions, species = [], [], []
    for mi, (seqs, dels, descs) in enumerate(msas):
        for ri, seq in enumerate(seqs):
            if max_rows is not None and len(codes) == max_rows:
                break
            if dedup:
                if seq in seen:
                    continue
                seen.add(seq)
            if len(seq) != width:
                raise RowError(mi, ri, got=len(seq), expected=width)
            if len(dels[ri]) != width:
                raise RowError(mi, ri, got=len(dels[ri]), expected=width)
            row = []
            for ci, ch in enumerate(seq):
                if ch not in table:
                    raise RowError(mi, ri, ci, ch)
                row.append(table[ch])
            codes.append(row)
            deletions.append(list(dels[ri]))
            species.append(species_of(descs[ri]))
    n = len(codes)
    return {
        "deletion_matrix_int": np.array(deletions, dtype=np.int32).reshape(n, width),
        "msa": np.array(codes, dtype=np.int32).reshape(n, width),
        "num_alignments": np.full(width, n, dtype=np.int32),
        "msa_species_identifiers": np.array(species, dtype=np.object_),
    }
