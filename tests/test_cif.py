"""parse_structure on PDBx/mmCIF: the CIF syntax, the _atom_site columns, models, errors, real entries."""
from __future__ import annotations

import gzip
import os
import pathlib
import random
import shutil
import threading

import numpy as np
import pytest

import corvane

DATA = pathlib.Path(__file__).parent / "data"
FIELDS = ["coord", "atom_id", "atom_name", "altloc_id", "res_name", "chain_id", "res_id", "ins_code",
          "occupancy", "b_factor", "segment_id", "element", "charge", "hetero", "model_number",
          "label_asym_id", "label_seq_id", "label_entity_id"]

COLUMNS = ["group_PDB", "id", "type_symbol", "label_atom_id", "label_alt_id", "label_comp_id",
           "label_asym_id", "label_entity_id", "label_seq_id", "pdbx_PDB_ins_code", "Cartn_x", "Cartn_y",
           "Cartn_z", "occupancy", "B_iso_or_equiv", "pdbx_formal_charge", "auth_seq_id", "auth_comp_id",
           "auth_asym_id", "auth_atom_id", "pdbx_PDB_model_num"]
ROW = dict(zip(COLUMNS, "ATOM 1 C CA . ALA A 1 1 ? 1.5 2.5 3.5 1.00 10.0 ? 1 ALA A CA 1".split()))


def write(tmp_path, text, name="t.cif") -> str:
    p = tmp_path / name
    p.write_bytes(text if isinstance(text, bytes) else text.encode())
    return str(p)


def atom_site(rows, columns=COLUMNS, head="data_test\n") -> str:
    """An _atom_site loop; each row is a dict of column -> value text (missing: ROW's value)."""
    lines = [head + "loop_"] + [f"_atom_site.{c}" for c in columns]
    lines += [" ".join(r.get(c, ROW[c]) for c in columns) for r in rows]
    return "\n".join(lines) + "\n"


def parse(tmp_path, text, **kw) -> corvane.Structure:
    return corvane.parse_structure(write(tmp_path, text), **kw)


def plain_copy(path: pathlib.Path, tmp_path) -> str:
    """The decompressed copy of a .gz test file."""
    out = tmp_path / path.name.removesuffix(".gz")
    with gzip.open(path, "rb") as src, open(out, "wb") as dst:
        shutil.copyfileobj(src, dst)
    return str(out)


def assert_same(a: corvane.Structure, b: corvane.Structure, fields=FIELDS):
    for f in fields:
        x, y = getattr(a, f), getattr(b, f)
        assert x.shape == y.shape, f
        if x.dtype.kind == "f":
            np.testing.assert_array_equal(x.view(np.uint32 if x.dtype == np.float32 else x.dtype),
                                          y.view(np.uint32 if y.dtype == np.float32 else y.dtype), err_msg=f)
        else:
            np.testing.assert_array_equal(x, y, err_msg=f)


# --- the CIF 1.1 syntax --------------------------------------------------------------------------------

# Each case puts one token where the atom name goes; the name read shows how it was tokenized.
@pytest.mark.parametrize("token, name", [
    ("CA", "CA"),
    ("'N'A'", "N'A"),                  # a quote closes only before white space
    ('"O5\'"', "O5'"),                 # the other quote inside double quotes
    ("'a\"b c'", 'a"b c'),             # blanks inside quotes
    ("\"'\"", "'"),
    ("'#x'", "#x"),                    # no comment inside quotes
    ("C#1", "C#1"),                    # '#' inside an unquoted value is not a comment
    ("'?'", "?"),                      # quoted markers are text
    ("'.'", "."),
    ("?", ""),                         # unknown
    (".", ""),                         # not applicable
    ("\n;O1\n;", "O1"),                # text field
    ("\n;\nO2\n;", "O2"),              # text field with an empty first line; the value is trimmed
    ("x;y", "x;y"),                    # ';' not at a line start is ordinary
    ("'loop_'", "loop_"),              # reserved words are values when quoted
    ("'data_x'", "data_x"),
    ("loop_x", "loop_x"),              # only the exact word is reserved
    ("$frame", "$frame"),
])
def test_token(tmp_path, token, name):
    # In the first row and after plain rows, which are read by a faster path.
    row = {"auth_atom_id": token, "label_atom_id": "?"}
    text = atom_site([row, {}, {}, row, {}])
    assert parse(tmp_path, text).atom_name.tolist() == [name, "CA", "CA", name, "CA"]


