"""parse_pdb: record rules, coordinate fields, model stacking and file errors."""
from __future__ import annotations

import os
import pathlib
import random
from concurrent.futures import ThreadPoolExecutor
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import corvane

DATA = pathlib.Path(__file__).parent / "data"
REAL = DATA / "1hvr.pdb"  # HIV-1 protease with a cyclic urea inhibitor: 1890 ATOM/HETATM records

# Bytes 6..30 and 54..80 of an ordinary ATOM record, around the coordinates.
_MIDDLE = "    1  N   PRO A   1    "
_TAIL = "  1.00 39.83           N  "


def atom(x="   1.000", y="   2.000", z="   3.000", rec="ATOM  ", tail=_TAIL) -> str:
    for f in (x, y, z):
        assert len(f.encode()) == 8, f
    return rec + _MIDDLE + x + y + z + tail


def write(tmp_path, content, name="t.pdb") -> str:
    p = tmp_path / name
    p.write_bytes(content if isinstance(content, bytes) else content.encode())
    return str(p)


def parse_text(tmp_path, text) -> np.ndarray:
    return corvane.parse_pdb(write(tmp_path, text))


_F32_HALFWAY_TO_OVERFLOW = Fraction(2) ** 128 - Fraction(2) ** 103


def nearest_f32(text: str) -> np.float32:
    """The float32 nearest to the decimal `text` (ties to even), from exact rationals."""
    t = text.strip()
    negative = t.startswith("-")
    q = abs(Fraction(Decimal(t)))
    if q >= _F32_HALFWAY_TO_OVERFLOW:
        v = np.float32(np.inf)
    else:
        with np.errstate(over="ignore"):
            c = np.float32(float(q))
        cands = [c, np.nextafter(c, np.float32(np.inf)), np.nextafter(c, np.float32(0))]
        cands = [x for x in cands if np.isfinite(x)]
        v = min(cands, key=lambda x: (abs(Fraction(float(x)) - q),
                                      int(np.array(x).view(np.uint32)) & 1))
    return np.float32(-v) if negative else v


def bits(a) -> np.ndarray:
    return np.asarray(a, dtype=np.float32).view(np.uint32)


# --------------------------------------------------------------------------- real file


def test_real_entry():
    ours = corvane.parse_pdb(str(REAL))
    assert ours.dtype == np.float32 and ours.shape == (1, 1890, 3) and ours.flags.c_contiguous
    np.testing.assert_array_equal(ours[0, 0], np.float32([-12.735, 38.918, 31.287]))
    np.testing.assert_array_equal(ours[0, -1], np.float32([-8.574, 16.252, 31.962]))
    try:
        import gemmi
    except ImportError:
        return
    st = gemmi.read_structure(str(REAL))
    ref = np.array([[c.atom.pos.x, c.atom.pos.y, c.atom.pos.z] for c in st[0].all()],
                   dtype=np.float32)
    # gemmi groups atoms by chain, so compare as sorted sets of rows.
    order = lambda a: a[np.lexsort(a.T[::-1])]  # noqa: E731
    np.testing.assert_array_equal(order(ours[0]), order(ref))


def test_crlf_reads_like_lf_across_buffer_edges(tmp_path):
    raw = REAL.read_bytes()
    lf = corvane.parse_pdb(str(REAL))
    crlf = corvane.parse_pdb(write(tmp_path, raw.replace(b"\n", b"\r\n")))
    np.testing.assert_array_equal(bits(lf), bits(crlf))


def test_models_of_a_real_entry(tmp_path):
    # Three copies of the entry as an ensemble, with a different shift per model.
    lines = REAL.read_text().splitlines()
    coords = [ln for ln in lines if ln.startswith(("ATOM  ", "HETATM"))]
    out = []
    for m in range(3):
        out.append(f"MODEL     {m + 1:4d}")
        for ln in coords:
            x = float(ln[30:38]) + 10 * m
            out.append(f"{ln[:30]}{x:8.3f}{ln[38:]}")
        out.append("TER")
        out.append("ENDMDL")
    out.append("END")
    got = parse_text(tmp_path, "\n".join(out) + "\n")
    single = corvane.parse_pdb(str(REAL))[0]
    assert got.shape == (3, 1890, 3)
    for m in range(3):
        np.testing.assert_allclose(got[m, :, 0], single[:, 0] + 10 * m, atol=1e-3)
        np.testing.assert_array_equal(got[m, :, 1:], single[:, 1:])


# --------------------------------------------------------------------------- record rules

A = atom("   1.000", "   2.000", "   3.000")
B = atom("   4.000", "   5.000", "   6.000", rec="HETATM")
C = atom("   7.000", "   8.000", "   9.000")
P_A, P_B, P_C = [1, 2, 3], [4, 5, 6], [7, 8, 9]

