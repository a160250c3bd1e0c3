"""The bundled example keeps working against the current API."""

import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_quickstart_runs_on_the_bundled_robots():
    result = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "quickstart.py")],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert "J @ qd equals the tool twist     True" in result.stdout
    assert "== floating base: quadruped.urdf" in result.stdout


def test_quickstart_reports_a_file_that_does_not_load(tmp_path):
    missing = tmp_path / "missing.urdf"
    result = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "quickstart.py"), str(missing)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 1
    assert "failed to parse URDF" in result.stdout + result.stderr


@pytest.mark.parametrize("arguments", [["--help"], ["-h"], ["missing.urdf", "--help"]])
def test_quickstart_prints_its_usage_instead_of_loading_a_robot(arguments):
    result = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "quickstart.py"), *arguments],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert ".venv/bin/python examples/quickstart.py my_arm.urdf my_dog.urdf" in result.stdout
    assert "== fixed base" not in result.stdout
    assert result.stderr == ""