# Whole-file cases: every one must read the same single atom (x = 1.5, name CA).
@pytest.mark.parametrize("text", [
    # comments and blank lines everywhere, CRLF line ends, tabs
    "# head\n\n  data_a # c\r\n#\nloop_ # c\n" + "\n".join(f"_atom_site.{c}" for c in COLUMNS)
    + "\n#c\n" + "\t".join(ROW[c] for c in COLUMNS).replace("1.5", "1.5\r\n") + "\r\n# tail",
    # case-insensitive reserved words and tags
    "DATA_a\nLOOP_\n" + "\n".join(f"_ATOM_SITE.{c.upper()}" for c in COLUMNS) + "\n"
    + " ".join(ROW[c] for c in COLUMNS),
    # values spread over lines, one per line
    "data_a\nloop_\n" + "\n".join(f"_atom_site.{c}" for c in COLUMNS) + "\n"
    + "\n".join(ROW[c] for c in COLUMNS) + "\n",
    # other categories skipped, mentioning _atom_site. in their values and text fields
    "data_a\n_struct.title '_atom_site.Cartn_x 9'\n_note\n;_atom_site.Cartn_x 9\n loop_\n;\n"
    "loop_\n_x.a\n_x.b\n_atom_site.Cartn_x \"_atom_site.id\"\n;\n_atom_site.id 7\n;\n-3\n"
    + atom_site([{}], head=""),
    # save frames are skipped, _atom_site inside them too
    "data_a\nsave_frame\n_atom_site.Cartn_x 9\n_atom_site.Cartn_y 9\n_atom_site.Cartn_z 9\nsave_\n"
    + atom_site([{}], head=""),
    # a single atom as tag-value pairs
    "data_a\n" + "\n".join(f"_atom_site.{c} {ROW[c]}" for c in COLUMNS),
    # only the first data block is read, whatever follows
    atom_site([{}]) + "data_b\n" + atom_site([{"Cartn_x": "7"}], head="") + "'broken\n",
])
def test_syntax_variants_read_the_same_atom(tmp_path, text):
    s = parse(tmp_path, text)
    assert s.coord.shape == (1, 1, 3)
    assert s.coord[0, 0].tolist() == [1.5, 2.5, 3.5]
    assert s.atom_name.tolist() == ["CA"] and s.res_name.tolist() == ["ALA"]


LOOP_HEAD = "data_a\nloop_\n_atom_site.id\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n"


