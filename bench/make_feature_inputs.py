"""Build the alignments of one query that the featuriser benchmark reads.

A structure-prediction pipeline searches several databases for the same
query and featurises the results together; the databases overlap, so many
hits come back in more than one alignment. This script makes that with the
same tools:

1. hmmbuild an HMM from the Pfam protein-kinase seed alignment that ships
   with HMMER's tutorial (Debian package hmmer-examples);
2. hmmemit a pool of sequences from it, each with a UniProt accession and a
   species mnemonic;
3. three databases drawn from that pool with shared members, each named in
   its own style, plus shuffled decoys:
     uniref90  ~10,000 hits, UniProt headers (tr|ACC|ACC_SPECIES);
     bfd       ~50,000 hits, with 60% of the uniref90 hits among them, BFD/UniProt
               headers with a trailing number, and metagenomic names;
     mgnify    ~500 hits, half of them also in uniref90, MGnify names;
4. hmmsearch -A for each: uniref90 and mgnify stay Stockholm (as jackhmmer
   writes them), bfd is converted to A3M with HH-suite's reformat.pl;
5. one more search over 100,000 pool members: a jackhmmer-sized Stockholm
   file of about 100,000 rows.

Outputs go to bench/out/<quick|full>/features/ (quick: a tenth of the rows).
A step whose output exists is skipped. Every tool runs single-threaded.

    python bench/make_feature_inputs.py     # prints the paths it made
"""
from __future__ import annotations

import os
import random
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from make_msa_inputs import (OUT, QUICK, REFORMAT_CANDIDATES, SEED, SEED_ALIGNMENTS,  # noqa: E402
                             _atomic_target, _find_first, _fresh, _log, _need_tool, _run,
                             _write_fasta, _read_fasta)

