"""RMSD time series and RMSF after fitting, for the models of a multi-model PDB file.

Every model is fitted onto the first one on its first half of the atoms (as one would fit on a
stable core), the RMSD is measured on the other half, and the per-atom fluctuation is computed
on the fitted frames.

    python examples/trajectory_fit.py [path.pdb]
"""
from __future__ import annotations

import pathlib
import sys

import numpy as np

import corvane

DATA = pathlib.Path(__file__).resolve().parent / "data"


def main(argv: list[str]) -> None:
    path = argv[1] if len(argv) > 1 else str(DATA / "ensemble.pdb")
    models = corvane.parse_pdb(path)
    count, atoms = models.shape[0], models.shape[1]
    print(f"{pathlib.Path(path).name}: {count} models of {atoms} atoms")
    core = np.arange(atoms // 2)
    rest = np.arange(atoms // 2, atoms)
    rmsd_all = corvane.superpose_trajectory(models, models[0])
    rmsd_rest, fitted = corvane.superpose_trajectory(
        models, models[0], fit_indices=core, rmsd_indices=rest, fitted=True)
    print("model  RMSD (all atoms)  RMSD of the second half, fitted on the first")
    for k in range(count):
        print(f"{k + 1:5d}  {rmsd_all[k]:16.3f}  {rmsd_rest[k]:10.3f}")
    raw = np.array(corvane.calculate_rmsf(models))
    after = np.array(corvane.calculate_rmsf(fitted))
    print(f"mean RMSF before the fit {raw.mean():.3f} A, after it {after.mean():.3f} A")


if __name__ == "__main__":
    main(sys.argv)
