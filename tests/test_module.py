"""The module object: table, signatures, argument binding, failure mapping."""
import inspect
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import corvane

TABLE = [
    ("parse_pdb", "(path)"),
    ("calculate_rg", "(coords)"),
    ("calculate_rmsd_raw", "(coords1, coords2)"),
    ("calculate_rmsd_kabsch", "(coords1, coords2)"),
    ("calculate_rmsf", "(trajectory)"),
    ("find_interface_contacts", "(target, binder, cutoff, box_dims=None)"),
    ("find_interface_contacts_np", "(target, binder, cutoff, box_dims=None, *, return_distances=False)"),
    ("parse_a3m", "(a3m_string)"),
    ("parse_a3m_file", "(path)"),
    ("parse_stockholm", "(stockholm_string)"),
    ("parse_stockholm_file", "(path)"),
]


def run_python(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120)


def test_all_lists_class_then_functions_in_table_order():
    assert corvane.__all__ == ["Msa"] + [name for name, _ in TABLE]
    public = {n for n in vars(corvane) if not n.startswith("_")}
    assert public == set(corvane.__all__)


@pytest.mark.parametrize("name,sig", TABLE)
def test_function_objects(name, sig):
    fn = getattr(corvane, name)
    assert fn.__name__ == name
    assert fn.__module__ == "corvane"
    assert fn.__doc__ is None
    assert str(inspect.signature(fn)) == sig
    assert fn.__text_signature__ == sig


def test_panic_exception_is_not_a_module_attribute():
    assert not hasattr(corvane, "PanicException")


def test_import_does_not_import_numpy_and_works_without_it():
    r = run_python("""
        import sys
        import corvane
        assert 'numpy' not in sys.modules, 'numpy imported at import time'
        sys.modules['numpy'] = None   # makes 'import numpy' fail
        try:
            corvane.calculate_rg(object())
        except BaseException as e:
            assert type(e).__name__ == 'PanicException', repr(e)
            assert str(e).startswith('Failed to access NumPy array API capsule: '), str(e)
        else:
            raise AssertionError('no exception')
        del sys.modules['numpy']      # the next call tries again and succeeds
        import numpy as np
        print(corvane.calculate_rg(np.array([[0, 0, 0], [2, 0, 0]], np.float32)))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "1.0"


def test_loading_numpy_is_silent_under_warnings_as_errors():
    r = subprocess.run([sys.executable, "-W", "error", "-c",
                        "import corvane, numpy as np;"
                        "print(corvane.calculate_rg(np.zeros((3, 3), np.float32)))"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "0.0"


def test_second_import_returns_the_same_module():
    first = sys.modules.pop("corvane")
    try:
        import corvane as again
        assert again is first
    finally:
        sys.modules["corvane"] = first


def test_sub_interpreter_is_refused(tmp_path):
    out = tmp_path / "result.txt"
    sub_code = (
        "try:\n"
        "    import corvane\n"
        "except ImportError as e:\n"
        "    msg = 'ImportError: ' + str(e)\n"
        "else:\n"
        "    msg = 'imported'\n"
        f"open({str(out)!r}, 'w').write(msg)\n"
    )
    r = run_python(f"import corvane, _testcapi; _testcapi.run_in_subinterp({sub_code!r})")
    assert r.returncode == 0, r.stderr
    text = out.read_text()
    assert text.startswith("ImportError: ") and "sub-interpreters" in text


@pytest.mark.parametrize("call,message", [
    (lambda: corvane.parse_pdb(), "parse_pdb() missing required argument 'path' (pos 1)"),
    (lambda: corvane.parse_pdb("a", "b"), "parse_pdb() takes 1 positional argument but 2 were given"),
    (lambda: corvane.calculate_rmsd_raw(coords1=None),
     "calculate_rmsd_raw() missing required argument 'coords2' (pos 2)"),
    (lambda: corvane.calculate_rg(None, coords=None),
     "calculate_rg() got multiple values for argument 'coords'"),
    (lambda: corvane.calculate_rg(points=None), "calculate_rg() got an unexpected keyword argument 'points'"),
    (lambda: corvane.find_interface_contacts(1, 2, 3, 4, 5),
     "find_interface_contacts() takes from 3 to 4 positional arguments but 5 were given"),
])
def test_call_shape_errors_name_the_function(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keywords_bind_every_parameter():
    a = np.array([[0, 0, 0]], np.float32)
    b = np.array([[3, 4, 0]], np.float32)
    assert corvane.calculate_rmsd_raw(coords2=b, coords1=a) == 5.0
    assert corvane.calculate_rg(coords=b) == 0.0


def test_panic_exception_shape_and_diagnostic(capfd):
    bad = np.zeros((2, 2), np.float32)
    with pytest.raises(BaseException) as info:
        try:
            corvane.calculate_rg(bad)
        except Exception:  # a PanicException must not be caught here
            pytest.fail("PanicException caught by 'except Exception'")
    exc = info.value
    cls = type(exc)
    assert cls.__name__ == "PanicException"
    assert cls.__bases__ == (BaseException,)
    assert cls.__module__ != "corvane"
    assert exc.args == (str(exc),) and "3" in str(exc)
    assert cls.__doc__.endswith(
        "Like SystemExit, this exception is derived from BaseException so that\n"
        "it will typically propagate all the way through the stack and cause the\n"
        "Python interpreter to exit.\n")
    err = capfd.readouterr().err
    assert str(exc) in err and "thread" in err and ".cpp:" in err
    # the class is created once and reused
    with pytest.raises(BaseException) as again:
        corvane.calculate_rmsd_raw(bad, bad)
    assert type(again.value) is cls


def test_exports_only_the_init_symbol():
    import shutil
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm not available")
    out = subprocess.run([nm, "-D", "--defined-only", corvane.__file__], capture_output=True,
                         text=True, check=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit_corvane"]
