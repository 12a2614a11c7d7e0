"""The worker pool behind the parsers: results independent of the number of
workers, pool sized to the affinity mask, and fork safety (no hang, no
multi-threaded-fork warning, a full pool again in the child)."""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

# Inputs large enough for the row conversion to run on the pool.
SETUP = textwrap.dedent("""
    import hashlib, os, random, sys
    import corvane

    rng = random.Random(5)
    A3M = "".join(f">s{i} d\\n" + "".join(rng.choice("ACDE-acd") for _ in range(rng.randrange(300, 400)))
                  .upper()[:300] + "kl" * (i % 3) + "\\n" for i in range(3000))
    STO = "".join(f"n{i} " + "".join(rng.choice("AC-D.") for _ in range(200)) + "\\n" for i in range(3000))

    def digest():
        out = []
        for m in (corvane.parse_a3m(A3M), corvane.parse_stockholm(STO)):
            out.append(repr((m.sequences, m.descriptions)).encode())
            out.append(m.deletion_matrix_np.tobytes())
            out.append(repr(m.deletion_matrix_np.shape).encode())
        return hashlib.sha256(b"|".join(out)).hexdigest()

    def threads():
        return len(os.listdir("/proc/self/task"))
""")


def run(code, prefix=()):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([*prefix, sys.executable, "-W", "error", "-c", SETUP + textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    return proc.stdout.split()


def cpus():
    return len(os.sched_getaffinity(0))


@pytest.mark.skipif(shutil.which("taskset") is None, reason="needs taskset")
def test_results_do_not_depend_on_the_number_of_workers():
    code = "print(digest(), threads())"
    one_cpu, one_threads = run(code, prefix=("taskset", "-c", "0"))
    all_cpus, all_threads = run(code)
    assert one_cpu == all_cpus
    # The pool sizes itself to the affinity mask: no worker on a single CPU.
    assert int(one_threads) == 1
    if cpus() > 1:
        assert int(all_threads) > 1


def test_os_fork_after_the_pool_has_run():
    out = run("""
        before = digest()
        pid = os.fork()
        if pid == 0:
            ok = digest() == before
            # The child parses on a full pool again.
            full = threads() > 1 or len(os.sched_getaffinity(0)) == 1
            os._exit(0 if ok and full else 3)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert digest() == before
        print("ok")
    """)
    assert out == ["ok"]


def test_multiprocessing_fork_context():
    out = run("""
        import multiprocessing as mp

        def child_digest(_):
            return digest()

        before = digest()
        with mp.get_context("fork").Pool(2) as pool:
            got = pool.map(child_digest, range(4))
        assert got == [before] * 4, got
        assert digest() == before
        print("ok")
    """)
    assert out == ["ok"]


@pytest.mark.skipif(os.environ.get("CORVANE_SANITIZED") == "1",
                    reason="the sanitizer runtime's allocator lock can be inherited locked by a "
                           "forked child while other threads allocate")
def test_fork_while_other_threads_parse():
    # The fork waits for parses in flight on other threads and the pool is
    # gone at the moment of the fork; both sides keep parsing afterwards.
    out = run("""
        import threading
        before = digest()
        stop = threading.Event()
        bad = []

        def loop():
            while not stop.is_set():
                if digest() != before:
                    bad.append(1)

        workers = [threading.Thread(target=loop) for _ in range(2)]
        for t in workers:
            t.start()
        import warnings
        for _ in range(5):
            # Python threads are alive here, so 3.12+ warns about them; that
            # warning is not about the pool and is silenced for this loop only.
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                pid = os.fork()
            if pid == 0:
                os._exit(0 if digest() == before else 3)
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0
        stop.set()
        for t in workers:
            t.join()
        assert not bad
        print("ok")
    """)
    assert out == ["ok"]


def test_workers_end_before_fork_even_when_other_parsing_threads_live_on():
    # A Python thread that parsed earlier and is still alive must not keep the
    # scheduler's workers running across a fork (a forked child could inherit
    # their locks held).
    out = run("""
        import threading
        done = threading.Event()

        def parse_then_wait():
            digest()
            done.wait()

        t = threading.Thread(target=parse_then_wait)
        t.start()
        import time
        time.sleep(0.5)  # the thread has parsed and now waits
        before = threads()
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
        after = threads()
        done.set()
        t.join()
        print(before, after)
    """)
    before, after = map(int, out)
    if cpus() > 1:
        assert before > 2          # main thread, the parsing thread and pool workers
    assert after == 2              # the workers ended at the fork