@pytest.mark.parametrize("text, message", [
    (LOOP_HEAD + "1 1 2 3\n2 1 2\n", "line 2: the values of this loop_ do not fill its last row"),
    ("data_a\nloop_\n_x.a\n_x.b\n1 2 3\n" + atom_site([{}], head=""), "line 2: the values of this loop_"),
    ("data_a\n_x.t\n;abc\n", "line 3: unterminated text field"),
    ("data_a\n_x.t 'abc\n" + atom_site([{}], head=""), "line 2: unterminated quoted value"),
    ("data_a\n_x.t 'abc'def\n", "line 2: unterminated quoted value"),
    ("data_a\n_x.t\n_x.u 1\n", "line 2: a tag without a value"),
    ("data_a\n_x.t 1 2\n", "line 2: a value without a tag"),
    ("data_a\nloop_\n1 2\n", "line 2: loop_ without tags"),
    ("data_a\nglobal_\n", "line 2: global_ is not allowed"),
    ("data_a\n\nstop_\n", "line 3: stop_ is not allowed"),
    ("data_a\nsave_\n", "line 2: save_ without a save frame"),
    ("data_a\nsave_a\nsave_b\n", "line 3: a save frame inside a save frame"),
    ("data_a\n_x.t 1\n", "no _atom_site coordinates"),
    ("data_a\n" + atom_site([{}], head="") + "data_b\n", None),  # fine: the control case
    (LOOP_HEAD.replace("_atom_site.Cartn_y\n", ""), "line 2: the _atom_site loop has no Cartn_y"),
    (LOOP_HEAD + "1 1 2 3\n" + LOOP_HEAD.split("\n", 1)[1], "line 8: a second _atom_site loop"),
    (LOOP_HEAD + "1 1 2 3\n_atom_site.type_symbol C\n", "given both as a loop and as single items"),
    (LOOP_HEAD.replace("_atom_site.id\n", "_atom_site.id\n_atom_site.ID\n"), "_atom_site.id is given twice"),
    (LOOP_HEAD + "1 1 2 3\n2 1 abc 3\n", "line 8: _atom_site.Cartn_y value 'abc' is not a number"),
    (LOOP_HEAD + "1 1 2 3\n2 1 2\n?\n", "line 9: _atom_site.Cartn_z value '?' is not a number"),
    (LOOP_HEAD + "1 1 2 '.'\n", "line 7: _atom_site.Cartn_z value '.' is not a number"),
])
def test_malformed_first_block(tmp_path, text, message):
    path = write(tmp_path, text)
    if message is None:
        corvane.parse_structure(path)
        return
    with pytest.raises(ValueError) as e:
        corvane.parse_structure(path)
    assert message in str(e.value)


@pytest.mark.parametrize("content", [
    b"data_a\n_x.t '\xff'\n" + atom_site([{}], head="").encode(),
    b"data_a\n_x.t\n;\xe2\x82\n;\n" + atom_site([{}], head="").encode(),
    atom_site([{}]).encode() + b"# \xc3",
])
def test_invalid_utf8_in_the_first_block(tmp_path, content):
    with pytest.raises(OSError, match="valid UTF-8"):
        corvane.parse_structure(write(tmp_path, content))


def test_tokens_across_buffer_edges_and_long_values(tmp_path):
    # Thousands of rows with varied spacing, quoted names and text fields cross
    # every read boundary; a 200 kB text field and a 100 kB value precede them.
    rng = np.random.default_rng(5)
    columns = ["id", "auth_atom_id", "Cartn_x", "Cartn_y", "Cartn_z"]
    lines = ["data_test", "_big.text", ";" + "t" * 200_000, ";", "_big.value " + "v" * 100_000, "loop_"]
    lines += [f"_atom_site.{c}" for c in columns]
    names, xs = [], []
    for i in range(6000):
        x = f"{rng.uniform(-999, 999):.{int(rng.integers(0, 6))}f}"
        token, name = [("CA", "CA"), ("'N A'", "N A"), ("\"O5'\"", "O5'"), ("\n;C1\n;\n", "C1")][i % 4]
        gaps = [" " * int(rng.integers(1, 9)) for _ in range(4)]
        lines.append(f"{i + 1}{gaps[0]}{token}{gaps[1]}{x}{gaps[2]}0{gaps[3]}0")
        names.append(name)
        xs.append(x)
    s = parse(tmp_path, "\n".join(lines) + "\n")
    assert s.atom_name.tolist() == names
    np.testing.assert_array_equal(s.coord[0, :, 0], np.array([np.float32(float(x)) for x in xs]))
    assert s.atom_id.tolist() == list(range(1, 6001))
    # A very long atom name widens its array rather than being cut.
    long = "N" * 70_000
    s = parse(tmp_path, atom_site([{}, {"auth_atom_id": long}]))
    assert s.atom_name.dtype == np.dtype(f"<U{len(long)}") and s.atom_name[1] == long


