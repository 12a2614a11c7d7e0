"""The file readers on gzip-compressed inputs.

Inputs: the PDB files of bench/gen_pdb.py and the large A3M and the
Stockholm file of bench/make_msa_inputs.py, each compressed once with
Python's gzip at level 6 (gzip(1)'s default) into bench/out/*.gz.

For every input, corvane reading the .gz is checked against corvane reading
the plain file (bit for bit), and Python's gzip.decompress against the plain
bytes. Then corvane on the .gz is timed against
- gzip.decompress(open(p, 'rb').read()) alone: the bytes, not yet parsed;
- what a user would otherwise run on the .gz: gemmi.read_structure for PDB
  (gemmi reads .gz itself), and gzip.decompress plus the pure-Python
  AlphaFold-style parser (bench/peer_msa.py) for the alignments.

Peak memory: parse_pdb on each .pdb.gz runs in a fresh interpreter; the
growth of its peak resident set over the resident set before the call is
reported beside the result size.
"""
from __future__ import annotations

import gzip
import os
import pathlib
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_pdb  # noqa: E402
import make_msa_inputs  # noqa: E402
import peer_msa  # noqa: E402
from harness import Row, check, median_time  # noqa: E402

import corvane  # noqa: E402

_PEAK_SCRIPT = r"""
import sys
import numpy, corvane

def status(key):
    with open('/proc/self/status') as f:
        for ln in f:
            if ln.startswith(key):
                return int(ln.split()[1]) * 1024

with open('/proc/self/clear_refs', 'w') as f:
    f.write('5')  # reset the peak resident set to the current one
before = status('VmRSS:')
a = corvane.parse_pdb(sys.argv[1])
print(status('VmHWM:') - before, a.nbytes)
"""


def compressed(path: pathlib.Path) -> pathlib.Path:
    out = path.with_name(path.name + ".gz")
    if not out.exists() or out.stat().st_mtime < path.stat().st_mtime:
        tmp = out.with_suffix(".tmp")
        tmp.write_bytes(gzip.compress(path.read_bytes(), compresslevel=6))
        tmp.replace(out)
    return out


def decompress(p) -> bytes:
    with open(p, "rb") as f:
        return gzip.decompress(f.read())


def timed(fn) -> float:
    return median_time(fn, min_time=0.0, repeat=3)


def same_msa(m: corvane.Msa, peer) -> bool:
    seqs, dels, descs = peer
    return m.sequences == seqs and m.deletion_matrix == dels and m.descriptions == descs


def run() -> list[Row]:
    rows: list[Row] = []
    import gemmi

    for name, path in gen_pdb.inputs(os.environ.get("CORVANE_BENCH_QUICK") == "1").items():
        gz = compressed(path)
        label = f"{name}.pdb.gz ({gz.stat().st_size / 1e6:.0f} MB, {path.stat().st_size / 1e6:.0f} MB plain)"
        ours = corvane.parse_pdb(str(gz))
        check(np.array_equal(ours, corvane.parse_pdb(str(path))), f"{name}: .gz differs from plain")
        check(decompress(gz) == path.read_bytes(), f"{name}: gzip.decompress differs")
        st = gemmi.read_structure(str(gz))
        check(sum(1 for m in st for _ in m.all()) == ours.shape[0] * ours.shape[1],
              f"{name}: gemmi atom count differs")
        grow, nbytes = map(int, subprocess.run([sys.executable, "-c", _PEAK_SCRIPT, str(gz)], check=True,
                                               capture_output=True, text=True).stdout.split())
        t_ours = timed(lambda: corvane.parse_pdb(str(gz)))
        rows.append(Row("parse_pdb", label, t_ours, "gzip.decompress alone", timed(lambda: decompress(gz)),
                        {"peak_MiB": f"{grow / 2**20:.1f}", "result_MiB": f"{nbytes / 2**20:.1f}"}))
        rows.append(Row("parse_pdb", label, t_ours, "gemmi.read_structure(.gz)",
                        timed(lambda: gemmi.read_structure(str(gz)))))
        rows.append(Row("parse_pdb", label, t_ours, "parse_pdb on the plain file",
                        timed(lambda: corvane.parse_pdb(str(path)))))

    inputs = make_msa_inputs.build()
    for func, peer_parse, path in ((corvane.parse_a3m_file, peer_msa.parse_a3m, inputs.a3m_big),
                                   (corvane.parse_stockholm_file, peer_msa.parse_stockholm, inputs.stockholm)):
        gz = compressed(path)
        label = f"{path.name}.gz ({gz.stat().st_size / 1e6:.1f} MB, {path.stat().st_size / 1e6:.0f} MB plain)"
        ours = func(str(gz))
        plain = func(str(path))
        check((ours.sequences, ours.deletion_matrix, ours.descriptions) ==
              (plain.sequences, plain.deletion_matrix, plain.descriptions), f"{path.name}: .gz differs")
        check(same_msa(ours, peer_parse(decompress(gz).decode())), f"{path.name}: peer differs")
        t_ours = timed(lambda: func(str(gz)))
        rows.append(Row(func.__name__, label, t_ours, "gzip.decompress alone", timed(lambda: decompress(gz))))
        rows.append(Row(func.__name__, label, t_ours, "gzip.decompress + Python parser",
                        timed(lambda: peer_parse(decompress(gz).decode()))))
    return rows


if __name__ == "__main__":
    from harness import print_table
    print_table(run())
