"""Type information for the corvane extension module."""

import os
from collections.abc import Sequence
from typing import Literal, SupportsFloat, SupportsIndex, TypeAlias, final, overload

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
    "find_interface_contacts_np",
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

# What open() takes for a file name.
_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]

def parse_pdb(path: _Path) -> _Float32Array: ...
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
@overload
def find_interface_contacts_np(
    target: _Float32Array,
    binder: _Float32Array,
    cutoff: _Number,
    box_dims: Sequence[_Number] | npt.NDArray[np.floating] | None = None,
    *,
    return_distances: Literal[False] = False,
) -> npt.NDArray[np.int32 | np.int64]: ...
@overload
def find_interface_contacts_np(
    target: _Float32Array,
    binder: _Float32Array,
    cutoff: _Number,
    box_dims: Sequence[_Number] | npt.NDArray[np.floating] | None = None,
    *,
    return_distances: Literal[True],
) -> tuple[npt.NDArray[np.int32 | np.int64], npt.NDArray[np.float32]]: ...
@overload
def find_interface_contacts_np(
    target: _Float32Array,
    binder: _Float32Array,
    cutoff: _Number,
    box_dims: Sequence[_Number] | npt.NDArray[np.floating] | None = None,
    *,
    return_distances: bool,
) -> (
    npt.NDArray[np.int32 | np.int64]
    | tuple[npt.NDArray[np.int32 | np.int64], npt.NDArray[np.float32]]
): ...
def parse_a3m(a3m_string: str) -> Msa: ...
def parse_a3m_file(path: _Path) -> Msa: ...
def parse_stockholm(stockholm_string: str) -> Msa: ...
def parse_stockholm_file(path: _Path) -> Msa: ...