RECORD_CASES = {
    "atom and hetatm, no MODEL": ([A, B], [[P_A, P_B]]),
    "two MODEL blocks": (["MODEL 1", A, B, "ENDMDL", "MODEL 2", C, A, "ENDMDL"],
                         [[P_A, P_B], [P_C, P_A]]),
    "empty MODEL block is not a model": (["MODEL 1", "ENDMDL", "MODEL 2", A, "ENDMDL",
                                          "MODEL 3", "TER", "ENDMDL"], [[P_A]]),
    "atoms before the first MODEL": ([A, "MODEL 1", B, "ENDMDL"], [[P_A], [P_B]]),
    "MODEL alone splits, anything may follow": ([A, "MODEL", B, "MODELXYZ", C],
                                                [[P_A], [P_B], [P_C]]),
    "ENDMDL without MODEL splits": ([A, "ENDMDL", B], [[P_A], [P_B]]),
    "reading goes on after END": ([A, "END", B], [[P_A, P_B]]),
    "other records ignored": (["HEADER    TEST", "REMARK   2", "ANISOU" + A[6:], "TER", A,
                               "CONECT    1    2", "MASTER", "ENDMD"], [[P_A]]),
    "serial run into the record name": (["ATOM1" + A[5:], "ATOMS" + A[5:], B], [[P_B]]),
    "lower case record": (["atom  " + A[6:], "hetatm" + B[6:], C], [[P_C]]),
    "leading blank": ([" " + A, C], [[P_C]]),
    "54-byte line is read": ([A[:54]], [[P_A]]),
    "53-byte line is ignored": ([A[:53], C], [[P_C]]),
    "bad field drops the whole line": ([atom(z="     1,5"), atom(y="        "), C], [[P_C]]),
    "nothing accepted": (["HEADER    NOTHING HERE", "END"], []),
    "empty file": ([], []),
}


@pytest.mark.parametrize("lines, expected", RECORD_CASES.values(), ids=RECORD_CASES.keys())
def test_record_rules(tmp_path, lines, expected):
    got = parse_text(tmp_path, "".join(ln + "\n" for ln in lines))
    want = (np.array(expected, dtype=np.float32) if expected
            else np.zeros((0, 0, 3), dtype=np.float32))
    assert got.dtype == np.float32 and got.flags.c_contiguous
    assert got.shape == want.shape
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("ending", ["\n", "\r\n"])
def test_line_endings_and_last_line(tmp_path, ending):
    # A CR before LF belongs to the line end (the 53-byte line stays short).
    # The last line needs no line end; a lone CR there stays part of its line
    # and here falls inside the trimmed z field.
    text = ending.join([A, A[:53], B[:54]]) + ending + C[:53] + "\r"
    got = parse_text(tmp_path, text)
    np.testing.assert_array_equal(got, np.float32([[P_A, P_B, P_C]]))


def test_lone_cr_is_not_a_line_end(tmp_path):
    got = parse_text(tmp_path, A + "\r" + B + "\n")
    np.testing.assert_array_equal(got, np.float32([[P_A]]))


# --------------------------------------------------------------------------- numbers

NUMBER_CASES = [
    "   1.000", "  -1.500", "+2.25   ", "  1.5e2 ", "1.5E+2  ", "  15e-1 ", "1.e1    ",
    "  .5e1  ", "    1.  ", "     .25", "  -0.000", "0.1     ", "16777216", "16777217",
    "99999999", "-9999.99", "33554431", "1e-45   ", "7e-46   ", "8e-46   ", "-1e-50  ",
    "1.2e-38 ", "3.402e38", "  1e-400", "0e999999",
]


@pytest.mark.parametrize("field", NUMBER_CASES)
def test_fields_round_to_nearest_float(tmp_path, field):
    got = parse_text(tmp_path, atom(x=field) + "\n")
    assert bits(got[0, 0, 0]) == bits(nearest_f32(field))


SPECIAL_CASES = {
    "  inf   ": np.inf, "-INF    ": -np.inf, "+inf    ": np.inf, "Infinity": np.inf,
    "iNfInItY": np.inf, "1e39    ": np.inf, "-1e39   ": -np.inf, "3.403e38": np.inf,
    "  1e400 ": np.inf, "-1e99999": -np.inf,
}


@pytest.mark.parametrize("field, value", SPECIAL_CASES.items())
def test_out_of_range_and_infinity(tmp_path, field, value):
    got = parse_text(tmp_path, atom(x=field) + "\n")
    assert got[0, 0, 0] == value


@pytest.mark.parametrize("field, negative", [("  nan   ", False), ("  -NaN  ", True),
                                             ("   +nAn ", False)])
def test_nan(tmp_path, field, negative):
    x = parse_text(tmp_path, atom(x=field) + "\n")[0, 0, 0]
    assert np.isnan(x) and bool(np.signbit(x)) == negative


