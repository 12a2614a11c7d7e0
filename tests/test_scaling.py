"""The scaling examples: worker processes get the same results as local parses."""
import pathlib
import shutil
import sys

import numpy as np
import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))

import corvane  # noqa: E402
from featurize import inputs, parse_one  # noqa: E402


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    dst = tmp_path_factory.mktemp("inputs")
    for p in sorted((EXAMPLES / "data").iterdir()):
        shutil.copy(p, dst / p.name)
    assert len(inputs(dst)) >= 3
    return dst


def assert_same(a, b):
    if isinstance(a, corvane.Msa):
        assert isinstance(b, corvane.Msa)
        assert (a.sequences, a.descriptions, a.deletion_matrix) == (b.sequences, b.descriptions, b.deletion_matrix)
        assert a.deletion_matrix_np.shape == b.deletion_matrix_np.shape
    else:
        assert a.dtype == b.dtype == np.float32
        np.testing.assert_array_equal(a, b)


def local(folder):
    return dict(parse_one(p) for p in inputs(folder))


def test_process_pool_example(folder):
    from parallel_processes import parse_folder
    remote = parse_folder(str(folder), 2)
    expected = local(folder)
    assert remote.keys() == expected.keys()
    for k in expected:
        assert_same(remote[k], expected[k])


def test_dask_example_on_two_worker_processes(folder):
    pytest.importorskip("distributed")
    from parallel_dask import parse_folder
    remote = parse_folder(str(folder), 2)
    expected = local(folder)
    assert remote.keys() == expected.keys()
    for k in expected:
        assert_same(remote[k], expected[k])
