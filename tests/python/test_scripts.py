"""The scripts under scripts/ and examples/robots/generate.py check their arguments before doing anything."""

import os
import pathlib
import platform
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPTS = ("bench", "demo", "fuzz", "test", "wheel")
# Commands a script runs once it goes on to install or build: each is replaced by one that says so and fails.
BUILDING_COMMANDS = ("apt-get", "sudo", "localedef", "cmake", "ctest", "ninja", "make", "python3", "pip", "pip3")


def tree(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*"))


@pytest.fixture
def checkout(tmp_path):
    """A copy of scripts/, the example (scripts/demo prints its text) and a robot file that stands for the
    checkout, and beside it a folder of stubs for the commands above: a script that went on to build or install
    would add build/, .venv or dist/ to the copy, or run one of the stubs."""
    root = tmp_path / "checkout"
    shutil.copytree(ROOT / "scripts", root / "scripts")
    (root / "examples").mkdir()
    shutil.copy(ROOT / "examples" / "quickstart.py", root / "examples")
    (root / "arm.urdf").write_text("<robot/>\n")
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    for name in BUILDING_COMMANDS:
        stub = stubs / name
        stub.write_text(f'#!/bin/sh\necho "stub {name} ran: $*" >&2\nexit 97\n')
        stub.chmod(0o755)
    return root


def run_script(checkout, script, arguments):
    stubs = checkout.parent / "stubs"
    # The scripts run as a user runs them, without a sanitizer runtime this suite may be running under; the
    # stubs come first on PATH (python3 too, as MORVEK_PYTHON is dropped), and the interpreter cache of
    # scripts/test --free-threaded and --tsan is a folder beside the copy.
    environment = {name: value for name, value in os.environ.items() if name not in ("LD_PRELOAD", "MORVEK_PYTHON")}
    environment["PATH"] = f"{stubs}{os.pathsep}{environment['PATH']}"
    environment["MORVEK_CACHE"] = str(checkout.parent / "cache")
    return subprocess.run(
        ["bash", f"scripts/{script}", *arguments],
        cwd=checkout,
        env=environment,
        capture_output=True,
        text=True,
        timeout=20,
    )


@pytest.mark.parametrize("option", ["-h", "--help"])
@pytest.mark.parametrize("script", SCRIPTS)
def test_a_script_prints_its_usage_and_leaves_its_checkout_as_it_was(checkout, script, option):
    before = tree(checkout.parent)
    result = run_script(checkout, script, [option])
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"usage: scripts/{script}"), result.stdout
    assert result.stderr == ""
    assert tree(checkout.parent) == before
    if script == "demo":
        assert "examples/quickstart.py my_arm.urdf my_dog.urdf" in result.stdout


REFUSED = [
    ("bench", ["--bogus"], "unknown argument: --bogus"),
    ("bench", ["extra"], "unknown argument: extra"),
    ("bench", ["--engine-bench", "x"], "unknown argument: --engine-bench"),
    ("bench", ["--baseline"], "--baseline needs a value"),
    ("bench", ["--rounds"], "--rounds needs a value"),
    ("bench", ["--rounds", "x"], "--rounds needs a positive integer, not 'x'"),
    ("bench", ["--rounds=0"], "--rounds needs a positive integer, not '0'"),
    ("bench", ["--threads", "1,x"], "--threads needs a comma-separated list of positive integers, not '1,x'"),
    ("bench", ["--threads", "0"], "--threads needs a comma-separated list of positive integers, not '0'"),
    ("bench", ["--threads", ""], "--threads needs a comma-separated list of positive integers, not ''"),
    ("bench", ["--processes", "-1"], "--processes needs a positive integer, not '-1'"),
    ("bench", ["--quick", "--processes"], "--processes needs a value"),
    # The copy is no git checkout, so no name resolves to a commit there.
    ("bench", ["--baseline", "HEAD"], "--baseline HEAD names no commit of this checkout"),
    ("demo", ["--bogus"], "unknown option: --bogus"),
    ("demo", ["missing.urdf"], "no robot file missing.urdf"),
    ("demo", ["arm.urdf", "missing.urdf"], "no robot file missing.urdf"),
    ("demo", ["examples"], "no robot file examples"),
    ("demo", [""], "no robot file ''"),
    ("demo", ["arm.urdf", "arm.urdf", "arm.urdf"], "at most two robot files"),
    ("fuzz", ["10", "20"], "at most one argument, SECONDS"),
    ("fuzz", ["ten"], "SECONDS needs a positive integer, not 'ten'"),
    ("fuzz", ["0"], "SECONDS needs a positive integer, not '0'"),
    ("fuzz", [""], "SECONDS needs a positive integer, not ''"),
    ("test", [""], "unknown argument: ''"),
    ("test", ["--bogus"], "unknown argument: --bogus"),
    ("test", ["--sanitize", "--bogus"], "--sanitize takes no argument"),
    ("test", ["--free-threaded", "extra"], "--free-threaded takes no argument"),
    ("test", ["--tsan", "x"], "ROUNDS needs a positive integer, not 'x'"),
    ("test", ["--tsan", "0"], "ROUNDS needs a positive integer, not '0'"),
    ("test", ["--tsan", "2", "3"], "--tsan takes at most one argument (ROUNDS)"),
    ("test", ["--python"], "--python needs a PATH"),
    ("test", ["--python", "/nonexistent"], "--python /nonexistent: no executable file there"),
    ("test", ["--python", "no-such-python"], "--python no-such-python: no executable file there"),
    ("test", ["--python", "examples"], "--python examples: no executable file there"),
    ("test", ["--python", "arm.urdf"], "--python arm.urdf: no executable file there"),
    ("test", ["--python", sys.executable, "extra"], "--python takes one PATH, and nothing may follow it"),
    ("wheel", ["extra"], "takes no argument"),
    ("wheel", [""], "takes no argument"),
]


