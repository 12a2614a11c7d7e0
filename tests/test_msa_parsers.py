"""A3M and Stockholm parsing: the rules on small texts, a differential test
against tests/msa_reference.py, real alignments, and file reading."""
import os
import pathlib
import random
import subprocess
import sys
import threading

import numpy as np
import pytest

import corvane
import msa_reference as ref

DATA = pathlib.Path(__file__).parent / "data"


def triple(m):
    assert m.deletion_matrix_np.shape == (len(m), m.deletion_matrix_np.shape[1])
    return m.sequences, m.deletion_matrix, m.descriptions


A3M_CASES = [
    ">q\nACdeF-\n>t\nAC-G\n", (["ACF-", "AC-G"], [[0, 0, 2, 0], [0] * 4], ["q", "t"]),
    ">q desc text\nAB\nCD\n", (["ABCD"], [[0] * 4], ["q desc text"]),
    "> spaced\nA\n", (["A"], [[0]], [" spaced"]),
    "  >q  \r\n  AC  \r\n", (["AC"], [[0, 0]], ["q"]),
    "#A3M#\n>q\n\nA\n#A3M#\nC\n", (["AC"], [[0, 0]], ["q"]),
    "AC\n>q\nDE\n", (["ACDE"], [[0] * 4], ["q"]),
    "ACDE\n", ([], [], []),
    "", ([], [], []),
    ">a\n>b\n", (["", ""], [[], []], ["a", "b"]),
    ">q\nacGT\n", (["GT"], [[2, 0]], ["q"]),
    ">q\nGTac\n", (["GT"], [[0, 0]], ["q"]),
    ">q\nA.c*\n", (["A.*"], [[0, 0, 1]], ["q"]),
    ">q\nAé\n", (["AÃ©"], [[0, 0, 0]], ["q"]),
    ">q\nA B\n", (["A B"], [[0, 0, 0]], ["q"]),  # inner spaces are columns
    "\ufeff>q\nA\n>t\nC\n", (["A", "C"], [[0], [0]], ["q", "t"]),  # leading byte-order mark
    ">q\x85\xa0\u3000\nA\u2003\n", (["A"], [[0]], ["q"]),  # U+0085, U+00A0, U+2003, U+3000 trimmed
    ">q\x1c\nA\x1f\n", (["A\x1f"], [[0, 0]], ["q\x1c"]),  # U+001C..U+001F are not White_Space
    ">q\nA\r\rB\n", (["A\r\rB"], [[0] * 4], ["q"]),  # a lone CR inside a line stays
    "\n\n>q\nA", (["A"], [[0]], ["q"]),  # last line without a line feed
]


@pytest.mark.parametrize("text, expected", list(zip(A3M_CASES[::2], A3M_CASES[1::2])))
def test_a3m_rules(text, expected):
    assert triple(corvane.parse_a3m(text)) == expected
    assert ref.parse_a3m(text) == expected


def test_a3m_empty_record_shapes():
    for text in ("", "ACDE\n", "#only\n"):
        m = corvane.parse_a3m(text)
        assert len(m) == 0 and m.deletion_matrix_np.shape == (0, 0)
    assert corvane.parse_a3m(">a\n>b\n").deletion_matrix_np.shape == (2, 0)


@pytest.mark.parametrize(
    "text, row, desc, got, first",
    [
        (">q\nACD\n>t one\nAC\n", 1, "t one", 2, 3),
        (">q\nAC\n>t\nAC\n>u\nACDE\n", 2, "u", 4, 2),
        (">q\n\n>t\nA\n", 1, "t", 1, 0),
    ],
)
def test_a3m_ragged_rows_are_refused(text, row, desc, got, first):
    with pytest.raises(ValueError) as info:
        corvane.parse_a3m(text)
    msg = str(info.value)
    assert f"row {row}" in msg and f"'{desc}'" in msg and str(got) in msg and str(first) in msg