@pytest.mark.parametrize("field", [
    "        ", "     1,5", "   1 5  ", "      . ", "      - ", "    +   ", "     e5 ", "    1e  ",
    "   1e+  ", "  1.2.3 ", "    0x10", "   infx ", "  nan(1)", "     --1", "   in f ",
    "    1_0 ", "   +-1  ", "  1.5e2x", "\u0661\u0662.0  ", "   1e1.5",
])
def test_rejected_fields_drop_the_line(tmp_path, field):
    got = parse_text(tmp_path, atom(x=field) + "\n" + C + "\n")
    np.testing.assert_array_equal(got, np.float32([[P_C]]))


@pytest.mark.parametrize("field", ["\t  1.250", "1.250\t\x0b\x0c", "\u00a0 1.250",
                                   "1.25\u3000 ", "\u20031.25 "])
def test_fields_are_trimmed_of_unicode_white_space(tmp_path, field):
    got = parse_text(tmp_path, atom(x=field) + "\n")
    assert got[0, 0, 0] == np.float32(1.25)


def _random_field(rng: random.Random) -> str:
    kind = rng.randrange(5)
    if kind == 0:  # the common %8.3f form
        return f"{rng.uniform(-999.999, 9999.999):8.3f}"
    if kind == 1:  # eight significant digits, beyond the exact-integer range of float
        digits = str(rng.randrange(16777216, 99999999))
        cut = rng.randrange(0, 9)
        return (digits[:cut] + "." + digits[cut:])[:8].rjust(8) if cut < 8 else digits
    if kind == 2:  # short mantissa with an exponent, across the whole float range
        return f"{rng.randrange(1, 9999)}e{rng.randrange(-49, 39)}"[:8].ljust(8)
    if kind == 3:  # few digits in the subnormal range
        return f"{rng.uniform(1, 9):.2f}e-{rng.randrange(38, 46)}"[:8].ljust(8)
    return f"{rng.uniform(-1, 1):8.6f}"[:8]


def test_random_fields_are_correctly_rounded(tmp_path):
    rng = random.Random(20261212)
    fields = [_random_field(rng) for _ in range(3 * 4000)]
    lines = [atom(*fields[i:i + 3]) for i in range(0, len(fields), 3)]
    got = parse_text(tmp_path, "\n".join(lines) + "\n")
    want = np.array([nearest_f32(f) for f in fields], dtype=np.float32).reshape(1, -1, 3)
    assert got.shape == want.shape
    mismatch = np.nonzero(bits(got) != bits(want))
    assert mismatch[0].size == 0, [fields[3 * j + k] for j, k in zip(mismatch[1], mismatch[2])][:5]


# --------------------------------------------------------------------------- long lines


def test_lines_longer_than_the_buffer(tmp_path):
    # Long lines of every kind, with multi-byte characters cut by the 8192-byte
    # buffer edges and line ends that fall on them.
    filler = "é" * 6000 + "x"  # 12001 bytes
    lines = [
        "REMARK 99 " + filler,
        A + filler,
        "MODEL" + filler,
        B + filler * 3,
        "ENDMDL" + " " * 8186,  # exactly 8192 bytes before its line end
        C + "\u4e2d" * 4000,
    ]
    got = parse_text(tmp_path, "\r\n".join(lines))
    np.testing.assert_array_equal(got, np.float32([[P_A], [P_B], [P_C]]))


def test_many_short_and_long_lines_in_any_mix(tmp_path):
    rng = random.Random(7)
    lines, want = [], []
    for i in range(3000):
        x = f"{i / 8:8.3f}"
        pad = "" if rng.random() < 0.9 else "#" * rng.randrange(0, 20000)
        lines.append(atom(x=x) + pad)
        want.append([i / 8, 2, 3])
    got = parse_text(tmp_path, "\n".join(lines))
    np.testing.assert_array_equal(got, np.float32([want]))


# --------------------------------------------------------------------------- unequal models

UNEQUAL_CASES = {
    "fewer": (["MODEL 1", A, B, "ENDMDL", "MODEL 2", A, B, "ENDMDL", "MODEL 3", A, "ENDMDL"],
              "model 3 has 1 atoms, but the first model has 2"),
    "more, in the last model without ENDMDL": ([A, "MODEL 2", A, B],
                                               "model 2 has 2 atoms, but the first model has 1"),
    "empty models are not counted": (["MODEL 1", A, "ENDMDL", "MODEL 2", "ENDMDL", "MODEL 3",
                                      A, B, C, "ENDMDL"],
                                     "model 2 has 3 atoms, but the first model has 1"),
}


@pytest.mark.parametrize("lines, message", UNEQUAL_CASES.values(), ids=UNEQUAL_CASES.keys())
def test_models_of_different_sizes_are_refused(tmp_path, lines, message):
    with pytest.raises(ValueError) as e:
        parse_text(tmp_path, "\n".join(lines) + "\n")
    assert type(e.value) is ValueError and str(e.value) == message


