"""parse_structure and Structure: annotations, models, alternate locations, the class itself."""
from __future__ import annotations

import pathlib
import pickle

import numpy as np
import pytest

import corvane

DATA = pathlib.Path(__file__).parent / "data"
# Public-domain wwPDB entries (see tests/data/SOURCES.md).
REAL = {
    "1hvr": DATA / "1hvr.pdb",  # HIV-1 protease + inhibitor, HETATM ligand and waters
    "4e43": DATA / "4e43.pdb",  # HIV-1 protease, altlocs A/B, acetate, DMSO, glycerol, waters
    "1osm": DATA / "1osm.pdb",  # osmoporin, insertion codes A-J
    "2juy": DATA / "2juy_first4.pdb",  # NMR ensemble, first four models, HETATM residues
}
HYBRID36 = DATA / "hybrid36.pdb"

TEXT_FIELDS = ["atom_name", "altloc_id", "res_name", "chain_id", "ins_code", "segment_id", "element",
               "label_asym_id", "label_entity_id"]
MIN_WIDTH = {"atom_name": 6, "altloc_id": 1, "res_name": 5, "chain_id": 4, "ins_code": 1,
             "segment_id": 4, "element": 2, "label_asym_id": 4, "label_entity_id": 4}
NUMBER_FIELDS = {"atom_id": np.int32, "res_id": np.int32, "occupancy": np.float32,
                 "b_factor": np.float32, "charge": np.int8, "hetero": np.bool_, "label_seq_id": np.int32}
ALL_FIELDS = ["coord", *TEXT_FIELDS, *NUMBER_FIELDS, "model_number"]


def record(serial="    1", name=" CA ", alt=" ", res="ALA", chain="A", seq="   1", ins=" ",
           xyz=(1.0, 2.0, 3.0), occ="  1.00", b=" 10.00", seg="    ", element=" C", charge="  ",
           rec="ATOM  ") -> str:
    """An atom line in the fixed columns; every field given as its exact column text."""
    coords = "".join(f"{v:8.3f}" for v in xyz)
    line = f"{rec}{serial} {name}{alt}{res:<3} {chain}{seq}{ins}   {coords}{occ}{b}      {seg}{element}{charge}"
    assert len(line) == 80, len(line)
    return line


def write(tmp_path, text, name="t.pdb") -> str:
    p = tmp_path / name
    p.write_bytes(text if isinstance(text, bytes) else text.encode())
    return str(p)


def parse_lines(tmp_path, *lines, **kw) -> corvane.Structure:
    return corvane.parse_structure(write(tmp_path, "\n".join(lines) + "\n"), **kw)


# --- real entries against peers ---------------------------------------------------------------------

@pytest.mark.parametrize("altloc", ["all", "first", "occupancy"])
@pytest.mark.parametrize("entry", sorted(REAL) + ["hybrid36"])
def test_annotations_match_biotite(entry, altloc):
    pdb = pytest.importorskip("biotite.structure.io.pdb")
    path = str(REAL.get(entry, HYBRID36))
    ours = corvane.parse_structure(path, altloc=altloc)
    theirs = pdb.PDBFile.read(path).get_structure(
        model=None, altloc=altloc, extra_fields=["atom_id", "b_factor", "occupancy", "charge"])
    assert ours.coord.shape == theirs.coord.shape
    np.testing.assert_array_equal(ours.coord, theirs.coord)
    for name in ["chain_id", "res_id", "ins_code", "res_name", "hetero", "atom_name", "element",
                 "atom_id", "charge"]:
        np.testing.assert_array_equal(getattr(ours, name), getattr(theirs, name), err_msg=name)
    for name in ["b_factor", "occupancy"]:
        np.testing.assert_array_equal(getattr(ours, name), getattr(theirs, name).astype(np.float32))
    if altloc == "all":
        # biotite writes a blank altloc as " ", this reader as "".
        np.testing.assert_array_equal(ours.altloc_id, np.char.strip(theirs.altloc_id))


