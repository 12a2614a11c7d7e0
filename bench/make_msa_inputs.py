"""Build real-shaped alignment inputs for the alignment benchmarks.

The pipeline uses the same tools that produce these files in practice:

1. hmmbuild an HMM from the Pfam protein-kinase seed alignment that ships
   with HMMER's tutorial (Debian package hmmer-examples);
2. hmmemit N sequences from it, and make N shuffled decoys of them
   (each decoy keeps the residue composition of one emitted sequence);
3. mix both into one FASTA database, in a seeded random order;
4. hmmsearch -A writes the alignment of every included hit: a genuine
   Stockholm file (interleaved blocks, #=GS/#=GR/#=GC markup);
5. HH-suite's reformat.pl converts it to A3M;
6. a larger A3M is that one repeated 8 times, each copy with unique names;
7. a jackhmmer-style wide input (build_wide): jackhmmer -N 2 for a
   two-domain query over the same database, its A3M and that A3M x 8.

Outputs go to bench/out/ (bench/out/quick/ with CORVANE_BENCH_QUICK=1,
about 2,000 rows instead of 20,000). A step whose output exists is skipped,
so a second run costs nothing. Every tool runs single-threaded (--cpu 1).

    python bench/make_msa_inputs.py          # prints the paths it made
"""
from __future__ import annotations

import os
import random
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
QUICK = os.environ.get("CORVANE_BENCH_QUICK") == "1"
OUT = HERE / "out" / ("quick" if QUICK else "full")

N_EMIT = 2_000 if QUICK else 20_000
REPEATS = 8
SEED = 20240611

SEED_ALIGNMENTS = [
    Path("/usr/share/doc/hmmer/examples/tutorial/Pkinase.sto"),
    Path("/usr/share/doc/hmmer/examples/tutorial/Pkinase.sto.gz"),
]
REFORMAT_CANDIDATES = [
    Path("/usr/share/hhsuite/scripts/reformat.pl"),
    Path("/usr/lib/hhsuite/scripts/reformat.pl"),
]


@dataclass
class Inputs:
    stockholm: Path      # hmmsearch -A output
    a3m: Path            # reformat.pl sto a3m of it
    a3m_big: Path        # a3m repeated REPEATS times with unique names


@dataclass
class WideInputs:
    stockholm: Path      # jackhmmer -N 2 -A output: every insert column of every hit
    a3m: Path            # reformat.pl sto a3m of it (query columns only)
    a3m_big: Path        # a3m repeated REPEATS times with unique names


def _log(msg: str) -> None:
    print(f"[make_msa_inputs] {msg}", file=sys.stderr, flush=True)


def _need_tool(name: str) -> str:
    path = shutil.which(name)
    if path is None:
        raise SystemExit(f"{name} not found: apt-get install -y hmmer hhsuite")
    return path


def _find_first(candidates: list[Path], what: str, hint: str) -> Path:
    for c in candidates:
        if c.exists():
            return c
    raise SystemExit(f"{what} not found (looked at {', '.join(map(str, candidates))}): {hint}")


def _run(cmd: list[str], **kw) -> None:
    _log(" ".join(map(str, cmd)))
    subprocess.run([str(c) for c in cmd], check=True, **kw)


def _fresh(path: Path) -> bool:
    """True when the step that writes `path` still has to run."""
    return not (path.exists() and path.stat().st_size > 0)


def _atomic_target(path: Path) -> Path:
    return path.with_name(path.name + ".part")


def _read_fasta(path: Path) -> list[tuple[str, str]]:
    records, name, parts = [], None, []
    with open(path) as fh:
        for line in fh:
            line = line.rstrip("\n")
            if line.startswith(">"):
                if name is not None:
                    records.append((name, "".join(parts)))
                name, parts = line[1:].split()[0], []
            elif line:
                parts.append(line.strip())
    if name is not None:
        records.append((name, "".join(parts)))
    return records


def _write_fasta(fh, name: str, seq: str, width: int = 60) -> None:
    fh.write(f">{name}\n")
    for i in range(0, len(seq), width):
        fh.write(seq[i:i + width] + "\n")


def _seed_alignment() -> Path:
    src = _find_first(SEED_ALIGNMENTS, "Pfam Pkinase tutorial alignment",
                      "apt-get install -y hmmer-examples")
    if src.suffix != ".gz":
        return src
    dst = OUT / "Pkinase.sto"
    if _fresh(dst):
        import gzip
        with gzip.open(src, "rb") as fin, open(_atomic_target(dst), "wb") as fout:
            shutil.copyfileobj(fin, fout)
        _atomic_target(dst).replace(dst)
    return dst