# --- the _atom_site columns ----------------------------------------------------------------------------

def test_column_mapping(tmp_path):
    rows = [
        {},
        {"group_PDB": "HETATM", "id": "20", "type_symbol": "fe", "label_atom_id": "FE1", "auth_atom_id": "FE",
         "label_alt_id": "B", "label_comp_id": "HEM", "auth_comp_id": "HEC", "label_asym_id": "C",
         "auth_asym_id": "Ax", "label_entity_id": "3", "label_seq_id": ".", "auth_seq_id": "-7",
         "pdbx_PDB_ins_code": "Z", "occupancy": "0.25(1)", "B_iso_or_equiv": "33.5(12)",
         "pdbx_formal_charge": "2", "Cartn_x": "-1.25(3)", "Cartn_y": "1e2", "Cartn_z": "-.5"},
        # every auth_* unknown falls back to label_*; other unknowns take the PDB defaults
        {"id": "?", "auth_atom_id": "?", "auth_comp_id": ".", "auth_asym_id": "?", "auth_seq_id": ".",
         "label_seq_id": "12", "label_alt_id": "?", "pdbx_PDB_ins_code": ".", "occupancy": "?",
         "B_iso_or_equiv": ".", "type_symbol": "?", "pdbx_formal_charge": ".", "group_PDB": "?",
         "label_entity_id": "?", "label_asym_id": "D", "label_atom_id": "N", "label_comp_id": "GLY"},
        # unreadable numbers take the same defaults
        {"id": "x1", "auth_seq_id": "1.5", "occupancy": "abc", "B_iso_or_equiv": "1,5",
         "pdbx_formal_charge": "+200", "label_seq_id": "9999999999"},
    ]
    s = parse(tmp_path, atom_site(rows))
    assert s.coord[0].tolist() == [[1.5, 2.5, 3.5], [-1.25, 100.0, -0.5], [1.5, 2.5, 3.5], [1.5, 2.5, 3.5]]
    assert s.atom_id.tolist() == [1, 20, 0, 0]
    assert s.atom_name.tolist() == ["CA", "FE", "N", "CA"]
    assert s.altloc_id.tolist() == ["", "B", "", ""]
    assert s.res_name.tolist() == ["ALA", "HEC", "GLY", "ALA"]
    assert s.chain_id.tolist() == ["A", "Ax", "D", "A"]
    assert s.res_id.tolist() == [1, -7, 12, 0]
    assert s.ins_code.tolist() == ["", "Z", "", ""]
    assert s.occupancy.tolist() == [1.0, 0.25, 1.0, 1.0]
    assert s.b_factor.tolist() == [10.0, 33.5, 0.0, 0.0]
    assert s.element.tolist() == ["C", "FE", "", "C"]
    assert s.charge.tolist() == [0, 2, 0, 0]
    assert s.hetero.tolist() == [False, True, False, False]
    assert s.segment_id.tolist() == [""] * 4
    assert s.label_asym_id.tolist() == ["A", "C", "D", "A"]
    assert s.label_seq_id.tolist() == [1, 0, 12, 0]
    assert s.label_entity_id.tolist() == ["1", "3", "", "1"]
    assert s.model_number.tolist() == [1]
    assert (s.atom_name.dtype, s.chain_id.dtype, s.label_asym_id.dtype) == (np.dtype("<U6"), np.dtype("<U4"),
                                                                            np.dtype("<U4"))


