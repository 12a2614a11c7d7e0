import sys
import threading
import time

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
        time.sleep(0)  # hands the lock over whenever the worker wants it
    t.join()
    return count


def releases_gil(call, attempts: int = 5) -> bool:
    """True when another Python thread runs while `call()` is in progress.

    The main thread counts only between the worker's start flag and its done
    flag, and yields the lock on every turn. The switch interval is far longer
    than any call here, so the interpreter never forces the worker to give the
    lock up: a call that keeps the lock leaves the count at zero every time
    (also in the few bytecodes around the call); a call that releases it lets
    the main thread count (retried a few times in case the main thread wakes
    too late on a loaded machine).
    """
    old = sys.getswitchinterval()
    sys.setswitchinterval(30.0)
    try:
        return any(_probe_once(call) > 0 for _ in range(attempts))
    finally:
        sys.setswitchinterval(old)


@pytest.fixture
def gil_probe():
    return releases_gil
