"""Test set-up shared by every Python test.

A watchdog ends a test that hangs (a deadlock in the extension, say) as a failure: after
MORVEK_TEST_TIMEOUT seconds (default 600) every thread's stack is printed and the process exits with status 1,
so the run fails instead of waiting forever.

The tests import the installed package (scripts/test installs it into .venv). To run them against an
extension built directly with CMake instead, point MORVEK_EXTENSION_DIR at the folder holding `_morvek*.so`.
"""

import contextlib
import faulthandler
import os
import sys
from pathlib import Path

import pytest

_extension_dir = os.environ.get("MORVEK_EXTENSION_DIR")
if _extension_dir:
    sys.path.insert(0, str(Path(_extension_dir).resolve()))
    sys.path.insert(1, str(Path(__file__).resolve().parents[2] / "python"))


_TIMEOUT = float(os.environ.get("MORVEK_TEST_TIMEOUT", "600"))
_watchdog_output = None


def pytest_configure(config):
    # The stacks go to the real standard error, not to the output pytest captures (lost when the process ends).
    global _watchdog_output
    capture = config.pluginmanager.getplugin("capturemanager")
    with capture.global_and_fixture_disabled() if capture else contextlib.nullcontext():
        _watchdog_output = os.fdopen(os.dup(2), "w")


@pytest.fixture(autouse=True)
def _watchdog():
    # faulthandler's own thread needs no interpreter lock, so it fires even when a call hangs holding it; the
    # stacks it prints name the test.
    faulthandler.dump_traceback_later(_TIMEOUT, exit=True, file=_watchdog_output)
    yield
    faulthandler.cancel_dump_traceback_later()
