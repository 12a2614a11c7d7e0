"""Pure-Python A3M and Stockholm parsers, in the style of the AlphaFold data
pipeline, used as the peer that the alignment benchmarks compare against.

They follow the exact reading rules of corvane's parsers, so their results can
be compared element for element:

- lines end at "\\n" only (a "\\r" before it is stripped as white space) and
  are stripped of Unicode White_Space characters: not Python's str.strip()
  set, which also removes U+001C..U+001F;
- sequence text is taken byte by byte from its UTF-8 encoding, each byte
  becoming the character with that code (so "é" is two columns, "Ã©");
- only ASCII "a".."z" count as insertions in A3M (str.islower() would also
  take "ß" or "à");
- a UTF-8 byte-order mark at the very start of the text is skipped;
- A3M: "#" lines are skipped anywhere; sequence lines before the first header
  prefix the first record; without any header the result is empty; rows with
  a different number of match columns than the first raise ValueError;
- Stockholm: the first name is the query; its non-"-" positions are the match
  columns; rows shorter than the query are padded with "-" and count 0; lines
  after "//" continue the alignment.

Each parser returns (sequences, deletion_matrix, descriptions), the
deletion matrix a list of lists of int.

    python bench/peer_msa.py --self-test
"""
from __future__ import annotations

import re
import string
import sys

# The characters with the Unicode White_Space property.
WHITE_SPACE = ("\t\n\v\f\r \x85\xa0\u1680"
               + "".join(chr(c) for c in range(0x2000, 0x200B))
               + "\u2028\u2029\u202f\u205f\u3000")
# Python's str.isspace()/str.split() also split at these; White_Space does not.
_NOT_WHITE_SPACE_BUT_ISSPACE = "\x1c\x1d\x1e\x1f"
_WS_RUN = re.compile("[" + re.escape(WHITE_SPACE) + "]+")

_BOM = "\ufeff"
_DELETION_TABLE = str.maketrans("", "", string.ascii_lowercase)


def _lines(text: str):
    """Stripped, non-empty lines of `text`, split at line feeds only."""
    if text.startswith(_BOM):
        text = text[1:]
    for line in text.split("\n"):
        line = line.strip(WHITE_SPACE)
        if line:
            yield line


def _as_bytes_text(s: str) -> str:
    """The UTF-8 bytes of s, each as the character with the same code."""
    return s if s.isascii() else s.encode("utf-8").decode("latin-1")


def _tokens(line: str) -> list[str]:
    for ch in _NOT_WHITE_SPACE_BUT_ISSPACE:
        if ch in line:
            return _WS_RUN.split(line, 2)
    return line.split(None, 2)


def parse_fasta_like(a3m_string: str) -> tuple[list[str], list[str]]:
    descriptions: list[str] = []
    sequences: list[str] = []
    parts: list[str] = []
    for line in _lines(a3m_string):
        first = line[0]
        if first == "#":
            continue
        if first == ">":
            if descriptions:
                sequences.append("".join(parts))
                parts = []
            descriptions.append(line[1:])
        else:
            parts.append(line)
    if not descriptions:
        return [], []
    sequences.append("".join(parts))
    return sequences, descriptions


def parse_a3m(a3m_string: str):
    raw_sequences, descriptions = parse_fasta_like(a3m_string)
    deletion_matrix = []
    aligned = []
    for raw in raw_sequences:
        seq = _as_bytes_text(raw)
        deletion_vec = []
        deletion_count = 0
        for ch in seq:
            if "a" <= ch <= "z":
                deletion_count += 1
            else:
                deletion_vec.append(deletion_count)
                deletion_count = 0
        deletion_matrix.append(deletion_vec)
        aligned.append(seq.translate(_DELETION_TABLE))
    if deletion_matrix:
        width = len(deletion_matrix[0])
        for i, row in enumerate(deletion_matrix):
            if len(row) != width:
                raise ValueError(
                    f"A3M row {i} ({descriptions[i]!r}) has {len(row)} match columns, "
                    f"but the first row has {width}")
    return aligned, deletion_matrix, descriptions


