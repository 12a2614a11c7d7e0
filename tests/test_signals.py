"""The file readers run without the interpreter lock, yet Ctrl-C, or a signal
handler that raises (a timeout on SIGALRM), still ends a read that would never
finish: an endless device, or a FIFO that never delivers."""
from __future__ import annotations

import os
import subprocess
import sys

import pytest

_ENDLESS_READ = """
import os, signal, sys, threading, time
import corvane

reader, how, source = sys.argv[1:4]
if source == "/dev/zero":
    path = source
elif source == "gzip of zeros":  # a 21 MB file that inflates to 20 GiB
    path = sys.argv[4]
    import gzip
    member = gzip.compress(bytes(64 << 20), 9)
    with open(path, "wb") as f:
        for _ in range(320):
            f.write(member)
else:
    path = sys.argv[4]
    os.mkfifo(path)
    if source == "silent writer":  # open succeeds at once, then read blocks
        keep = os.open(path, os.O_RDWR)
    elif source == "silent gzip writer":  # the start of a member, then nothing
        import gzip
        keep = os.open(path, os.O_RDWR)
        os.write(keep, gzip.compress(b"ATOM" * 10000)[:40])
if how == "SIGINT":
    threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
else:
    def on_alarm(signum, frame):
        raise TimeoutError("took too long")
    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
start = time.monotonic()
try:
    getattr(corvane, reader)(path)
except BaseException as e:
    print(type(e).__name__, round(time.monotonic() - start, 1))
"""

READERS = ["parse_pdb", "parse_structure", "parse_a3m_file", "parse_stockholm_file"]
CASES = [(r, s) for r in READERS for s in ("no writer", "silent writer", "silent gzip writer")]
# /dev/zero is one endless line: the PDB reader holds 8 KiB of it, while the
# alignment readers would keep growing theirs until the signal comes.
CASES.append(("parse_pdb", "/dev/zero"))
CASES.append(("parse_structure", "/dev/zero"))
# Decompressed bytes count toward the checks too: reading all of this takes
# many seconds, far more than the signal needs to end it.
CASES.append(("parse_pdb", "gzip of zeros"))


@pytest.mark.skipif(not hasattr(os, "mkfifo") or not os.path.exists("/dev/zero"),
                    reason="needs FIFOs and /dev/zero")
@pytest.mark.parametrize("how, expected", [("SIGINT", "KeyboardInterrupt"),
                                           ("SIGALRM", "TimeoutError")])
@pytest.mark.parametrize("reader, source", CASES)
def test_a_signal_ends_a_read_that_never_ends(tmp_path, reader, source, how, expected):
    r = subprocess.run([sys.executable, "-c", _ENDLESS_READ, reader, how, source,
                        str(tmp_path / "fifo")],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    name, seconds = r.stdout.split()
    assert name == expected
    assert float(seconds) < (5 if source == "gzip of zeros" else 30)
