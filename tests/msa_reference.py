"""A small, slow, pure-Python statement of the A3M and Stockholm reading rules.

The tests compare the native parsers against it on hand-written and random
texts. It works on the same terms as the native code: lines split at "\\n",
trimmed of Unicode White_Space characters, rows converted byte by byte on the
UTF-8 encoding, a byte of 128 or more standing for the character of that code.
"""
from __future__ import annotations

import re

INT32_MAX = 2**31 - 1

# The characters with the Unicode White_Space property.
WHITE_SPACE = (
    "\t\n\x0b\x0c\r \x85\xa0\u1680"
    + "".join(chr(c) for c in range(0x2000, 0x200B))
    + "\u2028\u2029\u202f\u205f\u3000"
)
_WS_RUN = re.compile("[" + re.escape(WHITE_SPACE) + "]+")


def _lines(text: str):
    if text.startswith("\ufeff"):
        text = text[1:]
    for raw in text.split("\n"):
        line = raw.strip(WHITE_SPACE)
        if line:
            yield line


def _chars(byte_values) -> str:
    return "".join(chr(b) for b in byte_values)


def parse_a3m(text: str):
    """(sequences, deletion_matrix, descriptions); ValueError for ragged rows."""
    descriptions: list[str] = []
    raw: list[str] = [""]
    for line in _lines(text):
        if line.startswith("#"):
            continue
        if line.startswith(">"):
            if descriptions:
                raw.append("")
            descriptions.append(line[1:])
        else:
            raw[-1] += line
    if not descriptions:
        return [], [], []
    sequences, matrix = [], []
    for row in raw:
        out, counts, counter = [], [], 0
        for b in row.encode("utf-8"):
            if 97 <= b <= 122:
                counter = min(counter + 1, INT32_MAX)
            else:
                out.append(b)
                counts.append(counter)
                counter = 0
        sequences.append(_chars(out))
        matrix.append(counts)
    width = len(matrix[0])
    for i, counts in enumerate(matrix):
        if len(counts) != width:
            raise ValueError(f"row {i} has {len(counts)} columns, the first row {width}")
    return sequences, matrix, descriptions


def parse_stockholm(text: str):
    """(sequences, deletion_matrix, descriptions)."""
    rows: dict[str, bytes] = {}
    for line in _lines(text):
        if line.startswith("#") or line.startswith("//"):
            continue
        tokens = _WS_RUN.split(line)
        if len(tokens) < 2:
            continue
        name, piece = tokens[0], tokens[1].encode("utf-8")
        rows[name] = rows.get(name, b"") + piece
    if not rows:
        return [], [], []
    query = next(iter(rows.values()))
    matches = [p for p, b in enumerate(query) if b != ord("-")]
    sequences, matrix = [], []
    for row in rows.values():
        sequences.append(_chars(row[p] if p < len(row) else ord("-") for p in matches))
        counts, counter = [], 0
        for q, b in zip(query, row):
            if q != ord("-"):
                counts.append(counter)
                counter = 0
            elif b != ord("-"):
                counter = min(counter + 1, INT32_MAX)
        counts += [0] * (len(matches) - len(counts))
        matrix.append(counts)
    return sequences, matrix, list(rows)
