"""The README and the examples say what the module does: every Python block
of the README runs (with the results its comments state, where they are
Python values), every command block names files that exist, and every
example script runs on the sample data from any working directory."""
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
EXAMPLES = ROOT / "examples"


def blocks(language):
    text = README.read_text(encoding="utf-8")
    return [m.group(1) for m in re.finditer(rf"^```{language}\n(.*?)^```", text, re.M | re.S)]


# Runs the README's Python blocks in order in one namespace, from the
# repository's root, as a reader who pastes them one after another would.
# A line "expression  # value" whose comment is a Python literal must give
# that value (floats to 6 significant digits). Prints one line per check.
RUNNER = textwrap.dedent("""
    import ast, json, math, sys
    blocks = json.loads(sys.stdin.read())

    def same(got, want):
        if isinstance(want, float) or isinstance(got, float):
            return math.isclose(float(got), float(want), rel_tol=1e-6, abs_tol=1e-12)
        if isinstance(want, (list, tuple)):
            return (len(got) == len(want) and type(got) in (list, tuple)
                    and all(same(g, w) for g, w in zip(got, want)))
        return got == want

    ns = {"__name__": "__readme__"}
    for i, code in enumerate(blocks):
        for node in ast.parse(code).body:
            src = ast.get_source_segment(code, node)
            line = code.splitlines()[node.end_lineno - 1]
            comment = line.rsplit("#", 1)[1].strip() if "#" in line else ""
            try:
                want = ast.literal_eval(comment)
            except (ValueError, SyntaxError):
                want = None
            if isinstance(node, ast.Expr) and want is not None and not isinstance(want, str):
                got = eval(compile(ast.Expression(node.value), f"<block {i}>", "eval"), ns)
                if hasattr(got, "tolist"):
                    got = got.tolist()
                status = "ok" if same(got, want) else "MISMATCH"
                print(f"{status} block {i}: {src!r} gave {got!r}, README says {comment}")
            else:
                exec(compile(ast.Module([node], []), f"<block {i}>", "exec"), ns)
    print("done", len(blocks))
""")


def test_readme_python_blocks_run_and_show_their_results():
    import json
    code = blocks("python")
    assert code, "no Python blocks found"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-c", RUNNER], input=json.dumps(code), cwd=ROOT,
                          capture_output=True, text=True, timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    lines = proc.stdout.splitlines()
    assert lines[-1] == f"done {len(code)}"
    mismatches = [line for line in lines if line.startswith("MISMATCH")]
    assert not mismatches, "\n".join(mismatches)


def test_readme_command_blocks_name_files_that_exist():
    for block in blocks("sh"):
        for line in block.splitlines():
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            paths = [w for w in words if "/" in w and not w.startswith(("-", "http"))]
            for w in paths:
                assert (ROOT / w.strip("'\"")).exists(), f"README command names a missing file: {line}"
            if "/" in words[0]:
                assert os.access(ROOT / words[0], os.X_OK), f"not executable: {words[0]}"


def run_example(tmp_path, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(EXAMPLES), *sys.path]))
    return subprocess.run([sys.executable, *map(str, args)], cwd=tmp_path, capture_output=True,
                          text=True, timeout=300, env=env)


def example_scripts():
    return sorted(p.name for p in EXAMPLES.glob("*.py"))


# Small runs of each script, started from an unrelated directory; each must
# print what it reports. featurize.py is the shared module of the scaling
# scripts and runs through them.
RUNS = {
    "demo.py": ([], r"ensemble\.pdb: 5 models of 913 atoms"),
    "threads_pdb.py": ([EXAMPLES / "data" / "ensemble.pdb", 4],
                       r"1 thread\(s\):.*\n2 thread\(s\):.*\n4 thread\(s\):"),
    "parallel_processes.py": ([], r"query\.a3m: alignment of \d+ rows"),
    "msa_features_demo.py": ([], r"\d+ rows in, \d+ after dropping repeats.*\nmsa_features .* ms, Python featuriser"),
    "trajectory_fit.py": ([], r"mean RMSF before the fit [\d.]+ A, after it [\d.]+ A"),
    "contact_map.py": ([], r"5 frames, 913 atoms, 98 residues"),
    "featurize.py": None,
    "make_sample_data.py": None,  # below: it must reproduce examples/data
    "parallel_dask.py": None,     # below: needs distributed
}


