"""The worker pool when resources run out: an address-space limit close to
the current size, threads that cannot be created. Each case runs in a child
process, which must either return the same result as an unconstrained run
or raise MemoryError, and must never die, hang or write to stderr."""
import functools
import os
import subprocess
import sys
import textwrap

import pytest

SANITIZED = os.environ.get("CORVANE_SANITIZED") == "1"

# Builds the input (well over the size where the pool is used), applies the
# limit named on the command line, then parses. The import and the input come
# first, so the limit bites on the parse; it is the process's first parallel
# run, so the pool starts under the limit. A SIGALRM handler turns a hang
# into an error message.
CHILD = textwrap.dedent("""
    import hashlib, os, resource, signal, sys
    import numpy
    import corvane

    kind, rows, limit, amount, uid = sys.argv[1:6]
    rows, amount, uid = int(rows), int(amount), int(uid)

    if kind == "a3m":
        line = "ACDEFGHIKL-" * 30 + "kl"
        # Every 97th row has a character that takes two bytes, and two columns.
        wide = line.replace("DE", "\\u00e9", 1)
        text = "".join(f">s{i} d\\n{wide if i % 97 == 1 else line}\\n" for i in range(rows))
        parse = corvane.parse_a3m
    else:
        query = "AC-DE.FG" * 40
        text = "".join(f"n{i} {query[:len(query) - i % 7]}\\n" for i in range(rows))
        parse = corvane.parse_stockholm

    def on_alarm(*_):
        raise TimeoutError("the parse did not return")

    signal.signal(signal.SIGALRM, on_alarm)
    if limit == "as":
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (vm + amount * 1024, resource.RLIM_INFINITY))  # KiB
    elif limit == "nproc":
        resource.setrlimit(resource.RLIMIT_NPROC, (amount, amount))
        os.setgid(uid)
        os.setuid(uid)
    signal.alarm(20)
    try:
        m = parse(text)
    except MemoryError:
        m = None
    signal.alarm(0)
    threads = len(os.listdir("/proc/self/task"))
    if limit == "as":
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    out = "MemoryError" if m is None else "ok " + hashlib.sha256(
        repr((m.sequences, m.descriptions)).encode() + m.deletion_matrix_np.tobytes()).hexdigest()
    print(out)
    print(threads)
""")


def run_child(kind, rows, limit="none", amount=0, uid=0):
    # NumPy's BLAS starts threads of its own at import unless told not to.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OPENBLAS_NUM_THREADS="1",
               OMP_NUM_THREADS="1")
    try:
        proc = subprocess.run([sys.executable, "-c", CHILD, kind, str(rows), limit, str(amount), str(uid)],
                              capture_output=True, text=True, timeout=60, env=env)
    except subprocess.TimeoutExpired as e:
        err = (e.stderr or b"").decode(errors="replace") if isinstance(e.stderr, bytes) else (e.stderr or "")
        if SANITIZED and "AddressSanitizer: allocator is out of memory" in err:
            # Refused by the limit, the sanitizer runtime reports its own
            # allocator's failure at length and can outlast the timeout.
            pytest.skip("the sanitizer runtime ran out of memory itself")
        raise
    if SANITIZED and ("AddressSanitizer: internal allocator is out of memory" in proc.stderr or
                      "AddressSanitizer: allocator is out of memory" in proc.stderr):
        # The sanitizer runtime's own allocator ends the process when the
        # limit refuses it memory; that is the runtime's rule, not ours.
        pytest.skip("the sanitizer runtime ran out of memory itself")
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    assert proc.stderr == ""
    result, threads = proc.stdout.splitlines()
    return result, int(threads)


@functools.cache
def expected(kind, rows):
    result, _ = run_child(kind, rows)
    assert result.startswith("ok ")
    return result


# rows: 300 rows are about 100 KB of text, 40,000 about 13 MB.
@pytest.mark.parametrize("kind", ["a3m", "sto"])
@pytest.mark.parametrize("rows, headroom_mib", [
    *((300, mib) for mib in (6, 10, 14, 16.5, 17, 17.5, 18, 18.5, 20, 28, 40, 64)),
    *((40_000, mib) for mib in (10, 30, 50, 90, 190)),
])
def test_address_space_limit_gives_the_result_or_memory_error(kind, rows, headroom_mib):
    result, _ = run_child(kind, rows, "as", int(headroom_mib * 1024))
    assert result in ("MemoryError", expected(kind, rows))


def unprivileged_uid():
    if os.geteuid() != 0:
        return None
    try:
        import pwd
        return pwd.getpwnam("nobody").pw_uid
    except KeyError:
        return None


# RLIMIT_NPROC counts the threads of the user, and root is exempt, so the
# child drops to an unprivileged user first. 1: not even the pool's runner
# thread can start; 2: the runner starts but no scheduler worker can. The
# thread count after the call shows that nothing was left running.
@pytest.mark.skipif(unprivileged_uid() is None, reason="needs root to switch to an unprivileged user")
@pytest.mark.parametrize("kind", ["a3m", "sto"])
@pytest.mark.parametrize("nproc", [1, 2])
def test_threads_that_cannot_start_leave_the_work_to_the_caller(kind, nproc):
    result, threads = run_child(kind, 3000, "nproc", nproc, unprivileged_uid())
    assert result == expected(kind, 3000)
    assert threads <= nproc


