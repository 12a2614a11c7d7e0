"""A daemon thread inside a corvane call, with the interpreter lock released,
when the main thread ends: the interpreter ends that thread when it asks for
the lock back, and the process must exit normally, not abort."""
import pytest

from subproc import run_python

SETUP = """
import os, sys, threading, time
import numpy as np
import corvane

started = threading.Event()

def loop(call):
    def body():
        started.set()
        while True:
            call()
    threading.Thread(target=body, daemon=True).start()
    started.wait()
    time.sleep(0.5)
"""

CASES = {
    "rmsf": """
        traj = np.random.default_rng(0).random((200, 20000, 3), dtype=np.float32)
        loop(lambda: corvane.calculate_rmsf(traj))
        """,
    # a file read stops every few MiB to ask for the lock (signal checks)
    "parse_pdb": """
        line = "ATOM      1  CA  ALA A   1      11.104   6.134  -6.504  1.00  0.00           C\\n"
        path = os.path.join(sys.argv[1], "big.pdb")
        with open(path, "w") as f:
            f.write(line * 800_000)
        loop(lambda: corvane.parse_pdb(path))
        """,
    "contacts": """
        pts = np.random.default_rng(1).random((200_000, 3), dtype=np.float32) * 100
        loop(lambda: corvane.find_interface_contacts(pts, pts, 1.0, (100, 100, 100)))
        """,
    "parse_a3m": """
        text = "".join(f">s{i}\\n" + "ACDEFGHIKL" * 30 + "acd\\n" for i in range(20000))
        loop(lambda: corvane.parse_a3m(text))
        """,
    # caller code that lets the lock go (sleep) inside a conversion: the
    # interpreter ends the thread there, under corvane's frames
    "msa_callback": """
        class Slow:
            def __index__(self):
                time.sleep(0.001)
                return 1
        row = [Slow()] * 50
        loop(lambda: corvane.Msa(["A"] * 20, [row] * 20, ["d"] * 20))
        """,
    "contacts_callback": """
        class Slow:
            def __float__(self):
                time.sleep(0.001)
                return 2.0
        pts = np.zeros((10, 3), np.float32)
        loop(lambda: corvane.find_interface_contacts(pts, pts, Slow()))
        """,
    "truncate_callback": """
        class Slow:
            def __index__(self):
                time.sleep(0.001)
                return 1
        m = corvane.Msa(["A"], [[0]], ["d"])
        loop(lambda: m.truncate(Slow()))
        """,
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_daemon_thread_in_a_call_at_exit_does_not_abort(case, tmp_path):
    proc = run_python(CASES[case], setup=SETUP, args=[tmp_path])
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