STO_CASES = [
    "# STOCKHOLM 1.0\n#=GF ID x\nq AC-DE\nt1 ACGDE\nt2 A--D\n//\n",
    (["ACDE", "ACDE", "A-D-"], [[0] * 4, [0, 0, 1, 0], [0] * 4], ["q", "t1", "t2"]),
    "q AC\nt A-\n\nq -D\nt GD\n", (["ACD", "A-D"], [[0] * 3, [0, 0, 1]], ["q", "t"]),
    "q AC\nt A-\nu CC\n\nu GG\nq -D\nt GD\n",  # names in another order in the second block
    (["ACD", "A-D", "CCG"], [[0] * 3, [0, 0, 1], [0, 0, 1]], ["q", "t", "u"]),
    "q AC\nt\nt AC extra tokens\n", (["AC", "AC"], [[0, 0], [0, 0]], ["q", "t"]),
    "q A.C\nt ABC\n", (["A.C", "ABC"], [[0] * 3, [0] * 3], ["q", "t"]),
    "q AC\nt ac\n", (["AC", "ac"], [[0, 0], [0, 0]], ["q", "t"]),
    "q A-C\nt AXCYYYY\n", (["AC", "AC"], [[0, 0], [0, 1]], ["q", "t"]),  # beyond the query: ignored
    "q A\n//\nq C\n", (["AC"], [[0, 0]], ["q"]),
    "q A\n//\nt C\n", (["A", "C"], [[0], [0]], ["q", "t"]),
    "# STOCKHOLM 1.0\n#=GC SS_cons ..\n//\n", ([], [], []),
    "", ([], [], []),
    "q ---\nt ABC\n", (["", ""], [[], []], ["q", "t"]),
    "q --A-\nt BCAD\n", (["A", "A"], [[0], [2]], ["q", "t"]),  # residues after the last column dropped
    "q A-B\nt /-/\n", (["AB", "//"], [[0, 0], [0, 0]], ["q", "t"]),
    "q\u00a0A\u2003\u2003C\n", (["A"], [[0]], ["q"]),  # tokens split at any White_Space run
    "\ufeffq AC\n", (["AC"], [[0, 0]], ["q"]),
    "/ A\nq/ B\n", (["A", "B"], [[0], [0]], ["/", "q/"]),  # a lone "/" is not "//"
    "q Aé-\nt A-éB\n", (["AÃ©", "A-Ã"], [[0, 0, 0], [0, 0, 0]], ["q", "t"]),
]


@pytest.mark.parametrize("text, expected", list(zip(STO_CASES[::2], STO_CASES[1::2])))
def test_stockholm_rules(text, expected):
    assert triple(corvane.parse_stockholm(text)) == expected
    assert ref.parse_stockholm(text) == expected


# --- differential: random texts against the reference -----------------------

ALPHABET = list("ACDEFGHIKLMNPQRSTVWYacdey-.*#>/ \t\r") + [
    "\n", "\n", "\n", "\n", "\x85", "\xa0", "\u2003", "\u3000", "\x1c", "é", "\u2603", "\ufeff", "\x0b"]


def random_texts(seed, n):
    rng = random.Random(seed)
    for _ in range(n):
        yield "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(0, 120)))


def structured_a3m(rng, rows, width):
    lines = ["#A3M#"]
    for r in range(rows):
        lines.append(">" + rng.choice(["", " ", "s"]) + str(r) + rng.choice(["", " desc", "\t x"]))
        seq = "".join(rng.choice("ACDE-") + "".join(rng.choice("acdxy") for _ in range(rng.choice([0, 0, 0, 2])))
                      for _ in range(width))
        cut = rng.randrange(len(seq) + 1)
        lines += [seq[:cut], rng.choice(["", "  "]) + seq[cut:]]
    return rng.choice(["\n", "\r\n"]).join(lines)


def structured_stockholm(rng, rows, width, blocks):
    names = [f"seq{r}/{r}-{r + 9}" for r in range(rows)]
    rows_text = {n: "".join(rng.choice("ACDEacd-.") for _ in range(width * blocks)) for n in names}
    out = ["# STOCKHOLM 1.0", "#=GF ID test"]
    for b in range(blocks):
        order = names[:1] + rng.sample(names[1:], len(names) - 1)
        for n in order:
            piece = rows_text[n][b * width:(b + 1) * width]
            out.append(f"{n}{rng.choice([' ', '   ', chr(9)])}{piece}")
            out.append(f"#=GR {n} PP {'9' * len(piece)}")
        out.append("")
    out.append("//")
    return "\n".join(out) + "\n"


def agree(native, reference, text):
    try:
        expected = reference(text)
    except ValueError:
        with pytest.raises(ValueError):
            native(text)
        return
    assert triple(native(text)) == expected, repr(text)


