"""Type information for the corvane extension module."""

from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex, final

import numpy as np
import numpy.typing as npt

__all__ = [
    "Msa",
    "parse_pdb",
    "calculate_rg",
    "calculate_rmsd_raw",
    "calculate_rmsd_kabsch",
    "calculate_rmsf",
    "find_interface_contacts",
    "parse_a3m",
    "parse_a3m_file",
    "parse_stockholm",
    "parse_stockholm_file",
]

_Float32Array = npt.NDArray[np.float32]
_Number = SupportsFloat | SupportsIndex

@final
class Msa:
    """An alignment: per-row sequences and descriptions, and the deletion matrix."""

    def __new__(
        cls,
        sequences: Sequence[str],
        deletion_matrix: Sequence[Sequence[int]],
        descriptions: Sequence[str],
    ) -> Msa: ...
    @property
    def sequences(self) -> list[str]: ...
    @property
    def descriptions(self) -> list[str]: ...
    @property
    def deletion_matrix(self) -> list[list[int]]: ...
    @property
    def deletion_matrix_np(self) -> npt.NDArray[np.int32]: ...
    def truncate(self, max_seqs: SupportsIndex) -> Msa: ...
    def __len__(self) -> int: ...

def parse_pdb(path: str) -> _Float32Array: ...
def calculate_rg(coords: _Float32Array) -> float: ...
def calculate_rmsd_raw(coords1: _Float32Array, coords2: _Float32Array) -> float: ...
def calculate_rmsd_kabsch(coords1: _Float32Array, coords2: _Float32Array) -> float: ...
def calculate_rmsf(trajectory: _Float32Array) -> list[float]: ...
def find_interface_contacts(
    target: _Float32Array,
    binder: _Float32Array,
    cutoff: _Number,
    box_dims: Sequence[_Number] | npt.NDArray[np.floating] | None = None,
) -> list[tuple[int, int]]: ...
def parse_a3m(a3m_string: str) -> Msa: ...
def parse_a3m_file(path: str, *, max_seqs: int | None = None) -> Msa: ...
def parse_stockholm(stockholm_string: str) -> Msa: ...
def parse_stockholm_file(path: str, *, max_seqs: int | None = None) -> Msa: ...
