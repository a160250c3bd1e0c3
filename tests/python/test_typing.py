"""The package's type stubs match the installed extension, and the bundled example type-checks against them."""

import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("mypy", reason="mypy is not installed")

ROOT = pathlib.Path(__file__).resolve().parents[2]


def run(arguments, cwd):
    return subprocess.run([sys.executable, "-m", *arguments], capture_output=True, text=True, cwd=cwd, timeout=300)


def test_stubs_match_the_runtime_module(tmp_path):
    # Run away from the source tree, so the installed package is what both sides see.
    result = run(["mypy.stubtest", "morvek", "--mypy-config-file", "/dev/null"], cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_quickstart_passes_strict_type_checking(tmp_path):
    result = run(["mypy", "--strict", str(ROOT / "examples" / "quickstart.py")], cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
