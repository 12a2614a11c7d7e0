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

    # Atoms with their names: the protease dimer of 1HVR, selected by chain and atom name.
    dimer = corvane.parse_structure(str(DATA / "1hvr.pdb"), model=1)
    print(f"1hvr.pdb: {dimer!r}, chains {sorted(set(dimer.chain_id.tolist()))}")
    protein = ~dimer.hetero
    chain_a = dimer.coord[protein & (dimer.chain_id == "A")]
    chain_b = dimer.coord[protein & (dimer.chain_id == "B")]
    ca_a = dimer.coord[(dimer.chain_id == "A") & (dimer.atom_name == "CA")]
    ca_b = dimer.coord[(dimer.chain_id == "B") & (dimer.atom_name == "CA")]
    print(f"  CA RMSD chain A vs chain B, superposed: {corvane.calculate_rmsd_kabsch(ca_a, ca_b):8.3f} A")
    contacts = corvane.find_interface_contacts(chain_a, chain_b, 4.0)
    print(f"  atom pairs closer than 4 A between chains A and B: {len(contacts)}"
          + (f", first {contacts[:3]}" if contacts else ""))
    box = (dimer.coord.max(0) - dimer.coord.min(0) + 2.0).tolist()
    periodic = corvane.find_interface_contacts(chain_a, chain_b, 4.0, box)
    print(f"  the same in a periodic box of {', '.join(f'{b:.1f}' for b in box)} A: {len(periodic)} pairs")
    ligand = dimer.hetero & (dimer.res_name == "XK2")
    near = corvane.find_interface_contacts(dimer.coord[protein], dimer.coord[ligand], 4.0)
    residues = sorted({(str(dimer.chain_id[protein][i]), int(dimer.res_id[protein][i])) for i, _ in near})
    print(f"  residues within 4 A of the inhibitor XK2: {len(residues)}, e.g. {residues[:4]}")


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
