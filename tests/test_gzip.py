"""gzip-compressed input: every file reader gives the same result on a
compressed file as on the plain one, whatever the file is called, and refuses
damaged, truncated or padded-with-garbage files with an OSError."""
from __future__ import annotations

import gzip
import io
import os
import pathlib
import random
import subprocess
import sys
import threading
import zlib

import numpy as np
import pytest

import corvane

DATA = pathlib.Path(__file__).parent / "data"
EXAMPLES = pathlib.Path(__file__).parent.parent / "examples" / "data"


def same_result(a, b):
    if isinstance(a, corvane.Msa):
        assert (a.sequences, a.descriptions, a.deletion_matrix) == (b.sequences, b.descriptions, b.deletion_matrix)
    else:
        assert a.dtype == b.dtype and a.shape == b.shape
        np.testing.assert_array_equal(a, b)


def big_pdb() -> bytes:
    """Thirty models of the real entry, several MiB, so that the compressed
    file spans several reads of the decompressor's input buffer."""
    atoms = [ln for ln in (DATA / "1hvr.pdb").read_text().splitlines(keepends=True)
             if ln.startswith(("ATOM  ", "HETATM"))]
    out = []
    for m in range(30):
        out.append(f"MODEL     {m + 1:4d}\n")
        out.extend(atoms)
        out.append("ENDMDL\n")
    return "".join(out).encode()


def big_a3m() -> bytes:
    rng = random.Random(5)
    rows = [">query\n" + "".join(rng.choice("ACDEFGHIKLMNPQRSTVWY") for _ in range(300))]
    for i in range(4000):
        rows.append(f">hit{i} some description\n" +
                    "".join(rng.choice("ACDEFGHIKLMNPQRSTVWY-") + rng.choice(["", "", "", "k", "gs"])
                            for _ in range(300)))
    return ("\n".join(rows) + "\n").encode()


# (reader, plain bytes): real files and larger generated ones.
INPUTS = {
    "pdb 1hvr": (corvane.parse_pdb, lambda: (DATA / "1hvr.pdb").read_bytes()),
    "pdb ensemble": (corvane.parse_pdb, lambda: (EXAMPLES / "ensemble.pdb").read_bytes()),
    "pdb 30 models": (corvane.parse_pdb, big_pdb),
    "a3m hhsuite": (corvane.parse_a3m_file, lambda: (DATA / "hhsuite_query.a3m").read_bytes()),
    "a3m large": (corvane.parse_a3m_file, big_a3m),
    "sto globins4": (corvane.parse_stockholm_file, lambda: (DATA / "globins4.sto").read_bytes()),
    "sto fn3": (corvane.parse_stockholm_file, lambda: (DATA / "fn3.sto").read_bytes()),
}


def named_member(data: bytes) -> bytes:
    """A member whose header carries a file name, a comment-free mtime and the
    maximum compression level, as gzip(1) writes them."""
    buf = io.BytesIO()
    with gzip.GzipFile(filename="entry.pdb", mode="wb", fileobj=buf, compresslevel=9, mtime=1) as f:
        f.write(data)
    return buf.getvalue()


def header_extras(data: bytes) -> bytes:
    """FEXTRA, FNAME, FCOMMENT and FHCRC all set (which Python's gzip never writes)."""
    extra = b"AB\x03\x00xyz"
    head = b"\x1f\x8b\x08\x1e" + b"\0\0\0\0" + b"\0\xff" + len(extra).to_bytes(2, "little") + extra
    head += b"name\0comment\0"
    head += (zlib.crc32(head) & 0xFFFF).to_bytes(2, "little")
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = c.compress(data) + c.flush()
    return head + body + zlib.crc32(data).to_bytes(4, "little") + (len(data) & 0xFFFFFFFF).to_bytes(4, "little")