@pytest.mark.parametrize("seed", range(4))
def test_a3m_matches_reference(seed):
    for text in random_texts(seed, 400):
        agree(corvane.parse_a3m, ref.parse_a3m, text)
    rng = random.Random(100 + seed)
    for _ in range(20):
        agree(corvane.parse_a3m, ref.parse_a3m, structured_a3m(rng, rng.randrange(1, 30), rng.randrange(0, 40)))


@pytest.mark.parametrize("seed", range(4))
def test_stockholm_matches_reference(seed):
    for text in random_texts(seed, 400):
        agree(corvane.parse_stockholm, ref.parse_stockholm, text)
    rng = random.Random(200 + seed)
    for _ in range(20):
        text = structured_stockholm(rng, rng.randrange(1, 30), rng.randrange(1, 30), rng.randrange(1, 4))
        agree(corvane.parse_stockholm, ref.parse_stockholm, text)


def test_large_input_on_the_pool_matches_reference():
    # Large enough to be split over the worker pool.
    rng = random.Random(7)
    a3m = structured_a3m(rng, 2000, 60)
    sto = structured_stockholm(rng, 600, 50, 3)
    assert triple(corvane.parse_a3m(a3m)) == ref.parse_a3m(a3m)
    assert triple(corvane.parse_stockholm(sto)) == ref.parse_stockholm(sto)


# --- real alignments ---------------------------------------------------------

@pytest.mark.parametrize("name", ["globins4.sto", "fn3.sto"])
def test_real_stockholm(name):
    path = DATA / name
    text = path.read_text()
    m = corvane.parse_stockholm_file(str(path))
    assert triple(m) == ref.parse_stockholm(text) == triple(corvane.parse_stockholm(text))
    names = [l.split()[0] for l in text.splitlines() if l.strip() and not l.startswith(("#", "//"))]
    first = names[0]
    query = "".join(l.split()[1] for l in text.splitlines() if l.split()[:1] == [first])
    assert m.descriptions == list(dict.fromkeys(names))
    assert m.deletion_matrix_np.shape == (len(m), len(query) - query.count("-"))
    # The query row is the query without its gaps and has no insertions.
    assert m.sequences[0] == query.replace("-", "") and not m.deletion_matrix_np[0].any()


@pytest.mark.parametrize("name", ["globins4.sto", "fn3.sto"])
def test_real_stockholm_rows_as_biopython_reads_them(name):
    AlignIO = pytest.importorskip("Bio.AlignIO")
    m = corvane.parse_stockholm_file(str(DATA / name))
    bio = AlignIO.read(str(DATA / name), "stockholm")
    assert m.descriptions == [r.id for r in bio]
    # Residues are kept or counted, never lost, for rows as long as the query
    # when the query's last column is a match column (true for both files).
    for row, seq, counts in zip(bio, m.sequences, m.deletion_matrix):
        residues = sum(c.isalpha() for c in str(row.seq))
        assert sum(c.isalpha() for c in seq) + sum(counts) == residues


def test_real_a3m():
    path = DATA / "hhsuite_query.a3m"
    text = path.read_text()
    m = corvane.parse_a3m_file(str(path))
    assert len(m) == text.count("\n>") + text.startswith(">")
    assert m.descriptions[0].startswith("sp|Q5VUD6|FA69B_HUMAN")
    assert triple(m) == ref.parse_a3m(text)
    lengths = {len(s) for s in m.sequences}
    assert lengths == {m.deletion_matrix_np.shape[1]}
    assert m.deletion_matrix_np.sum() > 0 and all(s == s.upper() for s in m.sequences)


# --- files -------------------------------------------------------------------

PARSERS = [(corvane.parse_a3m, corvane.parse_a3m_file), (corvane.parse_stockholm, corvane.parse_stockholm_file)]