def _gemmi_columns(path):
    gemmi = pytest.importorskip("gemmi")
    flat = gemmi.FlatStructure(gemmi.read_structure(str(path)))

    def text(a):
        a = np.asarray(a)
        if a.ndim == 2:
            return np.array([bytes(r).rstrip(b"\0").decode() for r in a.astype(np.uint8)])
        return np.array([chr(c).strip("\0 ") for c in a])

    model = np.asarray(flat.model_num)
    cols = {
        "atom_name": text(flat.atom_names), "res_name": text(flat.residue_names),
        "chain_id": text(flat.chain_ids), "res_id": np.asarray(flat.resnums),
        "ins_code": text(flat.icodes), "altloc_id": text(flat.altlocs),
        "atom_id": np.asarray(flat.serials), "occupancy": np.asarray(flat.occ),
        "b_factor": np.asarray(flat.b_iso), "charge": np.asarray(flat.charge),
        "element": np.char.upper(np.asarray(flat.element_names).astype(str)),
        "hetero": np.asarray(flat.het_flags) == ord("H"),
        "coord": np.asarray(flat.pos, dtype=np.float32).reshape(-1, 3),
    }
    first = model == model[0]
    # gemmi groups atoms by chain and residue; serials are unique in these files, so order by them.
    order = np.argsort(cols["atom_id"][first], kind="stable")
    return {k: v[first][order] for k, v in cols.items()}, np.unique(model)


@pytest.mark.parametrize("entry", sorted(REAL))
def test_annotations_match_gemmi(entry):
    g, models = _gemmi_columns(REAL[entry])
    ours = corvane.parse_structure(str(REAL[entry]), altloc="all")
    order = np.argsort(ours.atom_id, kind="stable")
    for name, theirs in g.items():
        mine = (ours.coord[0] if name == "coord" else getattr(ours, name))[order]
        np.testing.assert_array_equal(mine, theirs, err_msg=name)
    np.testing.assert_array_equal(ours.model_number, models)


@pytest.mark.parametrize("entry", sorted(REAL))
def test_inferred_elements_match_the_file_and_gemmi(entry, tmp_path):
    """With columns 77-78 blanked, the element comes from the atom name."""
    lines = REAL[entry].read_text().splitlines()
    blanked = [l[:76].ljust(76) + "  " + l[78:] if l.startswith(("ATOM  ", "HETATM")) else l
               for l in lines]
    path = write(tmp_path, "\n".join(blanked) + "\n")
    inferred = corvane.parse_structure(path, altloc="all")
    written = corvane.parse_structure(str(REAL[entry]), altloc="all")
    np.testing.assert_array_equal(inferred.element, written.element)
    g, _ = _gemmi_columns(path)
    np.testing.assert_array_equal(inferred.element[np.argsort(inferred.atom_id, kind="stable")], g["element"])


@pytest.mark.parametrize("path", [*REAL.values(), HYBRID36, DATA.parent.parent / "examples/data/ensemble.pdb"])
def test_all_altlocs_give_parse_pdb_coordinates_bit_for_bit(path):
    expected = corvane.parse_pdb(str(path))
    s = corvane.parse_structure(str(path), altloc="all")
    assert s.coord.tobytes() == expected.tobytes() and s.coord.shape == expected.shape
    for k in (1, -1):
        one = corvane.parse_structure(str(path), model=k, altloc="all")
        assert one.coord.tobytes() == expected[k - 1 if k > 0 else k].tobytes()


def test_hybrid36_numbers():
    s = corvane.parse_structure(str(HYBRID36))
    # Values from the hybrid-36 definition: A0000 follows 99999, a0000 follows ZZZZZ.
    assert s.atom_id.tolist() == [99999, 100000, 100001, 100002, 43770015, 43770016, 87440031]
    assert s.res_id.tolist() == [9999, 9999, 9999, 10000, 1223055, 1223056, 2436111]


def test_altlocs_of_a_real_entry():
    path = str(REAL["4e43"])
    everything = corvane.parse_structure(path, altloc="all")
    first = corvane.parse_structure(path, altloc="first")
    assert set(everything.altloc_id) == {"", "A", "B"}
    assert set(first.altloc_id) == {"", "A"}
    assert len(first) == np.count_nonzero(everything.altloc_id != "B")


# --- field rules ----------------------------------------------------------------------------------