def split_members(data: bytes) -> bytes:
    """Members cut at odd places, inside lines and characters, and an empty member."""
    cuts = sorted({0, 1, 7, len(data) // 3, len(data) // 3 + 1, len(data) - 5, len(data)})
    parts = [gzip.compress(data[a:b], compresslevel=1) for a, b in zip(cuts, cuts[1:])]
    return parts[0] + gzip.compress(b"") + b"".join(parts[1:])


def bgzf(data: bytes) -> bytes:
    """BGZF, the blocked gzip of bgzip and samtools: members of at most 64 KiB
    with an extra header field each, and an empty member at the end."""
    bgzf_module = pytest.importorskip("Bio.bgzf")
    class Kept(io.BytesIO):
        def close(self):  # the writer closes its file; keep the bytes readable
            pass

    buf = Kept()
    w = bgzf_module.BgzfWriter(fileobj=buf)
    w.write(data)
    w.close()
    return buf.getvalue()


LAYOUTS = {
    "one member": gzip.compress,
    "named member": named_member,
    "header extras": header_extras,
    "many members": split_members,
    "zero padding": lambda d: gzip.compress(d) + b"\0" * 70_000,
    "members and padding": lambda d: split_members(d) + b"\0" * 3,
    "stored blocks": lambda d: gzip.compress(d, compresslevel=0),
    "bgzf": bgzf,
}


@pytest.fixture(scope="module", params=list(INPUTS))
def plain(request, tmp_path_factory):
    reader, make = INPUTS[request.param]
    data = make()
    path = tmp_path_factory.mktemp("gz") / "input.gz"  # a .gz name on a plain file
    path.write_bytes(data)
    return reader, data, reader(str(path))


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_compressed_reads_like_plain(plain, layout, tmp_path):
    reader, data, expected = plain
    path = tmp_path / "input.txt"  # a plain name on a gzip file
    path.write_bytes(LAYOUTS[layout](data))
    same_result(reader(str(path)), expected)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")
@pytest.mark.parametrize("reader, name", [(corvane.parse_pdb, "pdb 30 models"),
                                          (corvane.parse_a3m_file, "a3m hhsuite"),
                                          (corvane.parse_stockholm_file, "sto fn3")])
def test_from_a_fifo_in_small_pieces(tmp_path, reader, name):
    """Bytes that arrive a few at a time, so that every member boundary, the
    magic bytes and the padding are split across reads."""
    data = INPUTS[name][1]()
    (tmp_path / "plain").write_bytes(data)
    expected = reader(str(tmp_path / "plain"))
    packed = split_members(data) + b"\0" * 9
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    rng = random.Random(1)

    def writer():
        with open(fifo, "wb", buffering=0) as f:
            at = 0
            while at < len(packed):
                n = rng.choice([1, 2, 3, 7, 4096, 65536])
                f.write(packed[at:at + n])
                at += n

    t = threading.Thread(target=writer, daemon=True)
    t.start()
    try:
        got = reader(str(fifo))
    finally:
        t.join(timeout=60)
    same_result(got, expected)


def damaged(z: bytes) -> bytes:
    return z[:200] + bytes([z[200] ^ 0x55]) + z[201:]


def bad_crc(z: bytes) -> bytes:
    return z[:-8] + bytes([z[-8] ^ 1]) + z[-7:]


def bad_length(z: bytes) -> bytes:
    return z[:-4] + bytes([z[-4] ^ 1]) + z[-3:]


TRUNCATED = "^truncated gzip file: the data ends inside a compressed member$"
TRAILING = "^gzip file has trailing data that is neither another gzip member nor zero padding$"
BAD_CASES = [
    ("magic bytes only", lambda z: z[:2], TRUNCATED),
    ("header only", lambda z: z[:10], TRUNCATED),
    ("cut in the data", lambda z: z[: len(z) // 2], TRUNCATED),
    ("cut in the trailer", lambda z: z[:-3], TRUNCATED),
    ("second member cut", lambda z: z + z[:30], TRUNCATED),
    ("damaged data", damaged, "^damaged gzip file: "),
    ("wrong CRC-32", bad_crc, "^damaged gzip file: CRC-32 or length check failed$"),
    ("wrong length", bad_length, "^damaged gzip file: CRC-32 or length check failed$"),
    ("not deflate", lambda z: z[:2] + b"\x07" + z[3:], "^damaged gzip file: compression method is not deflate$"),
    ("wrong header CRC", lambda z: z[:3] + b"\x02" + z[4:10] + b"\0\0" + z[10:], "^damaged gzip file: invalid gzip header$"),
    ("reserved flag", lambda z: z[:3] + b"\x20" + z[4:], "^damaged gzip file: invalid gzip header$"),
    ("name never ends", lambda z: z[:3] + b"\x08" + z[4:10] + b"x" * 5000, TRUNCATED),
    ("trailing text", lambda z: z + b"ATOM\n", TRAILING),
    ("trailing magic byte", lambda z: z + b"\x1f", TRAILING),
    ("trailing newline", lambda z: z + b"\n", TRAILING),
    ("garbage after padding", lambda z: z + b"\0" * 100 + b"x", TRAILING),
    ("garbage after a far padding", lambda z: z + b"\0" * 600_000 + b"\x1f\x8b", TRAILING),
]


@pytest.mark.parametrize("reader, name", [(corvane.parse_pdb, "pdb 1hvr"),
                                          (corvane.parse_a3m_file, "a3m hhsuite"),
                                          (corvane.parse_stockholm_file, "sto globins4")])
@pytest.mark.parametrize("case, spoil, message", BAD_CASES, ids=[c[0] for c in BAD_CASES])
def test_bad_gzip_is_an_oserror(tmp_path, reader, name, case, spoil, message):
    path = tmp_path / "bad.gz"
    path.write_bytes(spoil(gzip.compress(INPUTS[name][1]())))
    with pytest.raises(OSError, match=message) as info:
        reader(str(path))
    assert type(info.value) is OSError


@pytest.mark.parametrize("head", [b"", b"\x1f", b"\x1fATOM", b"\x1f\x8c", b"\x8b\x1f"])
def test_files_without_both_magic_bytes_are_plain(tmp_path, head):
    path = tmp_path / "x.pdb.gz"
    path.write_bytes(head)
    if head.isascii():
        assert corvane.parse_pdb(str(path)).shape == (0, 0, 3)
    else:  # read as text, so the plain reader's own error
        with pytest.raises(OSError, match="^stream did not contain valid UTF-8$"):
            corvane.parse_pdb(str(path))


_PEAK = """
import gzip, resource, sys
import corvane
path = sys.argv[1]
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
xyz = corvane.parse_pdb(path)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(xyz.shape[1], (after - before) // 1024)
"""


@pytest.mark.skipif(os.environ.get("CORVANE_SANITIZED") == "1", reason="sanitizer shadow memory")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ru_maxrss in KiB")
def test_memory_stays_bounded(tmp_path):
    """640 MiB of text from a 1 MiB file: decompression streams through fixed
    buffers, so the reader's peak stays far below the decompressed size."""
    block = ("REMARK 999 " + "x" * 68 + "\n") * ((16 << 20) // 80)
    block += "ATOM      1  N   ALA A   1      11.104   6.134  -6.504  1.00  0.00           N\n"
    member = gzip.compress(block.encode(), compresslevel=9)
    path = tmp_path / "big.pdb.gz"
    path.write_bytes(member * 40)
    r = subprocess.run([sys.executable, "-c", _PEAK, str(path)], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    atoms, grew_mib = map(int, r.stdout.split())
    assert atoms == 40
    assert grew_mib < 32
