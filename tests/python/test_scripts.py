"""The scripts under scripts/ print their usage on request without building or installing anything."""

import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPTS = ("bench", "demo", "fuzz", "test", "wheel")


def tree(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*"))


@pytest.mark.parametrize("option", ["-h", "--help"])
@pytest.mark.parametrize("script", SCRIPTS)
def test_a_script_prints_its_usage_and_leaves_its_checkout_as_it_was(tmp_path, script, option):
    # A copy of scripts/ and the example (scripts/demo prints its text) stands for the checkout: a script that
    # went on to build or install would add build/, .venv or dist/ beside them, or run out of time.
    shutil.copytree(ROOT / "scripts", tmp_path / "scripts")
    (tmp_path / "examples").mkdir()
    shutil.copy(ROOT / "examples" / "quickstart.py", tmp_path / "examples")
    before = tree(tmp_path)
    # The scripts run as a user runs them, without a sanitizer runtime this suite may be running under.
    environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    result = subprocess.run(
        ["bash", f"scripts/{script}", option],
        cwd=tmp_path,
        env=environment,
        capture_output=True,
        text=True,
        timeout=20,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"usage: scripts/{script}"), result.stdout
    assert result.stderr == ""
    assert tree(tmp_path) == before
    if script == "demo":
        assert "examples/quickstart.py my_arm.urdf my_dog.urdf" in result.stdout