def test_ensemble_with_differing_hydrogens_names_sizes(tmp_path):
    lines = REAL.read_text().splitlines()
    coords = [ln for ln in lines if ln.startswith(("ATOM  ", "HETATM"))]
    text = "\n".join(["MODEL 1", *coords, "ENDMDL", "MODEL 2", *coords, "ENDMDL",
                      "MODEL 3", *coords[2:], "ENDMDL"])
    with pytest.raises(ValueError, match=r"^model 3 has 1888 atoms, but the first model has 1890$"):
        parse_text(tmp_path, text)


# --------------------------------------------------------------------------- errors


def _expect_os_error(path, message):
    with pytest.raises(OSError) as e:
        corvane.parse_pdb(path)
    assert type(e.value) is OSError
    assert str(e.value) == message
    assert e.value.errno is None and e.value.filename is None


def test_missing_file(tmp_path):
    _expect_os_error(str(tmp_path / "absent.pdb"), "No such file or directory (os error 2)")


def test_directory(tmp_path):
    _expect_os_error(str(tmp_path), "Is a directory (os error 21)")


def test_nul_in_path(tmp_path):
    _expect_os_error(str(tmp_path) + "/a\0b.pdb", "file name contained an unexpected NUL byte")


@pytest.mark.skipif(hasattr(os, "geteuid") and os.geteuid() == 0, reason="root reads anything")
def test_unreadable_file(tmp_path):
    p = write(tmp_path, A)
    os.chmod(p, 0)
    _expect_os_error(p, "Permission denied (os error 13)")


INVALID_UTF8 = {
    "in a REMARK": A.encode() + b"\nREMARK \xff\n" + B.encode(),
    "in a coordinate line": atom().encode()[:60] + b"\xc3\x28\n",
    "in an ignored short line": b"\x80\n" + A.encode(),
    "surrogate": A.encode() + b"\nREMARK \xed\xa0\x80\n",
    "overlong": b"REMARK \xc0\xaf\n" + A.encode(),
    "cut off at the end of the file": A.encode() + b"\nREMARK \xe4\xb8",
    "deep inside a long line": b"REMARK " + b"x" * 20000 + b"\xfe" + b"\n" + A.encode(),
    "after END": A.encode() + b"\nEND\nREMARK \xff\n",
}


@pytest.mark.parametrize("content", INVALID_UTF8.values(), ids=INVALID_UTF8.keys())
def test_invalid_utf8_anywhere(tmp_path, content):
    _expect_os_error(write(tmp_path, content), "stream did not contain valid UTF-8")


@pytest.mark.parametrize("arg", [None, 3, bytearray(b"/tmp/x.pdb")])
def test_path_must_be_a_path(arg):
    with pytest.raises(TypeError, match="path"):
        corvane.parse_pdb(arg)


def test_str_subclass_and_keyword(tmp_path):
    class P(str):
        pass

    p = write(tmp_path, A)
    np.testing.assert_array_equal(corvane.parse_pdb(path=P(p)), np.float32([[P_A]]))


def _open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc")
def test_failing_paths_leak_no_descriptor(tmp_path):
    bad_utf8 = write(tmp_path, INVALID_UTF8["in a REMARK"], "bad.pdb")
    unequal = write(tmp_path, "\n".join(UNEQUAL_CASES["fewer"][0]), "unequal.pdb")
    paths = [str(tmp_path / "absent.pdb"), str(tmp_path), bad_utf8, unequal, "a\0b"]
    corvane.parse_pdb(str(REAL))
    before = _open_fds()
    for _ in range(300):
        for p in paths:
            with pytest.raises((OSError, ValueError)):
                corvane.parse_pdb(p)
    assert _open_fds() == before


# --------------------------------------------------------------------------- threads


def test_concurrent_calls_match_sequential(tmp_path):
    rng = random.Random(3)
    paths = []
    for k in range(6):
        lines = [atom(x=f"{rng.uniform(-999, 999):8.3f}", y=f"{k:8.3f}") for _ in range(5000 + k)]
        paths.append(write(tmp_path, "\n".join(lines), f"f{k}.pdb"))
    paths.append(str(REAL))
    sequential = [corvane.parse_pdb(p) for p in paths]
    with ThreadPoolExecutor(4) as pool:
        for _ in range(3):
            for got, want in zip(pool.map(corvane.parse_pdb, paths * 4), sequential * 4):
                np.testing.assert_array_equal(bits(got), bits(want))


def test_other_threads_run_while_a_file_is_read(tmp_path, gil_probe):
    line = atom() + "\n"
    big = write(tmp_path, line * 400_000)  # about 32 MB
    assert gil_probe(lambda: corvane.parse_pdb(big))