class Alarm(Exception):
    pass


def test_a_signal_ends_the_wait_for_the_pool(tmp_path):
    # A short file that expands to a large record: 12,000 one-residue rows
    # padded to a 12,000-column query make 144 million counts, converted on
    # the pool. A handler that raises a quarter of the way through (timed on
    # an undisturbed parse first, as a fast build can finish in a fraction of
    # a second) must end the call within half a second of the signal.
    import signal
    import time

    import corvane

    width = 12_000
    path = tmp_path / "wide.sto"
    path.write_text("# STOCKHOLM 1.0\nq " + "A" * width + "\n"
                    + "".join(f"s{i} A\n" for i in range(width)) + "//\n")
    whole = float("inf")
    for _ in range(2):
        start = time.monotonic()
        corvane.parse_stockholm_file(str(path))
        whole = min(whole, time.monotonic() - start)
    if whole < 0.1:
        pytest.skip(f"the whole parse takes only {whole:.3f} s here")
    alarm_at = min(0.15, whole / 4)

    def on_alarm(*_):
        raise Alarm

    old = signal.signal(signal.SIGALRM, on_alarm)
    start = time.monotonic()
    try:
        signal.setitimer(signal.ITIMER_REAL, alarm_at)
        with pytest.raises(Alarm):
            corvane.parse_stockholm_file(str(path))
        elapsed = time.monotonic() - start
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    # Instrumented code runs several times slower, and so does each task.
    assert elapsed - alarm_at < (3.0 if SANITIZED else 0.5)
    # A handler that only ran after the call would still raise here: the call
    # must have ended well before a whole parse could.
    assert elapsed < 0.75 * whole, (elapsed, whole)
    # Nothing of the stopped run is left behind: the next parse is complete.
    m = corvane.parse_stockholm_file(str(path))
    assert m.deletion_matrix_np.shape == (width + 1, width)
    assert m.sequences[5] == "A" + "-" * (width - 1)


@pytest.mark.parametrize("seed", range(2))
def test_rows_with_two_byte_characters_on_the_pool_match_the_reference(seed):
    # Row texts are sized before the rows go to the pool, for one byte per
    # column; a row with a byte of 128 or more needs more and is converted
    # again on the calling thread. Such rows sit among plain ones here, with
    # the first wide byte at the start, in the middle or at the end.
    import random

    import corvane
    import msa_reference as ref

    rng = random.Random(seed)
    width = 80

    def row(r):
        cells = [rng.choice("ACDE-") + "".join(rng.choice("acd") for _ in range(rng.choice([0, 0, 2])))
                 for _ in range(width)]
        if r % 5 == 1:
            # A two-byte character takes two columns: it replaces the match
            # character of two neighbouring cells.
            for at in {*rng.sample(range(0, width - 1, 2), rng.randrange(1, 4)), rng.choice([0, width - 2])}:
                cells[at] = "\u00e9\u00c5"[rng.randrange(2)] + cells[at][1:]
                cells[at + 1] = cells[at + 1][1:]
        return "".join(cells)

    a3m = "".join(f">s{r} caf\u00e9\n{row(r)}\n" for r in range(1500))
    rows = [row(r) for r in range(1500)]
    sto = "# STOCKHOLM 1.0\n" + "".join(f"n{r} {text}\n" for r, text in enumerate(rows)) + "//\n"
    assert len(a3m.encode()) > 2**17 and len(sto.encode()) > 2**17
    for parse, reference, text in ((corvane.parse_a3m, ref.parse_a3m, a3m),
                                   (corvane.parse_stockholm, ref.parse_stockholm, sto)):
        expected = reference(text)
        m = parse(text)
        assert (m.sequences, m.deletion_matrix, m.descriptions) == expected


def test_fork_right_after_a_stopped_run(tmp_path):
    # A stopped call returns while the pool may still wind its run down; a
    # fork at that moment must neither hang nor leave a broken pool on
    # either side.
    code = textwrap.dedent("""
        import os, signal, sys
        import corvane
        path = sys.argv[1]
        width = 12_000
        with open(path, "w") as f:
            f.write("# STOCKHOLM 1.0\\nq " + "A" * width + "\\n")
            f.write("".join(f"s{i} A\\n" for i in range(width)) + "//\\n")
        small = "".join(f">s{i}\\n" + "ACDE" * 50 + "\\n" for i in range(2000))
        expected = corvane.parse_a3m(small).deletion_matrix_np.shape

        class Alarm(Exception):
            pass

        def on_alarm(*_):
            raise Alarm

        signal.signal(signal.SIGALRM, on_alarm)
        for _ in range(3):
            signal.setitimer(signal.ITIMER_REAL, 0.1)
            try:
                corvane.parse_stockholm_file(path)
                print("not stopped")
            except Alarm:
                pass
            pid = os.fork()
            if pid == 0:
                os._exit(0 if corvane.parse_a3m(small).deletion_matrix_np.shape == expected else 3)
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0
            assert corvane.parse_a3m(small).deletion_matrix_np.shape == expected
        print("ok")
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-c", code, str(tmp_path / "wide.sto")],
                          capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split()[-1] == "ok"
