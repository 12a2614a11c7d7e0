"""Running a short script in a fresh interpreter that imports the same corvane,
optionally under an address-space limit a little above its size after import."""
import os
import subprocess
import sys
import textwrap

SANITIZED = os.environ.get("CORVANE_SANITIZED") == "1"

_LIMIT_PRELUDE = """
import resource
def _vm_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize")
resource.setrlimit(resource.RLIMIT_AS, (_vm_bytes() + {headroom} * 2**20, resource.RLIM_INFINITY))
"""


def run_python(code, *, headroom_mib=None, setup="", timeout=120, python=None, env=None, args=()):
    """Runs `setup`, then (when headroom_mib is given) caps the address space
    at the current size plus that many MiB, then runs `code`."""
    script = textwrap.dedent(setup)
    if headroom_mib is not None:
        script += _LIMIT_PRELUDE.format(headroom=int(headroom_mib))
    script += textwrap.dedent(code)
    full_env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    if env:
        full_env.update(env)
    return subprocess.run([python or sys.executable, "-c", script, *map(str, args)], capture_output=True,
                          text=True, timeout=timeout, env=full_env)