def parse_stockholm(stockholm_string: str):
    name_to_parts: dict[str, list[str]] = {}
    for line in _lines(stockholm_string):
        if line[0] == "#" or line.startswith("//"):
            continue
        tokens = _tokens(line)
        if len(tokens) < 2:
            continue
        name, piece = tokens[0], tokens[1]
        parts = name_to_parts.get(name)
        if parts is None:
            name_to_parts[name] = [piece]
        else:
            parts.append(piece)
    if not name_to_parts:
        return [], [], []

    descriptions = list(name_to_parts)
    rows = [_as_bytes_text("".join(p)) for p in name_to_parts.values()]
    query = rows[0]
    keep_columns = [i for i, res in enumerate(query) if res != "-"]
    width = len(keep_columns)
    query_len = len(query)

    msa = []
    deletion_matrix = []
    for sequence in rows:
        if len(sequence) >= query_len:
            msa.append("".join([sequence[c] for c in keep_columns]))
        else:
            n = len(sequence)
            msa.append("".join([sequence[c] if c < n else "-" for c in keep_columns]))
        deletion_vec = []
        deletion_count = 0
        for seq_res, query_res in zip(sequence, query):
            if query_res != "-":
                deletion_vec.append(deletion_count)
                deletion_count = 0
            elif seq_res != "-":
                deletion_count += 1
        if len(deletion_vec) < width:
            deletion_vec.extend([0] * (width - len(deletion_vec)))
        deletion_matrix.append(deletion_vec)
    return msa, deletion_matrix, descriptions


def _read(path) -> str:
    with open(path, "rb") as fh:
        return fh.read().decode("utf-8")


def parse_a3m_file(path):
    return parse_a3m(_read(path))


def parse_stockholm_file(path):
    return parse_stockholm(_read(path))


# ---------------------------------------------------------------------------
# Self-test: the reading rules on small texts with known answers.

_A3M_CASES = [
    # (text, sequences, deletion matrix, descriptions)
    (">q\nACdeF-\n>t\nAC-G\n", ["ACF-", "AC-G"], [[0, 0, 2, 0], [0, 0, 0, 0]], ["q", "t"]),
    (">q desc text\nAB\nCD\n", ["ABCD"], [[0, 0, 0, 0]], ["q desc text"]),
    ("> spaced\nA\n", ["A"], [[0]], [" spaced"]),
    ("  >q  \r\n  AC  \r\n", ["AC"], [[0, 0]], ["q"]),
    ("#A3M#\n>q\n\nA\n#A3M#\nC\n", ["AC"], [[0, 0]], ["q"]),
    ("AC\n>q\nDE\n", ["ACDE"], [[0, 0, 0, 0]], ["q"]),
    ("ACDE\n", [], [], []),
    ("", [], [], []),
    (">a\n>b\n", ["", ""], [[], []], ["a", "b"]),
    (">q\nacGT\n", ["GT"], [[2, 0]], ["q"]),
    (">q\nGTac\n", ["GT"], [[0, 0]], ["q"]),
    (">q\nA.c*\n", ["A.*"], [[0, 0, 1]], ["q"]),
    (">q\n\u00e9\n", ["\u00c3\u00a9"], [[0, 0]], ["q"]),
    (">q\nA C\n", ["A C"], [[0, 0, 0]], ["q"]),
    # No trailing line feed; a lone "\r" inside a line is a column.
    (">q\nAC", ["AC"], [[0, 0]], ["q"]),
    (">q\nA\rC\r\n", ["A\rC"], [[0, 0, 0]], ["q"]),
    # U+0085 and U+00A0 are White_Space and stripped; U+001C is not.
    ("\x85>q\xa0\nAC\n", ["AC"], [[0, 0]], ["q"]),
    (">q\n\x1cAC\n", ["\x1cAC"], [[0, 0, 0]], ["q"]),
    # Insertions are ASCII a..z only: "ß" (two UTF-8 bytes) is two columns.
    (">q\n\u00dfa\n", ["\u00c3\u009f"], [[0, 0]], ["q"]),
    # A byte-order mark at the start is skipped, so the first record stays.
    ("\ufeff>q\nAC\n>t\nDE\n", ["AC", "DE"], [[0, 0], [0, 0]], ["q", "t"]),
]