@pytest.mark.parametrize(("script", "arguments", "reason"), REFUSED, ids=lambda value: repr(value))
def test_a_wrong_argument_is_refused_before_anything_is_installed_or_built(checkout, script, arguments, reason):
    before = tree(checkout.parent)
    result = run_script(checkout, script, arguments)
    assert result.returncode == 2, result.stderr
    assert result.stdout == ""
    first, _, rest = result.stderr.partition("\n")
    assert first == f"scripts/{script}: {reason}"
    assert rest.startswith(f"usage: scripts/{script}"), result.stderr
    assert "stub" not in result.stderr
    assert tree(checkout.parent) == before


def base_interpreter():
    return os.path.realpath(getattr(sys, "_base_executable", sys.executable))


@pytest.fixture
def venv(tmp_path):
    """A virtual environment made with this suite's base interpreter whose pip only writes down how it was
    called, so that morvek_ensure_venv runs to its end without a download."""
    folder = tmp_path / ".venv"
    subprocess.run([base_interpreter(), "-m", "venv", "--without-pip", folder], check=True)
    purelib = subprocess.run(
        [folder / "bin" / "python", "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
        check=True, capture_output=True, text=True,
    ).stdout.strip()
    pip = pathlib.Path(purelib) / "pip"
    pip.mkdir()
    (pip / "__init__.py").write_text("")
    (pip / "__main__.py").write_text(
        "import os, pathlib, sys\n"
        f"pathlib.Path({str(tmp_path / 'pip-called')!r}).write_text(os.path.realpath(sys.prefix))\n"
    )
    return folder


def ensure_venv(venv, morvek_python):
    environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    environment["MORVEK_PYTHON"] = morvek_python
    return subprocess.run(
        ["bash", "-c", 'source scripts/lib/setup.sh && morvek_ensure_venv "$1"', "-", venv],
        cwd=ROOT, env=environment, capture_output=True, text=True, timeout=60,
    )


def test_morvek_python_naming_another_interpreter_than_the_venvs_is_reported_and_the_venv_kept(tmp_path, venv):
    # A copy of the interpreter is another executable, as one of another version or build would be.
    other = tmp_path / "other-python"
    shutil.copy2(base_interpreter(), other)
    if subprocess.run([other, "-c", "pass"], capture_output=True).returncode != 0:
        pytest.skip("a copy of this interpreter does not run")
    result = ensure_venv(venv, str(other))
    assert result.returncode == 0, result.stderr
    version = platform.python_version()
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith(f"warning: {venv} was made with Python {version}"), lines[0]
    assert f"({base_interpreter()})" in lines[0]
    assert f"MORVEK_PYTHON={other} names Python {version}" in lines[0]
    assert lines[0].endswith(f"going on with {venv} (remove it to remake it with MORVEK_PYTHON)")
    # The environment is used as it is.
    assert (tmp_path / "pip-called").read_text() == os.path.realpath(venv)


def test_morvek_python_that_does_not_run_is_reported(tmp_path, venv):
    result = ensure_venv(venv, str(tmp_path / "missing-python"))
    assert result.returncode == 0, result.stderr
    assert result.stderr == (
        f"warning: MORVEK_PYTHON={tmp_path / 'missing-python'} does not run; going on with {venv}, made with "
        f"Python {platform.python_version()} ({base_interpreter()})\n"
    )
    assert (tmp_path / "pip-called").read_text() == os.path.realpath(venv)


@pytest.mark.parametrize("spelling", ["real path", "symbolic link", "empty"])
def test_morvek_python_naming_the_venvs_interpreter_another_way_says_nothing(tmp_path, venv, spelling):
    if spelling == "symbolic link":
        link = tmp_path / "python-link"
        link.symlink_to(base_interpreter())
        morvek_python = str(link)
    else:
        morvek_python = base_interpreter() if spelling == "real path" else ""
    result = ensure_venv(venv, morvek_python)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert (tmp_path / "pip-called").read_text() == os.path.realpath(venv)


@pytest.fixture
def generator(tmp_path):
    """A copy of examples/robots/generate.py, which writes the robots next to itself."""
    shutil.copy(ROOT / "examples" / "robots" / "generate.py", tmp_path)
    return tmp_path / "generate.py"


def run_generator(generator, arguments):
    return subprocess.run([sys.executable, generator, *arguments], capture_output=True, text=True, timeout=60)


def test_the_robot_generator_prints_its_usage_and_writes_nothing(generator):
    result = run_generator(generator, ["--help"])
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("usage: generate.py"), result.stdout
    assert tree(generator.parent) == ["generate.py"]


@pytest.mark.parametrize("arguments", [["--bogus"], ["arm7.urdf"]])
def test_the_robot_generator_refuses_arguments_and_writes_nothing(generator, arguments):
    result = run_generator(generator, arguments)
    assert result.returncode == 2
    assert result.stderr.startswith("usage: generate.py"), result.stderr
    assert tree(generator.parent) == ["generate.py"]


def test_the_robot_generator_writes_the_committed_robots(generator):
    result = run_generator(generator, [])
    assert result.returncode == 0, result.stderr
    for name in ("arm7.urdf", "quadruped.urdf", "humanoid.urdf"):
        assert (generator.parent / name).read_bytes() == (ROOT / "examples" / "robots" / name).read_bytes(), name
