import sys
import threading

import pytest


def releases_gil(call, *, min_seconds_hint: float = 0.02) -> bool:
    """True when another Python thread runs while `call()` is in progress.

    With a long switch interval the interpreter never takes the lock away from a
    thread that is inside native code, so the main thread can only count while
    the worker is inside `call()` if the call released the lock itself.
    """
    inside = threading.Event()
    done = threading.Event()
    count = 0

    def worker():
        inside.set()
        call()
        done.set()

    old = sys.getswitchinterval()
    sys.setswitchinterval(0.05)
    try:
        t = threading.Thread(target=worker)
        t.start()
        inside.wait()
        while not done.is_set():
            count += 1
        t.join()
    finally:
        sys.setswitchinterval(old)
    return count > 0


@pytest.fixture
def gil_probe():
    return releases_gil
