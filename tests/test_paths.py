"""File names as open() takes them, for every function that reads a file."""
import os
import pathlib
import sys

import numpy as np
import pytest

import corvane

PDB = "ATOM      1  CA  ALA A   1      11.104   6.134  -6.504  1.00  0.00           C\n"
A3M = ">q\nACDe\n>t\nA-Dkk\n"
STO = "# STOCKHOLM 1.0\nq ACD\nt A-D\n//\n"

READERS = {
    "parse_pdb": (PDB, lambda r: r.tolist() == [[[np.float32(11.104), np.float32(6.134),
                                                   np.float32(-6.504)]]]),
    "parse_a3m_file": (A3M, lambda m: m.sequences == ["ACD", "A-D"]),
    "parse_stockholm_file": (STO, lambda m: m.sequences == ["ACD", "A-D"]),
}


class FsPath:
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


class StrSub(str):
    pass


def path_forms(p: pathlib.Path):
    s = str(p)
    return {
        "str": s,
        "str subclass": StrSub(s),
        "bytes": os.fsencode(s),
        "Path": p,
        "PathLike to str": FsPath(s),
        "PathLike to bytes": FsPath(os.fsencode(s)),
    }


@pytest.mark.parametrize("reader", sorted(READERS))
@pytest.mark.parametrize("form", sorted(path_forms(pathlib.Path("x"))))
def test_every_path_form_reads_the_file(tmp_path, reader, form):
    content, check = READERS[reader]
    p = tmp_path / "in.txt"
    p.write_text(content)
    assert check(getattr(corvane, reader)(path_forms(p)[form]))
    assert check(getattr(corvane, reader)(path=path_forms(p)[form]))


@pytest.mark.skipif(sys.getfilesystemencoding().lower() not in ("utf-8", "utf8"),
                    reason="needs a UTF-8 file-system encoding")
@pytest.mark.parametrize("reader", sorted(READERS))
def test_undecodable_file_names_read_as_open_reads_them(tmp_path, reader):
    content, check = READERS[reader]
    raw = os.fsencode(str(tmp_path)) + b"/caf\xe9.txt"  # Latin-1 bytes, not UTF-8
    with open(raw, "w") as f:
        f.write(content)
    name = os.fsdecode(raw)
    assert "\udce9" in name
    with open(name) as f:  # open() reads it through the surrogate escape
        assert f.read() == content
    assert check(getattr(corvane, reader)(name))
    assert check(getattr(corvane, reader)(raw))
    assert check(getattr(corvane, reader)(pathlib.Path(name)))


@pytest.mark.parametrize("reader", sorted(READERS))
def test_a_surrogate_the_encoding_refuses_raises_like_fsencode(tmp_path, reader):
    name = str(tmp_path / "a\ud800.txt")
    with pytest.raises(UnicodeEncodeError):
        os.fsencode(name)
    with pytest.raises(UnicodeEncodeError):
        getattr(corvane, reader)(name)


@pytest.mark.parametrize("reader", sorted(READERS))
@pytest.mark.parametrize("bad", [None, 3, 1.5, bytearray(b"/tmp/x"), memoryview(b"/tmp/x"),
                                 ["a"], FsPath(3), FsPath(None)],
                         ids=["None", "int", "float", "bytearray", "memoryview", "list",
                              "fspath int", "fspath None"])
def test_other_types_raise_type_error_naming_path(reader, bad):
    with pytest.raises(TypeError, match="^argument 'path': "):
        getattr(corvane, reader)(bad)


def test_fspath_errors_pass_through():
    class Boom:
        def __fspath__(self):
            raise RuntimeError("no name")

    with pytest.raises(RuntimeError, match="no name"):
        corvane.parse_pdb(Boom())


@pytest.mark.parametrize("reader", sorted(READERS))
def test_nul_in_bytes_path_is_the_readers_os_error(tmp_path, reader):
    with pytest.raises(OSError, match="NUL"):
        getattr(corvane, reader)(os.fsencode(str(tmp_path)) + b"/a\0b")


@pytest.mark.parametrize("parse", [corvane.parse_a3m, corvane.parse_stockholm])
@pytest.mark.parametrize("arg", [b">q\nA\n", pathlib.Path("x")])
def test_text_parsers_still_take_only_str(parse, arg):
    with pytest.raises(TypeError, match="argument '"):
        parse(arg)
