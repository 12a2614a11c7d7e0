import os
import pathlib
import random
import re
import subprocess
import sys

import numpy as np
import pytest

import corvane
import features_reference as ref

DATA = pathlib.Path(__file__).parent / "data"

KEYS = ["deletion_matrix_int", "msa", "num_alignments", "msa_species_identifiers"]


def assert_same_features(got, want):
    assert list(got) == list(want)
    for key in want:
        assert type(got[key]) is np.ndarray
        assert got[key].dtype == want[key].dtype, key
        assert got[key].shape == want[key].shape, key
        if key == "msa_species_identifiers":
            assert all(type(s) is bytes for s in got[key])
            assert list(got[key]) == list(want[key])
        else:
            assert np.array_equal(got[key], want[key]), key


def row_error_pattern(e: ref.RowError) -> str:
    where = f"MSA {e.msa}, row {e.row}"
    if e.char is not None:
        return re.escape(f"{where}, column {e.column}: character ") + r".*" + re.escape(
            f"(U+{ord(e.char):04X}) is not in")
    return re.escape(f"{where}: the ") + r"(sequence|deletion row) has " + f"{e.got} .* {e.expected}"


def msa(seqs, descs=None, dels=None):
    width = len(seqs[0]) if seqs else 0
    if dels is None:
        dels = [[i % 3] * width for i in range(len(seqs))]
    return corvane.Msa(seqs, dels, descs if descs is not None else [f"row{i}" for i in range(len(seqs))])


def check_against_reference(msas, **options):
    try:
        want = ref.features(msas, **options)
    except ref.RowError as e:
        with pytest.raises(ValueError, match=row_error_pattern(e)):
            corvane.msa_features(msas, **options)
        return None
    got = corvane.msa_features(msas, **options)
    assert_same_features(got, want)
    return got


# --- alphabets -----------------------------------------------------------------

ALPHABETS = [("hhblits", "protein"), ("af3", "protein"), ("af3", "rna"), ("af3", "dna")]


@pytest.mark.parametrize("alphabet,poly_type", ALPHABETS)
def test_every_ascii_character(alphabet, poly_type):
    table = ref.table_for(alphabet, poly_type)
    valid = "".join(sorted(table))
    got = corvane.msa_features([msa([valid])], alphabet=alphabet, poly_type=poly_type)
    assert got["msa"].tolist() == [[table[c] for c in valid]]
    for code in range(128):
        ch = chr(code)
        if ch in table:
            continue
        with pytest.raises(ValueError, match=re.escape(f"MSA 0, row 1, column 2: character")):
            corvane.msa_features([msa([valid[:3], valid[:2] + ch])], alphabet=alphabet, poly_type=poly_type)


@pytest.mark.parametrize(
    "alphabet,poly_type,text,codes",
    [
        ("hhblits", "protein", "ACDWY-BZUJOX", [0, 1, 2, 18, 19, 21, 2, 3, 1, 20, 20, 20]),
        ("af3", "protein", "ARNDV-XJOBZU", [0, 1, 2, 3, 19, 21, 20, 20, 20, 3, 6, 4]),
        ("af3", "rna", "AGCU-TNX", [22, 23, 24, 25, 21, 30, 30, 30]),
        ("af3", "dna", "AGCT-UNX", [26, 27, 28, 29, 21, 30, 30, 30]),
    ],
)
def test_codes(alphabet, poly_type, text, codes):
    got = corvane.msa_features([msa([text])], alphabet=alphabet, poly_type=poly_type)
    assert got["msa"].tolist() == [codes]


@pytest.mark.parametrize("alphabet,poly_type", ALPHABETS)
@pytest.mark.parametrize("bad", ["a", "u", ".", "*", " ", "\x00", "é", "\u2003", "\U0001F600"])
def test_characters_outside_the_alphabet(alphabet, poly_type, bad):
    m = msa(["ACGA", "AC" + bad + "A"])
    with pytest.raises(ValueError, match=re.escape(f"MSA 0, row 1, column 2: character ")
                       + ".*" + re.escape(f"(U+{ord(bad):04X})")):
        corvane.msa_features([m], alphabet=alphabet, poly_type=poly_type)


# --- species identifiers ---------------------------------------------------------