def test_short_line_reads_like_the_padded_line(tmp_path):
    full = record(occ="      ", b="      ", element="  ")
    short = full[:54]
    a = parse_lines(tmp_path, short)
    b = parse_lines(tmp_path, short.ljust(80))
    for name in ALL_FIELDS:
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name), err_msg=name)
    # The defaults of the missing fields.
    assert a.occupancy.tolist() == [1.0] and a.b_factor.tolist() == [0.0]
    assert a.segment_id.tolist() == [""] and a.charge.tolist() == [0]
    assert a.element.tolist() == ["C"]  # inferred from " CA "


@pytest.mark.parametrize("field, kw, expected", [
    ("atom_id", {"serial": "     "}, 0),
    ("atom_id", {"serial": " 12x4"}, 0),
    ("atom_id", {"serial": "Ab000"}, 0),  # mixed case is not hybrid-36
    ("atom_id", {"serial": "  -12"}, -12),
    ("res_id", {"seq": "    "}, 0),
    ("res_id", {"seq": " 1.5"}, 0),
    ("res_id", {"seq": "  -3"}, -3),
    ("occupancy", {"occ": "  abcd"}, 1.0),
    ("occupancy", {"occ": "      "}, 1.0),
    ("occupancy", {"occ": "  0.25"}, 0.25),
    ("b_factor", {"b": "  1e+x"}, 0.0),
    ("b_factor", {"b": "   nan"}, "nan"),  # the coordinate grammar: nan and inf are numbers
    ("charge", {"charge": "2+"}, 2),
    ("charge", {"charge": "1-"}, -1),
    ("charge", {"charge": "+2"}, 2),
    ("charge", {"charge": "-1"}, -1),
    ("charge", {"charge": " 0"}, 0),
    ("charge", {"charge": "0 "}, 0),
    ("charge", {"charge": " 3"}, 3),
    ("charge", {"charge": "++"}, 0),
    ("charge", {"charge": "x1"}, 0),
    ("element", {"element": "Fe"}, "FE"),
    ("element", {"element": "fe"}, "FE"),
    ("element", {"element": " N"}, "N"),
    ("element", {"element": "  ", "name": " CA "}, "C"),
    ("element", {"element": "  ", "name": "1HG1"}, "H"),
    ("element", {"element": "  ", "name": "HG21"}, "H"),
    ("element", {"element": "  ", "name": "CA  "}, "C"),
    ("element", {"element": "  ", "name": "CA  ", "rec": "HETATM"}, "CA"),
    ("element", {"element": "  ", "name": "FE1 ", "rec": "HETATM"}, "FE"),
    ("element", {"element": "  ", "name": "HO1 ", "rec": "HETATM"}, "H"),
    ("element", {"element": "  ", "name": "CB  ", "rec": "HETATM"}, "C"),
    ("element", {"element": "  ", "name": "    "}, ""),
    ("hetero", {"rec": "HETATM"}, True),
    ("hetero", {}, False),
    ("atom_name", {"name": " OXT"}, "OXT"),
    ("altloc_id", {"alt": "B"}, "B"),
    ("ins_code", {"ins": "A"}, "A"),
    ("segment_id", {"seg": "PROT"}, "PROT"),
])
def test_field_rules(tmp_path, field, kw, expected):
    s = parse_lines(tmp_path, record(**kw), altloc="all")
    value = getattr(s, field)[0]
    if expected == "nan":
        assert np.isnan(value)
    else:
        assert value == expected


def test_four_letter_residue_names_use_column_21(tmp_path):
    line = record()
    line = line[:17] + "HOHX" + line[21:]
    assert parse_lines(tmp_path, line).res_name.tolist() == ["HOHX"]


def test_asterisk_serials_continue_from_the_previous_atom(tmp_path):
    s = parse_lines(tmp_path, record(serial="99999"), record(serial="*****"), record(serial="*****"))
    assert s.atom_id.tolist() == [99999, 100000, 100001]
    assert parse_lines(tmp_path, record(serial="*****")).atom_id.tolist() == [1]


