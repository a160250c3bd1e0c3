"""Scripts run in a fresh interpreter: for what a test cannot do to its own process (limit its memory, take a
signal, wait on a FIFO that may never open) or must be able to end when it hangs."""

import os
import pathlib
import subprocess
import sys
import textwrap


def run_script(tmp_path, source, *arguments, timeout=60, env=None):
    """Runs `source` (dedented) with this interpreter; a run that outlasts `timeout` seconds fails the test."""
    script = tmp_path / "script.py"
    script.write_text(textwrap.dedent(source))
    try:
        return subprocess.run([sys.executable, str(script), *map(str, arguments)], capture_output=True, text=True,
                              timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the script did not end within {timeout} s") from None


def sanitizer_loaded():
    """True when a sanitizer's runtime is in this process (and so in the scripts it runs, which inherit its
    preload): its allocator reserves far more address space than it uses and aborts when memory runs out."""
    maps = pathlib.Path("/proc/self/maps").read_text()
    return any(name in maps for name in ("libasan", "libtsan", "libubsan"))


# The start of a script that runs calls with little memory left. `limited(call)` runs `call` with the address
# space capped at what the process maps now plus `margin` bytes, and says how it ended: "ok", "MemoryError",
# or the type and text of any other exception. The C allocator is told (by the environment that
# memory_limited_environment gives) to map large blocks on their own and to hand freed memory back, so that
# an allocation needs new address space, and so meets the cap, more often than it would.
LIMITED_MEMORY = """
import resource

def mapped_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

def limited(call, margin):
    resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + margin, resource.RLIM_INFINITY))
    try:
        call()
        return "ok"
    except MemoryError:
        return "MemoryError"
    except BaseException as error:
        return f"{type(error).__name__}: {error}"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
"""


def memory_limited_environment():
    return {**os.environ, "MALLOC_MMAP_THRESHOLD_": "65536", "MALLOC_TRIM_THRESHOLD_": "0"}