@pytest.mark.parametrize("columns", [
    ["Cartn_z", "Cartn_y", "Cartn_x"],                                  # coordinates only, any order
    ["label_atom_id", "Cartn_x", "Cartn_y", "Cartn_z", "label_comp_id", "auth_seq_id"],
    list(reversed(COLUMNS)),
])
def test_columns_in_any_order_and_missing(tmp_path, columns):
    s = parse(tmp_path, atom_site([{}, {"Cartn_x": "4"}], columns=columns))
    full = parse(tmp_path, atom_site([{}, {"Cartn_x": "4"}]))
    assert s.coord.tolist() == full.coord.tolist()
    for f in FIELDS:
        src = {"atom_name": ["label_atom_id"], "res_name": ["label_comp_id"], "res_id": ["auth_seq_id"]}
        if all(c in columns for c in src.get(f, ["?"])):
            assert getattr(s, f).tolist() == getattr(full, f).tolist(), f
    if columns[0] == "Cartn_z":
        assert s.atom_name.tolist() == ["", ""] and s.occupancy.tolist() == [1.0, 1.0]
        assert s.model_number.tolist() == [1]


@pytest.mark.parametrize("text, expected", [
    ("1.5", 1.5), ("-0.0", -0.0), ("+2.", 2.0), ("1.25e-1", 0.125), ("1.5(2)", 1.5), ("-3(10)", -3.0),
    ("inf", np.inf), ("-Infinity", -np.inf), ("1e39", np.inf), ("1e-50", 0.0),
    ("0.1", np.float32(0.1)), ("16777217", np.float32(16777216.0)), ("'7.5'", 7.5),
])
def test_numbers(tmp_path, text, expected):
    v = parse(tmp_path, atom_site([{"Cartn_x": text}])).coord[0, 0, 0]
    assert np.float32(v).tobytes() == np.float32(expected).tobytes()


def test_nan_and_unreadable_uncertainty(tmp_path):
    assert np.isnan(parse(tmp_path, atom_site([{"Cartn_x": "nan"}])).coord[0, 0, 0])
    for bad in ["1.5(2", "1.5()", "1.5(a)", "(2)", "1..5", "1.5e"]:
        with pytest.raises(ValueError, match="not a number"):
            parse(tmp_path, atom_site([{"Cartn_x": bad}]))


# --- models ------------------------------------------------------------------------------------------

def models_text(sizes, numbers=None) -> str:
    rows = []
    for m, n in enumerate(sizes):
        for i in range(n):
            rows.append({"pdbx_PDB_model_num": str((numbers or range(1, 99))[m]), "id": str(i + 1),
                         "Cartn_x": str(10 * (m + 1) + i)})
    return atom_site(rows)


def test_models(tmp_path):
    path = write(tmp_path, models_text([2, 2, 2], numbers=[5, 7, "x"]))
    s = corvane.parse_structure(path)
    assert s.coord.shape == (3, 2, 3) and s.model_number.tolist() == [5, 7, 3]
    assert s.coord[:, :, 0].tolist() == [[10, 11], [20, 21], [30, 31]]
    for model, x in [(1, 10), (2, 20), (3, 30), (-1, 30), (-3, 10)]:
        one = corvane.parse_structure(path, model=model)
        assert one.coord.shape == (2, 3) and one.coord[0, 0] == x and repr(one) == "Structure(models=1, atoms=2)"
    for model in [4, -4]:
        with pytest.raises(ValueError, match=f"model {model} is out of range: the file has 3 models"):
            corvane.parse_structure(path, model=model)


def test_models_of_different_sizes(tmp_path):
    path = write(tmp_path, models_text([2, 3, 2]))
    with pytest.raises(ValueError, match="model 2 has 3 atoms, but the first model has 2; pass model="):
        corvane.parse_structure(path)
    s = corvane.parse_structure(path, model=2)
    assert s.coord.shape == (3, 3) and s.atom_id.tolist() == [1, 2, 3]
    assert corvane.parse_structure(path, model=-1).coord[:, 0].tolist() == [30, 31]


def test_empty_atom_site_loop(tmp_path):
    s = parse(tmp_path, atom_site([]))
    assert s.coord.shape == (0, 0, 3) and s.model_number.shape == (0,) and len(s) == 0