def test_fields_are_byte_columns_and_a_cut_character_becomes_u_fffd(tmp_path):
    raw = record().encode()
    whole = raw[:12] + " Cé".encode() + raw[16:]  # "é" is two bytes: the name fills columns 13-16
    cut = raw[:12] + b" Cx\xc3" + b"\xa9" + raw[17:]  # "é" split between the name and altloc columns
    s = corvane.parse_structure(write(tmp_path, whole + b"\n" + cut + b"\n"), altloc="all")
    assert s.atom_name.tolist() == ["Cé", "Cx\ufffd"]
    assert s.altloc_id.tolist() == ["", "\ufffd"]
    assert s.res_name.tolist() == ["ALA", "ALA"]


# --- models -----------------------------------------------------------------------------------------

def model_block(serial: str | None, *atoms: str, end=True) -> list[str]:
    lines = [] if serial is None else [f"MODEL     {serial:>4}"]
    return lines + list(atoms) + (["ENDMDL"] if end else [])


@pytest.mark.parametrize("lines, numbers", [
    (model_block("7", record()) + model_block("9", record()), [7, 9]),
    (model_block("  x1", record()) + model_block("  12", record()), [1, 12]),  # unreadable: position
    ([record()], [1]),  # no MODEL records
    (model_block("1") + model_block("2", record()) + model_block("3", record()), [2, 3]),  # empty block
    (model_block("5", record(), end=False) + model_block("6", record()), [5, 6]),  # MODEL closes a model
    (model_block("5", record()) + [record()], [5, 2]),  # atoms after ENDMDL without MODEL: position
    (["MODEL        12345", record(), "ENDMDL"], [12345]),  # wider writers
])
def test_model_numbers(tmp_path, lines, numbers):
    s = parse_lines(tmp_path, *lines)
    assert s.model_number.tolist() == numbers
    assert s.coord.shape == (len(numbers), 1, 3)
    assert repr(s) == f"Structure(models={len(numbers)}, atoms=1)"


def test_file_without_atoms(tmp_path):
    s = parse_lines(tmp_path, "HEADER    NOTHING", "MODEL        1", "ENDMDL")
    assert s.coord.shape == (0, 0, 3) and s.model_number.shape == (0,)
    assert len(s) == 0 and all(getattr(s, f).shape == (0,) for f in ALL_FIELDS[1:-1])
    with pytest.raises(ValueError, match="out of range"):
        parse_lines(tmp_path, "END", model=1)


def three_models(tmp_path, extra_in_second=False):
    a = lambda x, name=" CA ": record(xyz=(x, 0, 0), name=name)
    second = [a(2), a(2.5)] + ([a(2.7, " CB ")] if extra_in_second else [])
    return write(tmp_path, "\n".join(
        model_block("1", a(1), a(1.5)) + model_block("2", *second) + model_block("3", a(3), a(3.5))))


@pytest.mark.parametrize("model, x", [(1, 1), (2, 2), (3, 3), (-1, 3), (-3, 1)])
def test_one_model_selected(tmp_path, model, x):
    s = corvane.parse_structure(three_models(tmp_path, extra_in_second=model not in (2, -2)), model=model)
    assert s.coord.shape == (2, 3)
    assert s.coord[:, 0].tolist() == [x, x + 0.5]
    assert s.model_number.tolist() == [x]
    assert repr(s) == "Structure(models=1, atoms=2)" and len(s) == 2


def test_differing_atom_counts_raise_with_a_hint(tmp_path):
    path = three_models(tmp_path, extra_in_second=True)
    with pytest.raises(ValueError) as pdb_err:
        corvane.parse_pdb(path)
    with pytest.raises(ValueError, match="pass model=") as err:
        corvane.parse_structure(path)
    assert str(err.value).startswith(str(pdb_err.value))


@pytest.mark.parametrize("model", [0, 4, -4, 2**70, -2**70])
def test_model_out_of_range(tmp_path, model):
    with pytest.raises(ValueError, match="out of range"):
        corvane.parse_structure(three_models(tmp_path), model=model)


def test_annotations_come_from_the_first_model(tmp_path):
    s = parse_lines(tmp_path, *model_block("1", record(name=" N  ")), *model_block("2", record(name=" O  ")))
    assert s.atom_name.tolist() == ["N"]
    assert parse_lines(tmp_path, *model_block("1", record(name=" N  ")), *model_block("2", record(name=" O  ")),
                       model=2).atom_name.tolist() == ["O"]