SPECIES_CASES = [
    # UniProt (jackhmmer on UniRef90 / UniProt, hmmsearch)
    ("tr|A0A146SKV9|A0A146SKV9_FUNHE/1-120 Uncharacterized protein", b"FUNHE"),
    ("sp|P0C2L1|A3X1_LOXLA", b"LOXLA"),
    ("sp|P69905|HBA_HUMAN/2-142", b"HUMAN"),
    ("tr|Q8I6U7_1|Q8I6U7_PLAF7", b"PLAF7"),          # isoform suffix on the accession
    ("tr|A0A0B4J2F0|A0A0B4J2F0_HUMAN_12 x", b"HUMAN"),  # trailing number
    ("  \t sp|ABCDEF|X_E", b"E"),                    # leading white space, one-letter species
    ("\u00a0sp|P69905|HBA_HUMAN\u2003rest", b"HUMAN"),  # Unicode white space around the word
    ("sp|P69905|HBA_HUMAN\x1crest", b"HUMAN"),       # str.split() splits at \x1c too
    ("sp|ABCDEFGHIJ|N_S", b"S"),                     # 10-character accession
    # UniRef, BFD, MGnify, HH-suite styles without a UniProt identifier
    ("UniRef90_A0A146SKV9 Uncharacterized protein n=1 Tax=Fundulus TaxID=8078", b""),
    ("UniRef100_P69905/1-142", b""),
    ("SRR5438034_2034773", b""),
    ("MGYP001095318399 PL=00 UP=0 BIOMES=0000000011000", b""),
    ("101", b""),
    ("", b""),
    ("   ", b""),
    # near misses
    ("tr|ABCDE|N_S", b""),                           # 5-character accession
    ("sp|ABCDEFGHIJK|N_S", b""),                      # 11-character accession
    ("sp|P69905|HBA_HUMANS", b""),                   # 6-character species
    ("sp|P69905|HBA_HUMAN_", b""),                   # underscore without digits
    ("sp|P69905|HBA_HUMAN_1a", b""),
    ("sp|P69905_12|HBA_HUMAN", b""),                 # isoform suffix of two digits
    ("sp|P69905|_HUMAN", b""),                       # no name
    ("sp|P69905|HBA_HUMAN|x", b""),
    ("xp|P69905|HBA_HUMAN", b""),
    ("SP|P69905|HBA_HUMAN", b""),
    ("sp|P69905|HBA_HUMAN_\u0661", b""),             # a non-ASCII digit
    ("sp|P6990\u00e9|HBA_HUMAN", b""),
    ("x sp|P69905|HBA_HUMAN", b""),                  # only the first word counts
]


@pytest.mark.parametrize("description,species", SPECIES_CASES)
def test_species(description, species):
    assert ref.species_of(description) == species
    got = corvane.msa_features([msa(["AC"], [description])])
    assert list(got["msa_species_identifiers"]) == [species]


# --- row selection -----------------------------------------------------------------

def test_dedup_across_msas_and_max_rows():
    a = msa(["ACD", "ACE", "ACD", "AC-"], ["sp|P69905|HBA_HUMAN", "a", "b", "c"],
            [[0, 0, 0], [1, 0, 0], [2, 0, 0], [3, 0, 0]])
    b = msa(["AC-", "WWW", "ACE", "YYY"], ["d", "e", "f", "sp|P69905|HBA_MOUSE"],
            [[4, 0, 0], [5, 0, 0], [6, 0, 0], [7, 0, 0]])
    full = corvane.msa_features([a, b], dedup=False)
    assert full["deletion_matrix_int"][:, 0].tolist() == list(range(8))
    got = corvane.msa_features([a, b])
    assert got["deletion_matrix_int"][:, 0].tolist() == [0, 1, 3, 5, 7]
    assert list(got["msa_species_identifiers"]) == [b"HUMAN", b"", b"", b"", b"MOUSE"]
    assert got["num_alignments"].tolist() == [5, 5, 5]
    capped = corvane.msa_features([a, b], max_rows=4)
    assert capped["deletion_matrix_int"][:, 0].tolist() == [0, 1, 3, 5]
    assert corvane.msa_features([a, b], max_rows=10**30)["msa"].shape == (5, 3)
    assert corvane.msa_features([a, b], dedup=False, max_rows=np.int64(2))["msa"].shape == (2, 3)


def test_rows_never_reached_are_not_checked():
    good = msa(["ACD", "ACE"])
    bad_after_cap = msa(["ACDEF", "acd"], dels=[[0] * 5, [0] * 5])
    assert corvane.msa_features([good, bad_after_cap], max_rows=2)["msa"].shape == (2, 3)
    with pytest.raises(ValueError, match="MSA 1, row 0: the sequence has 5 characters"):
        corvane.msa_features([good, bad_after_cap], max_rows=3)
    # a dropped duplicate is not checked, even against a deletion row of another width
    dup = msa(["ACD"], dels=[[0, 0]])
    assert corvane.msa_features([good, dup])["msa"].shape == (2, 3)
    with pytest.raises(ValueError, match="MSA 1, row 0: the deletion row has 2 entries.* 3"):
        corvane.msa_features([good, dup], dedup=False)