# --- format detection ----------------------------------------------------------------------------------

@pytest.mark.parametrize("head", ["", "\n\n", "# comment\n  # another\n\t\n", "   ", "\r\n"])
@pytest.mark.parametrize("word", ["data_x", "DATA_x", "Data_"])
def test_detected_by_content(tmp_path, head, word):
    text = head + atom_site([{}], head=word + "\n")
    s = corvane.parse_structure(write(tmp_path, text, name="model.pdb"))  # the name does not decide
    assert s.coord.shape == (1, 1, 3)


def test_pdb_is_not_taken_for_cif(tmp_path):
    line = "ATOM      1  CA  ALA A   1       1.000   2.000   3.000  1.00 10.00           C  "
    for text in ["REMARK data_x\n" + line, "# data_x\n" + line, "data\n" + line, "xdata_\n" + line]:
        assert corvane.parse_structure(write(tmp_path, text, name="t.cif")).coord.shape == (1, 1, 3)


# --- real entries ------------------------------------------------------------------------------------

def test_real_entry_agrees_with_its_pdb_file(tmp_path):
    # 3KPR as wwPDB distributes it in both formats: 10 chains, 20 label_asym_ids, waters.
    cif = corvane.parse_structure(plain_copy(DATA / "3kpr.cif.gz", tmp_path), altloc="all")
    pdb = corvane.parse_structure(plain_copy(DATA / "3kpr.pdb.gz", tmp_path), altloc="all")
    assert len(cif) == 13434 and len(np.unique(cif.label_asym_id)) == 20
    # atom_id differs: PDB serials count the TER records, mmCIF ids do not.
    assert_same(cif, pdb, [f for f in FIELDS if not f.startswith("label_") and f != "atom_id"])
    assert (pdb.atom_id - cif.atom_id).max() == 10


@pytest.mark.parametrize("name", ["3kpr.cif.gz", "5pti.cif.gz"])
def test_gzip_reads_like_the_plain_file(tmp_path, name):
    plain = corvane.parse_structure(plain_copy(DATA / name, tmp_path), altloc="all")
    # The content decides, compressed or not: a .gz named .pdb is still gzip and mmCIF.
    renamed = tmp_path / "entry.pdb"
    shutil.copyfile(DATA / name, renamed)
    for path in (DATA / name, renamed):
        assert_same(corvane.parse_structure(str(path), altloc="all"), plain)
    for model in (1, -1):
        assert_same(corvane.parse_structure(str(DATA / name), model=model),
                    corvane.parse_structure(plain_copy(DATA / name, tmp_path), model=model))


def through_fifo(tmp_path, data: bytes, **kw) -> corvane.Structure:
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    rng = random.Random(3)

    def writer():
        try:
            with open(fifo, "wb", buffering=0) as f:
                at = 0
                while at < len(data):
                    n = rng.choice([1, 5, 300, 4096, 70000])
                    f.write(data[at:at + n])
                    at += n
        except BrokenPipeError:  # the reader gave up early
            pass

    t = threading.Thread(target=writer, daemon=True)
    t.start()
    try:
        return corvane.parse_structure(str(fifo), **kw)
    finally:
        t.join(timeout=60)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")
@pytest.mark.parametrize("name, compress, model", [
    ("5pti.cif.gz", False, None), ("5pti.cif.gz", True, -1), ("2juy_first4.cif", False, -2),
    ("2juy_first4.pdb", True, None), ("2juy_first4.pdb", False, 3),
])
def test_from_a_pipe(tmp_path, name, compress, model):
    # The format is told from the start of the stream, which the reader then
    # reads again: nothing may be lost on an input that cannot be reopened.
    raw = (DATA / name).read_bytes()
    plain = gzip.decompress(raw) if name.endswith(".gz") else raw
    (tmp_path / "file").write_bytes(plain)
    expected = corvane.parse_structure(str(tmp_path / "file"), model=model)
    assert_same(through_fifo(tmp_path, gzip.compress(plain) if compress else plain, model=model), expected)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")