# --- alternate locations ------------------------------------------------------------------------------

def alt(a, seq="   1", occ="  0.50", name=" CA ", chain="A", ins=" ", x=0.0):
    return record(alt=a, seq=seq, occ=occ, name=name, chain=chain, ins=ins, xyz=(x, 0, 0))


ALTLOC_FILE = [
    alt(" ", name=" N  ", occ="  1.00", x=1),
    alt("B", occ="  0.40", x=2), alt("A", occ="  0.60", x=3),   # residue 1: B seen first, A heavier
    alt("A", seq="   2", occ="  0.50", x=4), alt("B", seq="   2", occ="  0.50", x=5),  # tie: A
    alt("C", seq="   2", ins="X", occ="  0.90", x=6), alt("D", seq="   2", ins="X", occ="  0.10", x=7),
    alt("A", chain="B", occ="  0.20", x=8), alt("B", chain="B", occ="  0.30", x=9),
    alt("A", chain="B", name=" CB ", occ="  0.20", x=10),  # A totals 0.40 against B's 0.30
]


@pytest.mark.parametrize("rule, kept", [
    ("all", [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]),
    ("first", [1, 2, 4, 6, 8, 10]),
    ("occupancy", [1, 3, 4, 6, 8, 10]),
])
def test_altloc_rules(tmp_path, rule, kept):
    s = parse_lines(tmp_path, *ALTLOC_FILE, altloc=rule)
    assert s.coord[0, :, 0].tolist() == kept
    assert s.atom_name.shape == (len(kept),)


def test_default_altloc_rule_is_first(tmp_path):
    a = parse_lines(tmp_path, *ALTLOC_FILE)
    b = parse_lines(tmp_path, *ALTLOC_FILE, altloc="first")
    np.testing.assert_array_equal(a.coord, b.coord)


def test_altlocs_are_chosen_on_the_first_or_selected_model(tmp_path):
    m1 = [alt("A", occ="  0.90", x=1), alt("B", occ="  0.10", x=2)]
    m2 = [alt("A", occ="  0.10", x=3), alt("B", occ="  0.90", x=4)]
    lines = model_block("1", *m1) + model_block("2", *m2)
    both = parse_lines(tmp_path, *lines, altloc="occupancy")
    assert both.coord[:, :, 0].tolist() == [[1], [3]]
    assert parse_lines(tmp_path, *lines, altloc="occupancy", model=2).coord[:, 0].tolist() == [4]


# --- arguments and errors -------------------------------------------------------------------------------

@pytest.mark.parametrize("kw, exc, text", [
    ({"model": "1"}, TypeError, "argument 'model'"),
    ({"model": 1.0}, TypeError, "argument 'model'"),
    ({"model": True}, TypeError, "argument 'model'"),
    ({"altloc": None}, TypeError, "argument 'altloc'"),
    ({"altloc": b"all"}, TypeError, "argument 'altloc'"),
    ({"altloc": "ALL"}, ValueError, "altloc must be"),
    ({"altloc": ""}, ValueError, "altloc must be"),
])
def test_bad_arguments(kw, exc, text):
    with pytest.raises(exc, match=text):
        corvane.parse_structure(str(REAL["1hvr"]), **kw)


def test_model_accepts_integer_like_values():
    s = corvane.parse_structure(str(REAL["2juy"]), model=np.int64(-2))
    assert s.model_number.tolist() == [3]


def test_options_are_keyword_only():
    with pytest.raises(TypeError, match="positional"):
        corvane.parse_structure(str(REAL["1hvr"]), 1)


@pytest.mark.parametrize("content", [b"ATOM\xff\n", None])
def test_file_errors_are_those_of_parse_pdb(tmp_path, content):
    path = str(tmp_path / "missing.pdb") if content is None else write(tmp_path, content)
    with pytest.raises(OSError) as pdb_err:
        corvane.parse_pdb(path)
    with pytest.raises(OSError) as err:
        corvane.parse_structure(path)
    assert str(err.value) == str(pdb_err.value)