@pytest.mark.parametrize("parse_text, parse_file", PARSERS)
def test_file_errors(tmp_path, parse_text, parse_file):
    for path, message in [
        (str(tmp_path / "missing"), "No such file or directory (os error 2)"),
        (str(tmp_path), "Is a directory (os error 21)"),
        (str(tmp_path) + "\0x", "file name contained an unexpected NUL byte"),
    ]:
        with pytest.raises(OSError) as info:
            parse_file(path)
        assert type(info.value) is OSError and str(info.value) == message
        assert info.value.errno is None
    for bad in (b">q\nA\xff\n", b">q\nA\xc3", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xc0\xaf"):
        (tmp_path / "bad").write_bytes(bad)
        with pytest.raises(OSError, match="^stream did not contain valid UTF-8$"):
            parse_file(str(tmp_path / "bad"))
    with pytest.raises(TypeError, match="argument 'path'"):
        parse_file(3)


@pytest.mark.parametrize("parse_text, parse_file", PARSERS)
def test_file_equals_text_across_chunks(tmp_path, parse_text, parse_file):
    # Several MB so that lines straddle the reader's buffer boundaries, plus one
    # line longer than the buffer and a byte-order mark at the start.
    rng = random.Random(3)
    if parse_text is corvane.parse_a3m:
        long_row = "A" + "a" * 7_200_000 + "C" * 399  # 400 columns, 7.2 M insertions
        text = "\ufeff" + structured_a3m(rng, 3000, 400) + "\n>long\n" + long_row + "\n"
    else:
        text = "\ufeff" + structured_stockholm(rng, 800, 400, 4) + "long " + "-" * 9_000_000 + "\n"
    path = tmp_path / "input"
    path.write_text(text, encoding="utf-8")
    expected = ref.parse_a3m if parse_text is corvane.parse_a3m else ref.parse_stockholm
    try:
        want = expected(text)
    except ValueError:
        with pytest.raises(ValueError):
            parse_file(str(path))
        with pytest.raises(ValueError):
            parse_text(text)
        return
    assert triple(parse_file(str(path))) == triple(parse_text(text)) == want
    # One bad byte far into the file still fails the whole read.
    raw = path.read_bytes()
    path.write_bytes(raw[: len(raw) - 10] + b"\xff" + raw[len(raw) - 10:])
    with pytest.raises(OSError, match="^stream did not contain valid UTF-8$"):
        parse_file(str(path))


def test_concurrent_parses_give_the_same_records():
    rng = random.Random(11)
    a3m = structured_a3m(rng, 1500, 80)
    sto = structured_stockholm(rng, 400, 80, 3)
    want = (triple(corvane.parse_a3m(a3m)), triple(corvane.parse_stockholm(sto)))
    results, errors = [], []

    def work():
        try:
            for _ in range(5):
                results.append((triple(corvane.parse_a3m(a3m)), triple(corvane.parse_stockholm(sto))))
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and len(results) == 20 and all(r == want for r in results)


def test_text_argument_checks():
    with pytest.raises(TypeError, match="argument 'a3m_string'"):
        corvane.parse_a3m(b">q\nA\n")
    with pytest.raises(TypeError, match="argument 'stockholm_string'"):
        corvane.parse_stockholm(None)
    assert corvane.parse_a3m(a3m_string=">q\nA\n").sequences == ["A"]
    assert corvane.parse_stockholm(stockholm_string="q A\n").sequences == ["A"]
    with pytest.raises(UnicodeEncodeError):
        corvane.parse_a3m(">q\n\ud800\n")


def test_stockholm_file_does_not_keep_markup(tmp_path):
    # About 60 MB of markup around a small alignment: reading the file must
    # cost far less than the file, as dropped lines are never stored.
    path = tmp_path / "markup.sto"
    with open(path, "w") as f:
        f.write("# STOCKHOLM 1.0\n")
        for block in range(30):
            for r in range(200):
                f.write(f"s{r} {'AC-D' * 10}\n")
                f.write(f"#=GR s{r} PP {'9' * 10000}\n")
            f.write("#=GC RF " + "x" * 40 + "\n\n")
        f.write("//\n")
    code = (
        "import sys, corvane\n"
        "def status(key):\n"
        "    line = next(l for l in open('/proc/self/status') if l.startswith(key))\n"
        "    return int(line.split()[1]) * 1024\n"
        "open('/proc/self/clear_refs', 'w').write('5')  # resets the peak (VmHWM)\n"
        "before = status('VmRSS')\n"
        "m = corvane.parse_stockholm_file(sys.argv[1])\n"
        "grown = status('VmHWM') - before\n"
        "print(len(m), m.deletion_matrix_np.shape[1], grown)\n"
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    out = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True,
                         check=True, env=env)
    rows, cols, grown = map(int, out.stdout.split())
    assert (rows, cols) == (200, 30 * 30)
    assert path.stat().st_size > 60e6 and grown < 25e6