def test_every_example_is_covered():
    assert sorted(RUNS) == example_scripts()


@pytest.mark.parametrize("name", [n for n, run in RUNS.items() if run is not None])
def test_example_runs_from_any_directory(tmp_path, name):
    args, pattern = RUNS[name]
    proc = run_example(tmp_path, EXAMPLES / name, *args)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert re.search(pattern, proc.stdout), proc.stdout


def test_parallel_dask_runs_or_says_what_it_needs(tmp_path):
    proc = run_example(tmp_path, EXAMPLES / "parallel_dask.py", EXAMPLES / "data", 1)
    try:
        import distributed  # noqa: F401
    except ImportError:
        assert proc.returncode == 1
        assert "needs Dask's distributed" in proc.stderr
        assert "Traceback" not in proc.stderr
    else:
        assert proc.returncode == 0, proc.stderr[-3000:]
        assert re.search(r"ensemble\.pdb: 5 models x 913 atoms", proc.stdout)


def test_sample_data_is_what_make_sample_data_writes(tmp_path):
    proc = run_example(tmp_path, EXAMPLES / "make_sample_data.py", tmp_path / "data")
    assert proc.returncode == 0, proc.stderr
    written = sorted(p.name for p in (tmp_path / "data").iterdir())
    assert written == sorted(p.name for p in (EXAMPLES / "data").iterdir())
    for name in written:
        assert (tmp_path / "data" / name).read_bytes() == (EXAMPLES / "data" / name).read_bytes(), name


def test_benchmark_chart_and_where_a_quick_run_writes(tmp_path):
    # Only the chart code runs here (no timing): fed rows with near-duplicates
    # it draws one bar per function and input, against the fastest peer.
    sys.path.insert(0, str(ROOT / "bench"))
    try:
        import run_all
        from harness import Row
    finally:
        sys.path.pop(0)
    rows = [Row("f", "small", 1.0, "slow peer", 9.0), Row("f", "small", 1.0, "fast peer", 3.0),
            Row("f", "large", 2.0, "slow peer", 4.0), Row("g", "small", 1.0, "slow peer", 0.5)]
    best = run_all.fastest_peers(rows)
    assert [(r.function, r.case, r.peer_name) for r in best] == [
        ("f", "small", "fast peer"), ("f", "large", "slow peer"), ("g", "small", "slow peer")]
    tracked = ROOT / "docs" / "performance.png"
    assert run_all.output_paths(False, None, None)[0] == tracked
    quick_chart, quick_table = run_all.output_paths(True, None, None)
    assert quick_chart != tracked and quick_chart.parent == quick_table.parent
    assert run_all.output_paths(True, str(tracked), None)[0] == tracked  # when asked

    pytest.importorskip("matplotlib")
    chart = tmp_path / "chart.png"
    run_all.write_chart(rows, chart)
    import matplotlib.image
    height, width = matplotlib.image.imread(chart).shape[:2]
    assert width <= 820 and height < 400  # three bars, at the README's width


# The accuracy figures the README gives for calculate_rmsd_kabsch: identical
# sets a rotation and a shift apart, N(0, 20) points around an offset.
@pytest.mark.parametrize("atoms, offset, documented", [
    (1_000, 0, 2e-5), (100_000, 0, 5e-5), (100_000, 1_000, 0.012), (100_000, 10_000, 2.6)])
def test_documented_kabsch_accuracy(atoms, offset, documented):
    import numpy as np

    import corvane
    assert f"{documented:g}".replace("e-05", "e-5") in README.read_text(encoding="utf-8")
    a = np.random.default_rng(1).normal(scale=20, size=(atoms, 3)) + offset
    x, y, z = 0.3, -0.7, 1.1
    rx = np.array([[1, 0, 0], [0, np.cos(x), -np.sin(x)], [0, np.sin(x), np.cos(x)]])
    ry = np.array([[np.cos(y), 0, np.sin(y)], [0, 1, 0], [-np.sin(y), 0, np.cos(y)]])
    rz = np.array([[np.cos(z), -np.sin(z), 0], [np.sin(z), np.cos(z), 0], [0, 0, 1]])
    b = a @ (rz @ ry @ rx).T + [5, -3, 2]
    got = corvane.calculate_rmsd_kabsch(a.astype(np.float32), b.astype(np.float32))
    assert documented / 3 < got < documented * 3