# --- the Structure object ----------------------------------------------------------------------------

def test_arrays_have_the_documented_dtypes():
    s = corvane.parse_structure(str(REAL["4e43"]))
    assert s.coord.dtype == np.float32 and s.model_number.dtype == np.int32
    for name, dtype in NUMBER_FIELDS.items():
        assert getattr(s, name).dtype == dtype, name
    for name in TEXT_FIELDS:
        assert getattr(s, name).dtype == np.dtype(f"<U{MIN_WIDTH[name]}"), name


def test_structure_is_immutable():
    s = corvane.parse_structure(str(REAL["1hvr"]))
    for name in ALL_FIELDS:
        a = getattr(s, name)
        assert a is getattr(s, name)  # created once
        assert not a.flags.writeable
        with pytest.raises(ValueError):
            a.flags.writeable = True
        if a.base is not None and isinstance(a.base, np.ndarray):
            with pytest.raises(ValueError):
                a.base.flags.writeable = True
        with pytest.raises(AttributeError):
            setattr(s, name, a.copy())
    with pytest.raises(AttributeError):
        s.extra = 1
    with pytest.raises(ValueError):
        s.coord[0, 0, 0] = 1.0


@pytest.mark.parametrize("model", [None, 2])
def test_pickle_round_trip(model):
    s = corvane.parse_structure(str(REAL["2juy"]), model=model)
    t = pickle.loads(pickle.dumps(s))
    assert type(t) is corvane.Structure and repr(t) == repr(s) and len(t) == len(s)
    for name in ALL_FIELDS:
        a, b = getattr(s, name), getattr(t, name)
        assert a.dtype == b.dtype and a.shape == b.shape, name
        np.testing.assert_array_equal(a, b)
        assert not b.flags.writeable


def test_constructor_widens_text_and_checks_lengths():
    s = corvane.parse_structure(str(REAL["1hvr"]), model=1)
    arrays = {name: getattr(s, name) for name in ALL_FIELDS}
    arrays["atom_name"] = np.array(["X" * 9] + ["N"] * (len(s) - 1))
    arrays["chain_id"] = s.chain_id.astype("<U1")
    t = corvane.Structure(arrays)
    assert t.atom_name.dtype == np.dtype("<U9") and t.atom_name[0] == "X" * 9
    assert t.chain_id.dtype == np.dtype("<U4")
    with pytest.raises(ValueError, match="res_id"):
        corvane.Structure({**arrays, "res_id": s.res_id[:-1]})
    with pytest.raises(ValueError, match="no models"):
        corvane.Structure({**arrays, "coord": np.zeros((0, len(s), 3), np.float32),
                           "model_number": np.zeros(0, np.int32)})
    with pytest.raises(ValueError, match="missing 'hetero'"):
        corvane.Structure({k: v for k, v in arrays.items() if k != "hetero"})
    with pytest.raises(TypeError, match="argument 'arrays'"):
        corvane.Structure({**arrays, "atom_name": s.res_id})
    with pytest.raises(TypeError, match="argument 'arrays'"):
        corvane.Structure({**arrays, "charge": s.res_id})  # int32 does not fit int8 safely


def test_other_threads_run_while_a_file_is_read(tmp_path, gil_probe):
    big = write(tmp_path, (record() + "\n") * 300_000)
    assert gil_probe(lambda: corvane.parse_structure(big))


def test_threads_reading_at_once_get_what_one_thread_gets(tmp_path):
    """Large enough (60000 atoms) that the arrays are filled on the worker pool."""
    from concurrent.futures import ThreadPoolExecutor
    paths = [write(tmp_path, "\n".join(record(xyz=(k, i % 97, 0.5), seq=f"{i % 9999:4d}")
                                       for i in range(60_000)) + "\n", f"t{k}.pdb") for k in range(3)]
    expected = [corvane.parse_structure(p) for p in paths]
    with ThreadPoolExecutor(3) as ex:
        got = list(ex.map(corvane.parse_structure, paths * 2))
    for s, e in zip(got, expected * 2):
        for name in ALL_FIELDS:
            np.testing.assert_array_equal(getattr(s, name), getattr(e, name))