def test_first_failing_row_wins():
    # a bad character in row 1 comes before the wrong length of row 3
    a = msa(["ACD", "AxD", "ACE"])
    b = msa(["AC", "ACF"])
    with pytest.raises(ValueError, match="MSA 0, row 1, column 1: character 'x'"):
        corvane.msa_features([a, b])
    with pytest.raises(ValueError, match="MSA 1, row 0: the sequence has 2 characters"):
        corvane.msa_features([msa(["ACD"]), b, a])
    # a row as long in bytes as the first row but shorter in characters
    with pytest.raises(ValueError, match="MSA 0, row 1: the sequence has 2 characters, .* 3"):
        corvane.msa_features([msa(["ACD", "Aé"])])
    with pytest.raises(ValueError, match="MSA 0, row 0, column 1: character 'é'"):
        corvane.msa_features([msa(["Aé", "AC"])])


def test_empty_columns():
    got = corvane.msa_features([msa(["", ""], ["sp|P69905|HBA_HUMAN", ""]), msa([""])], dedup=False)
    assert got["msa"].shape == got["deletion_matrix_int"].shape == (3, 0)
    assert got["num_alignments"].shape == (0,)
    assert list(got["msa_species_identifiers"]) == [b"HUMAN", b"", b""]


# --- argument and input errors ------------------------------------------------------

@pytest.mark.parametrize(
    "args,kwargs,exc,message",
    [
        (([],), {}, ValueError, "At least one MSA must be provided."),
        (((),), {}, ValueError, "At least one MSA must be provided."),
        (([None],), {}, TypeError, "argument 'msas': item 0 is NoneType, expected Msa"),
        (("ACD",), {}, TypeError, "argument 'msas'"),
        ((5,), {}, TypeError, "argument 'msas'"),
        ((), {}, TypeError, "missing required argument 'msas'"),
        (("M", "hhblits"), {}, TypeError, "takes 1 positional argument"),
        (("M",), {"alphabet": "HHblits"}, ValueError, "argument 'alphabet'"),
        (("M",), {"alphabet": b"af3"}, TypeError, "argument 'alphabet'"),
        (("M",), {"poly_type": "RNA", "alphabet": "af3"}, ValueError, "argument 'poly_type'"),
        (("M",), {"poly_type": "rna"}, ValueError, "hhblits alphabet is for protein only"),
        (("M",), {"poly_type": None}, TypeError, "argument 'poly_type'"),
        (("M",), {"dedup": 1}, TypeError, "argument 'dedup'"),
        (("M",), {"max_rows": 0}, ValueError, "argument 'max_rows'"),
        (("M",), {"max_rows": -3}, ValueError, "argument 'max_rows'"),
        (("M",), {"max_rows": -10**30}, ValueError, "argument 'max_rows'"),
        (("M",), {"max_rows": 2.0}, TypeError, "argument 'max_rows'"),
        (("M",), {"max_rows": True}, TypeError, "argument 'max_rows'"),
        (("M",), {"max_rows": "3"}, TypeError, "argument 'max_rows'"),
        (("M",), {"rows": 3}, TypeError, "unexpected keyword argument 'rows'"),
    ],
)
def test_argument_errors(args, kwargs, exc, message):
    good = msa(["ACD"])
    args = tuple([good] if a == "M" else a for a in args)
    with pytest.raises(exc, match=re.escape(message)):
        corvane.msa_features(*args, **kwargs)


def test_an_msa_without_rows():
    empty = corvane.Msa([], np.zeros((0, 3), np.int32), [])
    for msas, index in [([empty], 0), ([msa(["ACD"]), empty], 1)]:
        with pytest.raises(ValueError, match=f"^MSA {index} must contain at least one sequence.$"):
            corvane.msa_features(msas)
    # checked even past max_rows, as the pipelines do
    with pytest.raises(ValueError, match="MSA 1 must"):
        corvane.msa_features([msa(["ACD"]), empty], max_rows=1)
    with pytest.raises(TypeError, match="argument 'msas'"):
        corvane.msa_features(msa(["ACD"]))  # one Msa, not a sequence of them


