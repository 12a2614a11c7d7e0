"""An isolated sub-interpreter that is refused the module must leave no trace:
the main interpreter imports it normally afterwards."""
import importlib.util
import sys

import pytest

from subproc import run_python

MODULE = next((m for m in ("_interpreters", "_xxsubinterpreters")
               if importlib.util.find_spec(m) is not None), None)

# Before 3.12 sub-interpreters are not isolated: the first one to import the
# module owns it, as the main interpreter would.
pytestmark = pytest.mark.skipif(MODULE is None or sys.version_info < (3, 12),
                                reason="needs isolated sub-interpreters (3.12+)")

CODE = f"""
import {MODULE} as interpreters

def import_in_subinterpreter():
    interp = interpreters.create()  # isolated by default
    try:
        failure = interpreters.run_string(interp, "import corvane")  # 3.13: error info or None
    except interpreters.RunFailedError as e:  # 3.12
        failure = e
    finally:
        interpreters.destroy(interp)
    return failure

before = import_in_subinterpreter()
print("refused" if before is not None else "imported")
import corvane
print(corvane.__all__[0], corvane.Msa(["A"], [[1]], ["d"]).deletion_matrix)
after = import_in_subinterpreter()
print("refused" if after is not None else "imported")
"""


def test_refused_import_in_an_isolated_subinterpreter_leaves_no_trace():
    proc = run_python(CODE)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[:3] == ["refused", "Msa [[1]]", "refused"]