_STO_CASES = [
    ("# STOCKHOLM 1.0\n#=GF ID x\nq AC-DE\nt1 ACGDE\nt2 A--D\n//\n",
     ["ACDE", "ACDE", "A-D-"], [[0, 0, 0, 0], [0, 0, 1, 0], [0, 0, 0, 0]], ["q", "t1", "t2"]),
    ("q AC\nt A-\n\nq -D\nt GD\n", ["ACD", "A-D"], [[0, 0, 0], [0, 0, 1]], ["q", "t"]),
    ("q A-\nt AG\nu A-\n\nu C\nq C\nt D\n", ["AC", "AD", "AC"], [[0, 0], [0, 1], [0, 0]],
     ["q", "t", "u"]),
    ("q AC\nq\nt GD extra tokens\n", ["AC", "GD"], [[0, 0], [0, 0]], ["q", "t"]),
    ("q A.C\nt ABC\n", ["A.C", "ABC"], [[0, 0, 0], [0, 0, 0]], ["q", "t"]),
    ("q AC\nt ac\n", ["AC", "ac"], [[0, 0], [0, 0]], ["q", "t"]),
    ("q A-C\nt AGCTT\n", ["AC", "AC"], [[0, 0], [0, 1]], ["q", "t"]),
    ("q A\n//\nq C\n", ["AC"], [[0, 0]], ["q"]),
    ("# STOCKHOLM 1.0\n#=GC RF xx\n//\n", [], [], []),
    ("", [], [], []),
    ("q ---\nt A-C\n", ["", ""], [[], []], ["q", "t"]),
    # Tokens split at White_Space runs (U+00A0, tab); U+001F is part of a token.
    ("q\xa0\tAC\nt\x1fx GD\n", ["AC", "GD"], [[0, 0], [0, 0]], ["q", "t\x1fx"]),
    # "/" alone is one token and skipped; "//" with text after it is skipped too.
    ("q A\n/\n//x y\nq C\n", ["AC"], [[0, 0]], ["q"]),
    # Byte positions: "é" in the query is two match columns.
    ("q \u00e9-A\nt GGGA\n", ["\u00c3\u00a9A", "GGA"], [[0, 0, 0], [0, 0, 1]], ["q", "t"]),
    ("\ufeff# STOCKHOLM 1.0\nq AC\n", ["AC"], [[0, 0]], ["q"]),
]


def self_test() -> int:
    failures = 0

    ws_py = {chr(c) for c in range(sys.maxunicode + 1) if chr(c).isspace()}
    if ws_py - set(_NOT_WHITE_SPACE_BUT_ISSPACE) != set(WHITE_SPACE):
        print("FAIL: White_Space set differs from str.isspace() minus U+001C..U+001F")
        failures += 1

    for parse, cases in (("parse_a3m", _A3M_CASES), ("parse_stockholm", _STO_CASES)):
        fn = globals()[parse]
        for text, seqs, dm, descs in cases:
            got = fn(text)
            if got != (seqs, dm, descs):
                print(f"FAIL {parse}({text!r}):\n  got      {got}\n  expected {(seqs, dm, descs)}")
                failures += 1

    try:
        parse_a3m(">q\nACD\n>t\nAC\n")
    except ValueError as e:
        if "row 1" not in str(e) or "'t'" not in str(e):
            print(f"FAIL: ragged A3M message does not name the row: {e}")
            failures += 1
    else:
        print("FAIL: ragged A3M was accepted")
        failures += 1

    total = len(_A3M_CASES) + len(_STO_CASES) + 2
    print(f"{total - failures}/{total} self-test checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        raise SystemExit(self_test())
    for path in sys.argv[1:]:
        parse = parse_a3m_file if path.endswith(".a3m") else parse_stockholm_file
        seqs, dm, descs = parse(path)
        print(f"{path}: {len(seqs)} rows x {len(dm[0]) if dm else 0} columns")
