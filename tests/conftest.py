import sys
import threading

import pytest


def _probe_once(call) -> int:
    state = {"started": False, "done": False}
    spinning = threading.Event()

    def worker():
        spinning.wait()
        state["started"] = True
        call()
        state["done"] = True

    t = threading.Thread(target=worker)
    t.start()
    spinning.set()
    count = 0
    while not state["done"]:
        if state["started"]:
            count += 1
    t.join()
    return count


def releases_gil(call, attempts: int = 5) -> bool:
    """True when another Python thread runs while `call()` is in progress.

    The main thread spins and counts only between the worker's start flag and
    its done flag. With a long switch interval the interpreter never takes the
    lock from a thread inside native code, so a call that keeps the lock
    leaves the count at zero every time; a call that releases it lets the main
    thread count (retried a few times in case the main thread wakes too late
    on a loaded machine).
    """
    old = sys.getswitchinterval()
    sys.setswitchinterval(0.05)
    try:
        return any(_probe_once(call) > 0 for _ in range(attempts))
    finally:
        sys.setswitchinterval(old)


@pytest.fixture
def gil_probe():
    return releases_gil
