"""Type information for the corvane extension module."""

import os
from collections.abc import Mapping, Sequence
from typing import Any, Literal, SupportsFloat, SupportsIndex, TypeAlias, final, overload

import numpy as np
import numpy.typing as npt

__all__ = [
    "Msa",
    "Structure",
    "parse_pdb",
    "calculate_rg",
    "calculate_rmsd_raw",
    "calculate_rmsd_kabsch",
    "calculate_rmsf",
    "superpose_trajectory",
    "find_interface_contacts",
    "find_interface_contacts_np",
    "parse_a3m",
    "parse_a3m_file",
    "parse_stockholm",
    "parse_stockholm_file",
    "parse_structure",
    "msa_features",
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

@final
class Structure:
    """The atoms of a structure file: one read-only NumPy array per atom property."""

    def __new__(cls, arrays: Mapping[str, npt.NDArray[np.generic]]) -> Structure: ...
    @property
    def coord(self) -> _Float32Array: ...
    @property
    def atom_id(self) -> npt.NDArray[np.int32]: ...
    @property
    def atom_name(self) -> npt.NDArray[np.str_]: ...
    @property
    def altloc_id(self) -> npt.NDArray[np.str_]: ...
    @property
    def res_name(self) -> npt.NDArray[np.str_]: ...
    @property
    def chain_id(self) -> npt.NDArray[np.str_]: ...
    @property
    def res_id(self) -> npt.NDArray[np.int32]: ...
    @property
    def ins_code(self) -> npt.NDArray[np.str_]: ...
    @property
    def occupancy(self) -> _Float32Array: ...
    @property
    def b_factor(self) -> _Float32Array: ...
    @property
    def segment_id(self) -> npt.NDArray[np.str_]: ...
    @property
    def element(self) -> npt.NDArray[np.str_]: ...
    @property
    def charge(self) -> npt.NDArray[np.int8]: ...
    @property
    def hetero(self) -> npt.NDArray[np.bool_]: ...
    @property
    def label_asym_id(self) -> npt.NDArray[np.str_]: ...
    @property
    def label_seq_id(self) -> npt.NDArray[np.int32]: ...
    @property
    def label_entity_id(self) -> npt.NDArray[np.str_]: ...
    @property
    def model_number(self) -> npt.NDArray[np.int32]: ...
    def __len__(self) -> int: ...

def parse_pdb(path: _Path) -> _Float32Array: ...
def parse_structure(
    path: _Path,
    *,
    model: SupportsIndex | None = None,
    altloc: Literal["first", "occupancy", "all"] = "first",
) -> Structure: ...
def calculate_rg(coords: _Float32Array) -> float: ...
def calculate_rmsd_raw(coords1: _Float32Array, coords2: _Float32Array) -> float: ...
def calculate_rmsd_kabsch(coords1: _Float32Array, coords2: _Float32Array) -> float: ...
def calculate_rmsf(trajectory: _Float32Array) -> list[float]: ...
@overload
def superpose_trajectory(
    trajectory: _Float32Array,
    reference: _Float32Array,
    *,
    fit_indices: npt.NDArray[np.integer] | None = None,
    rmsd_indices: npt.NDArray[np.integer] | None = None,
    fitted: Literal[False] = False,
) -> _Float32Array: ...
@overload
def superpose_trajectory(
    trajectory: _Float32Array,
    reference: _Float32Array,
    *,
    fit_indices: npt.NDArray[np.integer] | None = None,
    rmsd_indices: npt.NDArray[np.integer] | None = None,
    fitted: Literal[True],
) -> tuple[_Float32Array, _Float32Array]: ...
@overload
def superpose_trajectory(
    trajectory: _Float32Array,
    reference: _Float32Array,
    *,
    fit_indices: npt.NDArray[np.integer] | None = None,
    rmsd_indices: npt.NDArray[np.integer] | None = None,
    fitted: bool,
) -> _Float32Array | tuple[_Float32Array, _Float32Array]: ...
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
def parse_a3m_file(path: _Path, *, max_seqs: SupportsIndex | None = None) -> Msa: ...
def parse_stockholm(stockholm_string: str) -> Msa: ...
def parse_stockholm_file(path: _Path, *, max_seqs: SupportsIndex | None = None) -> Msa: ...
def msa_features(
    msas: Sequence[Msa],
    *,
    alphabet: Literal["hhblits", "af3"] = "hhblits",
    poly_type: Literal["protein", "rna", "dna"] = "protein",
    dedup: bool = True,
    max_rows: SupportsIndex | None = None,
) -> dict[str, npt.NDArray[Any]]: ...