def test_pdb_model_from_the_end_needs_a_file(tmp_path):
    with pytest.raises(ValueError, match="needs a file that can be read twice"):
        through_fifo(tmp_path, (DATA / "2juy_first4.pdb").read_bytes(), model=-1)


def test_damaged_gzip(tmp_path):
    data = gzip.compress(atom_site([{}] * 2000).encode())
    # Cut short, damaged near the end (its garbage text would fail to parse
    # first), with trailing bytes: the fault of the file is what is reported.
    for bad in (data[: len(data) // 2], data[:-12] + bytes(12 * [0x55]), data[:-40] + bytes(32 * [0xFF]) + data[-8:],
                data + b"junk"):
        with pytest.raises(OSError, match="gzip"):
            corvane.parse_structure(write(tmp_path, bad))


def by_key(s: corvane.Structure):
    keys = list(zip(s.chain_id, s.res_id, s.ins_code, s.res_name, s.atom_name, s.altloc_id))
    assert len(set(keys)) == len(keys)
    return np.argsort(np.array([str(k) for k in keys]), kind="stable")


@pytest.mark.parametrize("name", ["4e43", "2juy_first4"])
def test_written_by_gemmi_agrees_with_the_pdb_file(name):
    # Written by gemmi from the PDB files, which reorders atoms: compare by atom.
    cif = corvane.parse_structure(str(DATA / f"{name}.cif"), altloc="all")
    pdb = corvane.parse_structure(str(DATA / f"{name}.pdb"), altloc="all")
    i, j = by_key(cif), by_key(pdb)
    assert cif.coord.shape == pdb.coord.shape
    np.testing.assert_array_equal(cif.coord[:, i], pdb.coord[:, j])
    for f in ["atom_name", "altloc_id", "res_name", "chain_id", "res_id", "ins_code", "occupancy", "b_factor",
              "element", "charge", "hetero"]:
        np.testing.assert_array_equal(getattr(cif, f)[i], getattr(pdb, f)[j], err_msg=f)
    assert cif.model_number.tolist() == pdb.model_number.tolist()


REAL_CIF = {"3kpr": DATA / "3kpr.cif.gz", "5pti": DATA / "5pti.cif.gz", "4e43": DATA / "4e43.cif",
            "2juy": DATA / "2juy_first4.cif", "predicted": DATA / "predicted_min.cif"}


@pytest.mark.parametrize("entry", sorted(REAL_CIF))
def test_real_files_match_gemmi(entry, tmp_path):
    gemmi = pytest.importorskip("gemmi")
    path = REAL_CIF[entry]
    path = plain_copy(path, tmp_path) if path.suffix == ".gz" else str(path)
    ours = corvane.parse_structure(path, altloc="all")
    block = gemmi.cif.read(path).sole_block()
    cols = {c: block.find_loop(f"_atom_site.{c}") for c in COLUMNS}
    n = len(cols["Cartn_x"])
    models = list(cols["pdbx_PDB_model_num"]) if len(cols["pdbx_PDB_model_num"]) else ["1"] * n
    first = [k for k in range(n) if models[k] == models[0]]

    def column(name, fallback=None):
        vals = cols[name] if len(cols[name]) else (cols[fallback] if fallback else None)
        if vals is None:
            return [""] * len(first)
        out = []
        for k in first:
            v = vals[k]
            if fallback and v in "?." and len(cols[fallback]):
                v = cols[fallback][k]
            out.append("" if v in ("?", ".") else gemmi.cif.as_string(v))
        return out

    assert ours.atom_name.tolist() == column("auth_atom_id", "label_atom_id")
    assert ours.res_name.tolist() == column("auth_comp_id", "label_comp_id")
    assert ours.chain_id.tolist() == column("auth_asym_id", "label_asym_id")
    assert ours.altloc_id.tolist() == column("label_alt_id")
    assert ours.label_asym_id.tolist() == column("label_asym_id")
    assert ours.label_entity_id.tolist() == column("label_entity_id")
    xyz = np.array([[gemmi.cif.as_number(cols[c][k]) for c in ("Cartn_x", "Cartn_y", "Cartn_z")]
                    for k in range(n)], dtype=np.float32)
    np.testing.assert_array_equal(ours.coord.reshape(-1, 3), xyz)


@pytest.mark.filterwarnings("ignore:Attribute 'auth_:UserWarning")  # gemmi writes no auth_atom_id
@pytest.mark.parametrize("entry", ["3kpr", "5pti", "4e43", "2juy"])
def test_real_files_match_biotite(entry, tmp_path):
    pdbx = pytest.importorskip("biotite.structure.io.pdbx")
    path = REAL_CIF[entry]
    path = plain_copy(path, tmp_path) if path.suffix == ".gz" else str(path)
    ours = corvane.parse_structure(path, altloc="all")
    theirs = pdbx.get_structure(pdbx.CIFFile.read(path), model=None, altloc="all",
                                extra_fields=["atom_id", "b_factor", "occupancy", "charge"],
                                use_author_fields=True)
    np.testing.assert_array_equal(ours.coord, theirs.coord)
    for ours_name, theirs_name in [("atom_name", "atom_name"), ("res_name", "res_name"),
                                   ("chain_id", "chain_id"), ("res_id", "res_id"), ("ins_code", "ins_code"),
                                   ("hetero", "hetero"), ("atom_id", "atom_id"), ("charge", "charge"),
                                   ("occupancy", "occupancy"), ("b_factor", "b_factor"),
                                   ("altloc_id", "altloc_id")]:
        expected = getattr(theirs, theirs_name)
        if expected.dtype.kind == "f":
            expected = expected.astype(np.float32)
        if theirs_name == "altloc_id":  # biotite keeps the markers
            expected = np.where(np.isin(expected, [".", "?"]), "", expected)
        np.testing.assert_array_equal(getattr(ours, ours_name), expected, err_msg=ours_name)
    np.testing.assert_array_equal(ours.element, np.char.upper(theirs.element.astype(str)))


def test_real_altlocs(tmp_path):
    # 5PTI: residues with A/B alternates; the selection rules apply as for PDB files.
    path = plain_copy(DATA / "5pti.cif.gz", tmp_path)
    every = corvane.parse_structure(path, altloc="all")
    first = corvane.parse_structure(path)
    assert set(every.altloc_id.tolist()) == {"", "A", "B"}
    assert set(first.altloc_id.tolist()) == {"", "A"}
    assert len(first) == len(every) - (every.altloc_id == "B").sum()


def test_predicted_model_with_minimal_columns():
    s = corvane.parse_structure(str(DATA / "predicted_min.cif"))
    assert len(s) == 8 and s.model_number.tolist() == [1]
    assert s.chain_id.tolist() == ["A"] * 5 + ["BA"] * 2 + ["ZN2"]
    assert s.res_id.tolist() == [1, 1, 1, 2, 2, 1, 1, 0] and s.label_seq_id.tolist() == s.res_id.tolist()
    assert s.b_factor[0] == np.float32(91.25) and s.occupancy.tolist() == [1.0] * 8
    assert s.altloc_id.tolist() == [""] * 8 and s.charge.tolist() == [0] * 8
    assert s.hetero.tolist() == [False] * 7 + [True]


def test_pdb_files_have_empty_label_fields():
    s = corvane.parse_structure(str(DATA / "4e43.pdb"))
    assert set(s.label_asym_id.tolist()) == {""} and set(s.label_entity_id.tolist()) == {""}
    assert set(s.label_seq_id.tolist()) == {0}