def test_msas_mutated_while_read():
    a, b = msa(["ACD"]), msa(["WWW"])

    class Shrinking(list):
        def __iter__(self):
            self.clear()  # drops the caller's items while we walk them
            yield a
            yield b

    got = corvane.msa_features(Shrinking([a, b]))
    assert got["msa"].tolist() == [[0, 1, 2], [18, 18, 18]]
    assert corvane.msa_features(m for m in [a, b])["msa"].shape == (2, 3)

    class Bad:
        def __iter__(self):
            yield a
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        corvane.msa_features(Bad())

    class Index:
        def __index__(self):
            lst.append(msa(["YYY"]))
            return 1

    lst = [a, b]
    assert corvane.msa_features(lst, max_rows=Index())["msa"].shape == (1, 3)


# --- differential tests --------------------------------------------------------------

HEADERS = [
    "tr|A0A{n:06d}|A0A{n:06d}_{sp}/1-{n}",
    "sp|P{n:05d}|NAME{n}_{sp}",
    "UniRef90_A0A{n:06d} n=1 Tax=Homo TaxID=9606",
    "tr|B{n:05d}_1|B{n:05d}_{sp}_{n}",
    "MGYP{n:012d} PL=00",
    "SRR{n}_{n}",
    "",
]


def random_msas(rng: random.Random, *, width, alphabet, poly_type, bad_rate=0.0):
    letters = "".join(sorted(ref.table_for(alphabet, poly_type)))
    pool = ["".join(rng.choice(letters) for _ in range(width)) for _ in range(rng.randint(1, 12))]
    msas = []
    for _ in range(rng.randint(1, 4)):
        seqs, descs, dels = [], [], []
        for _ in range(rng.randint(1, 40)):
            s = rng.choice(pool)
            if rng.random() < 0.3:
                pos = rng.randrange(width) if width else 0
                s = s[:pos] + rng.choice(letters) + s[pos + 1:]
            if rng.random() < bad_rate:
                pos = rng.randrange(width + 1)
                s = s[:pos] + rng.choice(["a", ".", "*", "é", ""]) + s[pos + 1:]
            seqs.append(s[:width] if rng.random() > bad_rate else s)
            descs.append(rng.choice(HEADERS).format(n=rng.randrange(10**6),
                                                    sp=rng.choice(["HUMAN", "MOUSE", "E", "YEAST"])))
            dels.append([rng.randrange(5) for _ in range(width)])
        msas.append((seqs, dels, descs))
    return msas


def to_corvane(raw):
    out = []
    for seqs, dels, descs in raw:
        widths = {len(d) for d in dels}
        if len(widths) > 1:
            return None
        out.append(corvane.Msa(seqs, dels, descs))
    return out


@pytest.mark.parametrize("seed", range(60))
def test_matches_reference_on_random_msas(seed):
    rng = random.Random(seed)
    alphabet, poly_type = rng.choice(ALPHABETS)
    raw = random_msas(rng, width=rng.choice([0, 1, 7, 40]), alphabet=alphabet, poly_type=poly_type,
                      bad_rate=0.02 if seed % 3 == 0 else 0.0)
    msas = to_corvane(raw)
    for dedup in (True, False):
        for max_rows in (None, 1, rng.randint(1, 60)):
            check_against_reference(msas, alphabet=alphabet, poly_type=poly_type, dedup=dedup,
                                    max_rows=max_rows)


def big_msas(seed=7, rows=4000, width=300):
    """Three alignments of one width with many repeated rows within and between them."""
    rng = np.random.default_rng(seed)
    letters = np.frombuffer(b"ACDEFGHIKLMNPQRSTVWY-", dtype=np.uint8)
    pool = [bytes(rng.choice(letters, width)).decode() for _ in range(rows // 4)]
    msas = []
    for part in range(3):
        seqs = [pool[i] for i in rng.integers(0, len(pool), rows)]
        descs = [HEADERS[i % len(HEADERS)].format(n=i, sp="HUMAN") for i in range(rows)]
        dels = rng.integers(0, 3, (rows, width), dtype=np.int32)
        msas.append(corvane.Msa(seqs, dels, descs))
    return msas


def test_large_input_on_the_pool_matches_reference():
    msas = big_msas()
    for dedup in (True, False):
        check_against_reference(msas, dedup=dedup)
    # a bad character deep inside: the first one in row order is named
    seqs = msas[1].sequences
    seqs[3000] = "x" + seqs[3000][1:]
    seqs[2500] = seqs[2500][:7] + "*" + seqs[2500][8:]
    bad = [msas[0], corvane.Msa(seqs, msas[1].deletion_matrix_np, msas[1].descriptions), msas[2]]
    with pytest.raises(ValueError, match=r"MSA 1, row 2500, column 7: character '\*'"):
        corvane.msa_features(bad, dedup=False)


def test_same_result_on_one_cpu():
    """The pool splits rows by the CPUs it may use: one CPU gives the same arrays."""
    if not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two CPUs")
    code = (
        "import os, sys, hashlib; sys.path.insert(0, sys.argv[1]); os.sched_setaffinity(0, {min(os.sched_getaffinity(0))});"
        "import corvane, test_msa_features as t; f = corvane.msa_features(t.big_msas(), dedup=False);"
        "print(hashlib.sha256(f['msa'].tobytes() + f['deletion_matrix_int'].tobytes()"
        " + b'|'.join(f['msa_species_identifiers'])).hexdigest())"
    )
    import hashlib
    f = corvane.msa_features(big_msas(), dedup=False)
    here = hashlib.sha256(f["msa"].tobytes() + f["deletion_matrix_int"].tobytes()
                          + b"|".join(f["msa_species_identifiers"])).hexdigest()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code, str(pathlib.Path(__file__).parent)],
                         capture_output=True, text=True, env=env, check=True)
    assert out.stdout.strip() == here