def build() -> Inputs:
    OUT.mkdir(parents=True, exist_ok=True)
    seed_sto = _seed_alignment()
    hmm = OUT / "Pkinase.hmm"
    emitted = OUT / "emitted.fa"
    db = OUT / "db.fa"
    sto = OUT / "pkinase_hits.sto"
    a3m = OUT / "pkinase_hits.a3m"
    a3m_big = OUT / f"pkinase_hits_x{REPEATS}.a3m"

    if _fresh(hmm):
        _run([_need_tool("hmmbuild"), "--cpu", "1", "-o", os.devnull,
              _atomic_target(hmm), seed_sto])
        _atomic_target(hmm).replace(hmm)

    if _fresh(emitted):
        _run([_need_tool("hmmemit"), "-N", str(N_EMIT), "--seed", str(SEED),
              "-o", _atomic_target(emitted), hmm])
        _atomic_target(emitted).replace(emitted)

    if _fresh(db):
        # Decoys: every emitted sequence shuffled (composition kept), so the
        # search has to reject about half of the database.
        rng = random.Random(SEED)
        records = []
        for name, seq in _read_fasta(emitted):
            records.append((f"emit|{name}", seq))
            residues = list(seq)
            rng.shuffle(residues)
            records.append((f"decoy|{name}", "".join(residues)))
        rng.shuffle(records)
        with open(_atomic_target(db), "w") as fh:
            for name, seq in records:
                _write_fasta(fh, name, seq)
        _atomic_target(db).replace(db)
        _log(f"{db}: {len(records)} sequences")

    if _fresh(sto):
        _run([_need_tool("hmmsearch"), "--cpu", "1", "--noali", "--seed", str(SEED),
              "-A", _atomic_target(sto), "-o", os.devnull, hmm, db])
        _atomic_target(sto).replace(sto)

    if _fresh(a3m):
        reformat = _find_first(REFORMAT_CANDIDATES, "HH-suite reformat.pl",
                               "apt-get install -y hhsuite")
        # -M first: match columns are the residues of the first sequence, the
        # convention of A3M files made from search hits. -l: no line wrapping
        # limit that matters (rows are a few hundred residues).
        _run(["perl", reformat, "sto", "a3m", sto, _atomic_target(a3m),
              "-M", "first", "-l", "32000", "-v", "0"], stdout=subprocess.DEVNULL)
        _atomic_target(a3m).replace(a3m)

    if _fresh(a3m_big):
        _repeat_a3m(a3m, a3m_big)

    return Inputs(stockholm=sto, a3m=a3m, a3m_big=a3m_big)


def _repeat_a3m(src: Path, dst: Path) -> None:
    lines = src.read_bytes().split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    with open(_atomic_target(dst), "wb") as fh:
        for k in range(REPEATS):
            # Headers keep their text and gain a copy suffix on the name.
            suffix = f"_copy{k}".encode()
            for line in lines:
                if line.startswith(b">"):
                    head, sep, rest = line.partition(b" ")
                    fh.write(head + suffix + sep + rest + b"\n")
                else:
                    fh.write(line + b"\n")
    _atomic_target(dst).replace(dst)


def build_wide() -> WideInputs:
    """A jackhmmer-style alignment: a two-kinase-domain query (two emitted
    domains joined, as in JAK-family proteins) searched with jackhmmer -N 2
    against the same database plus the query, so that the query is the first
    row. The Stockholm file carries every insert column of every hit, so it is
    many times its A3M, whose rows are the query's columns with few insertions."""
    base = build()
    db = OUT / "db.fa"
    query = OUT / "wide_query.fa"
    wide_db = OUT / "wide_db.fa"
    sto = OUT / "jackhmmer_wide.sto"
    a3m = OUT / "jackhmmer_wide.a3m"
    a3m_big = OUT / f"jackhmmer_wide_x{REPEATS}.a3m"
    if _fresh(query) or _fresh(wide_db):
        emitted = _read_fasta(OUT / "emitted.fa")
        seq = emitted[0][1] + emitted[1][1]
        with open(query, "w") as fh:
            _write_fasta(fh, "query|two_domain", seq)
        with open(_atomic_target(wide_db), "w") as fh:
            _write_fasta(fh, "query|two_domain", seq)
            fh.write(db.read_text())
        _atomic_target(wide_db).replace(wide_db)
    if _fresh(sto):
        _run([_need_tool("jackhmmer"), "-N", "2", "--cpu", "1", "--noali", "--seed", str(SEED),
              "-A", _atomic_target(sto), "-o", os.devnull, query, wide_db])
        _atomic_target(sto).replace(sto)
    if _fresh(a3m):
        reformat = _find_first(REFORMAT_CANDIDATES, "HH-suite reformat.pl",
                               "apt-get install -y hhsuite")
        _run(["perl", reformat, "sto", "a3m", sto, _atomic_target(a3m),
              "-M", "first", "-l", "32000", "-v", "0"], stdout=subprocess.DEVNULL)
        _atomic_target(a3m).replace(a3m)
    if _fresh(a3m_big):
        _repeat_a3m(a3m, a3m_big)
    del base
    return WideInputs(stockholm=sto, a3m=a3m, a3m_big=a3m_big)


def describe(path: Path) -> str:
    size = path.stat().st_size
    rows = 0
    with open(path, "rb") as fh:
        if path.suffix == ".a3m":
            rows = sum(1 for line in fh if line.startswith(b">"))
        else:
            rows = sum(1 for line in fh if line.startswith(b"#=GS "))
    return f"{path}  {size / 1e6:.1f} MB  {rows} rows"


if __name__ == "__main__":
    made = build()
    wide = build_wide()
    for p in (made.stockholm, made.a3m, made.a3m_big, wide.stockholm, wide.a3m, wide.a3m_big):
        print(describe(p))