HERE = OUT / "features"
SCALE = 10 if QUICK else 1
SIZES = {"uniref90": 10_000 // SCALE, "bfd": 50_000 // SCALE, "mgnify": 500 // SCALE}
BIG = 100_000 // SCALE
POOL = BIG + 10_000 // SCALE
SPECIES = ["HUMAN", "MOUSE", "YEAST", "ARATH", "DROME", "CAEEL", "DANRE", "XENLA", "9BACT", "ECOLI",
           "BOVIN", "CHICK", "PLAF7", "9ZZZZ", "SCHPO"]


@dataclass
class FeatureInputs:
    uniref90: Path   # Stockholm
    bfd: Path        # A3M
    mgnify: Path     # Stockholm
    big: Path        # Stockholm, ~100,000 rows


def _accession(rng: random.Random) -> str:
    chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    return rng.choice("ABOPQ") + "".join(rng.choice(chars) for _ in range(rng.choice([5, 9])))


def _pool(hmm: Path) -> list[tuple[str, str, str]]:
    """(accession, species, sequence) for every emitted sequence."""
    emitted = HERE / "pool.fa"
    if _fresh(emitted):
        _run([_need_tool("hmmemit"), "-N", str(POOL), "--seed", str(SEED + 1), "-o",
              _atomic_target(emitted), hmm])
        _atomic_target(emitted).replace(emitted)
    rng = random.Random(SEED + 2)
    return [(_accession(rng), rng.choice(SPECIES), seq) for _, seq in _read_fasta(emitted)]


def _name(style: str, acc: str, species: str, i: int) -> str:
    if style == "uniprot":
        return f"tr|{acc}|{acc}_{species}" if i % 7 else f"sp|{acc}|PKN{i % 97}_{species}"
    if style == "bfd":
        return f"tr|{acc}|{acc}_{species}_{i % 13}" if i % 3 else f"SRR{5438034 + i}_{i}"
    return f"MGYP{i:012d}"


def _search(hmm: Path, db: Path, out: Path) -> None:
    if _fresh(out):
        _run([_need_tool("hmmsearch"), "--cpu", "1", "--noali", "--seed", str(SEED), "-A",
              _atomic_target(out), "-o", os.devnull, hmm, db])
        _query_first(_atomic_target(out))
        _atomic_target(out).replace(out)


def _query_first(path: Path) -> None:
    """Rewrites a hmmsearch alignment as a query-driven search (jackhmmer,
    HHblits) writes it: the query's row at the top of every block, every
    column where the query has a residue a match column (upper case), and
    every gap written '-' (esl-reformat --gapsym=-), so the query's gaps mark
    the insert columns that readers drop."""
    lines = path.read_text().split("\n")
    out, block = [], []

    def flush():
        rows = [line.split(None, 1) for line in block if line and not line.startswith("#")]
        query = next((text for name, text in rows if name.startswith("query/")), None)
        match = [i for i, c in enumerate(query) if c.islower()] if query else []
        for name, text in sorted(rows, key=lambda r: not r[0].startswith("query/")):
            chars = list(text.replace(".", "-"))
            for i in match:
                chars[i] = chars[i].upper()
            out.append(f"{name} {''.join(chars)}")
        out.extend(line for line in block if line.startswith("#"))
        block.clear()

    for line in lines:
        if line.strip() == "" or line.startswith("//") or line.startswith("# STOCKHOLM"):
            flush()
            out.append(line)
        else:
            block.append(line)
    flush()
    path.write_text("\n".join(out))


def _database(path: Path, members: list[tuple[str, str, str, int]], style: str, rng: random.Random,
              query: str) -> None:
    """members: (accession, species, sequence, pool index); a tenth as many decoys."""
    if not _fresh(path):
        return
    records = [("query", query)] + [(_name(style, acc, sp, i), seq) for acc, sp, seq, i in members]
    for k in range(len(members) // 10):
        residues = list(members[k][2])
        rng.shuffle(residues)
        records.append((f"decoy{k}_{style}", "".join(residues)))
    records[1:] = rng.sample(records[1:], len(records) - 1)
    with open(_atomic_target(path), "w") as fh:
        for name, seq in records:
            _write_fasta(fh, name, seq)
    _atomic_target(path).replace(path)


def build() -> FeatureInputs:
    HERE.mkdir(parents=True, exist_ok=True)
    seed = _find_first(SEED_ALIGNMENTS[:1], "Pfam Pkinase tutorial alignment", "apt-get install -y hmmer-examples")
    hmm = HERE / "Pkinase.hmm"
    if _fresh(hmm):
        _run([_need_tool("hmmbuild"), "--cpu", "1", "-o", os.devnull, _atomic_target(hmm), seed])
        _atomic_target(hmm).replace(hmm)
    pool = [(acc, sp, seq, i) for i, (acc, sp, seq) in enumerate(_pool(hmm))]
    rng = random.Random(SEED + 3)

    # A few more members than hits wanted: the search drops some emitted sequences.
    n_u, n_b, n_m = (int(SIZES[k] * 1.05) for k in ("uniref90", "bfd", "mgnify"))
    uniref = pool[:n_u]
    shared_b = rng.sample(uniref, int(0.6 * n_u))
    bfd = shared_b + pool[n_u:n_u + n_b - len(shared_b)]
    mgnify = rng.sample(uniref, n_m // 2) + pool[n_u + n_b:n_u + n_b + n_m - n_m // 2]
    big = pool[:BIG]
    query = pool[-1][2]  # in every database, under the name "query"

    out = {}
    for name, members, style in (("uniref90", uniref, "uniprot"), ("bfd", bfd, "bfd"),
                                 ("mgnify", mgnify, "mgnify"), ("big", big, "uniprot")):
        db = HERE / f"{name}_db.fa"
        _database(db, members, style, rng, query)
        sto = HERE / f"{name}_hits.sto"
        _search(hmm, db, sto)
        out[name] = sto

    a3m = HERE / "bfd_hits.a3m"
    if _fresh(a3m):
        reformat = _find_first(REFORMAT_CANDIDATES, "HH-suite reformat.pl", "apt-get install -y hhsuite")
        _run(["perl", reformat, "sto", "a3m", out["bfd"], _atomic_target(a3m), "-M", "first", "-l", "32000",
              "-v", "0"], stdout=subprocess.DEVNULL)
        _atomic_target(a3m).replace(a3m)
    return FeatureInputs(uniref90=out["uniref90"], bfd=a3m, mgnify=out["mgnify"], big=out["big"])


if __name__ == "__main__":
    from make_msa_inputs import describe
    made = build()
    for p in (made.uniref90, made.bfd, made.mgnify, made.big):
        print(describe(p))