def test_releases_the_lock(gil_probe):
    msas = big_msas(rows=6000)
    assert gil_probe(lambda: corvane.msa_features(msas, dedup=False))


# --- real alignments and the real client ----------------------------------------------

def real_msas():
    """Three searches for one query (HMMER hits; the BFD one as HH-suite A3M)."""
    return [corvane.parse_stockholm_file(str(DATA / "pkinase_uniref90.sto")),
            corvane.parse_a3m_file(str(DATA / "pkinase_bfd.a3m")),
            corvane.parse_stockholm_file(str(DATA / "pkinase_mgnify.sto"))]


def test_real_alignments_match_reference():
    msas = real_msas()
    hh = corvane.parse_a3m_file(str(DATA / "hhsuite_query.a3m"))
    for dedup in (True, False):
        got = check_against_reference(msas, dedup=dedup)
        check_against_reference([hh, hh], dedup=dedup)
    assert got["msa"].shape[0] == sum(len(m) for m in msas)
    assert corvane.msa_features(msas)["msa"].shape[0] < got["msa"].shape[0]  # the searches share hits
    for alphabet in ("hhblits", "af3"):
        check_against_reference(msas, alphabet=alphabet, max_rows=50)


def test_real_stockholm_with_insert_dots_is_refused():
    # HMMER's fn3 alignment keeps '.' in the first row, which no alphabet maps
    m = corvane.parse_stockholm_file(str(DATA / "fn3.sto"))
    with pytest.raises(ValueError, match=r"MSA 0, row 0, column \d+: character '\.'"):
        corvane.msa_features([m])


@pytest.fixture(scope="module")
def af2():
    pipeline = pytest.importorskip("alphafold.data.pipeline")
    parsers = pytest.importorskip("alphafold.data.parsers")
    return pipeline, parsers


def as_af2(parsers, m):
    return parsers.Msa(sequences=m.sequences, deletion_matrix=m.deletion_matrix, descriptions=m.descriptions)


def test_real_client_keeps_duplicates(af2):
    pipeline, parsers = af2
    msas = real_msas()
    msas = msas + big_msas(rows=300, width=len(msas[0].sequences[0]))
    want = pipeline.make_msa_features([as_af2(parsers, m) for m in msas])
    assert_same_features(corvane.msa_features(msas, dedup=False), want)


def test_real_client_on_deduplicated_alignments(af2):
    pipeline, parsers = af2
    msas = big_msas(rows=500, width=60)
    seen, deduped = set(), []
    for m in msas:
        keep = [i for i, s in enumerate(m.sequences) if not (s in seen or seen.add(s))]
        deduped.append(parsers.Msa(sequences=[m.sequences[i] for i in keep],
                                   deletion_matrix=[m.deletion_matrix[i] for i in keep],
                                   descriptions=[m.descriptions[i] for i in keep]))
    deduped = [d for d in deduped if d.sequences]  # an alignment of repeats only adds nothing
    assert_same_features(corvane.msa_features(msas), pipeline.make_msa_features(deduped))


def test_real_client_parsers_and_species(af2):
    pipeline, parsers = af2
    from alphafold.data import msa_identifiers
    for description, species in SPECIES_CASES:
        if "\u0661" not in description:  # the client's \d also takes non-ASCII digits
            assert msa_identifiers.get_identifiers(description).species_id.encode() == species
    text = (DATA / "hhsuite_query.a3m").read_text()
    want = pipeline.make_msa_features([parsers.parse_a3m(text)])
    assert_same_features(corvane.msa_features([corvane.parse_a3m(text)], dedup=False), want)
