"""A tour of corvane on the sample files in examples/data."""
from __future__ import annotations

import pathlib

import numpy as np

import corvane

DATA = pathlib.Path(__file__).parent / "data"


def structure_demo() -> None:
    path = DATA / "ensemble.pdb"
    models = corvane.parse_pdb(str(path))
    print(f"{path.name}: {models.shape[0]} models of {models.shape[1]} atoms, dtype {models.dtype}")
    first, last = models[0], models[-1]
    print(f"  radius of gyration of model 1:       {corvane.calculate_rg(first):8.3f} A")
    print(f"  RMSD model 1 vs last, as they stand: {corvane.calculate_rmsd_raw(first, last):8.3f} A")
    print(f"  RMSD model 1 vs last, superposed:    {corvane.calculate_rmsd_kabsch(first, last):8.3f} A")
    rmsf = np.array(corvane.calculate_rmsf(models))
    top = np.argsort(rmsf)[::-1][:3]
    print("  most mobile atoms (RMSF over the models): "
          + ", ".join(f"#{i} {rmsf[i]:.2f} A" for i in top))
    half = len(first) // 2
    contacts = corvane.find_interface_contacts(first[:half], first[half:], 4.0)
    print(f"  atom pairs closer than 4 A between the two halves of model 1: {len(contacts)}"
          + (f", first {contacts[:3]}" if contacts else ""))
    box = (first.max(0) - first.min(0) + 2.0).tolist()
    periodic = corvane.find_interface_contacts(first[:half], first[half:], 4.0, box)
    print(f"  the same in a periodic box of {', '.join(f'{b:.1f}' for b in box)} A: {len(periodic)} pairs")


def alignment_demo() -> None:
    a3m = corvane.parse_a3m_file(str(DATA / "query.a3m"))
    print(f"query.a3m: {len(a3m)} sequences, {len(a3m.sequences[0])} match columns")
    for desc, seq, dels in zip(a3m.descriptions[:3], a3m.sequences[:3], a3m.deletion_matrix[:3]):
        print(f"  {desc[:24]:24s} {seq[:40]}  insertions: {sum(dels)}")
    sto = corvane.parse_stockholm_file(str(DATA / "query.sto"))
    dm = sto.deletion_matrix_np
    print(f"query.sto: {len(sto)} sequences, deletion matrix {dm.shape} {dm.dtype}, "
          f"{int((dm > 0).sum())} nonzero deletion counts")
    top = sto.truncate(2)
    print(f"  truncate(2) keeps {len(top)} rows: {top.descriptions}")


if __name__ == "__main__":
    structure_demo()
    print()
    alignment_demo()
