# Shared set-up for scripts/test and scripts/demo: installs what is missing, never more.
# Sourced, not run.

MORVEK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
MORVEK_JOBS="${MORVEK_JOBS:-$(nproc 2>/dev/null || echo 2)}"

# One line per stage, with the seconds since the script started.
morvek_log() { printf '== [%3ds] %s\n' "$SECONDS" "$*"; }

# Debian packages the build and the tests need.
MORVEK_APT_PACKAGES=(g++ cmake ninja-build ccache libeigen3-dev libpugixml-dev libgtest-dev locales)

# The compiler cache of the builds below, in the checkout's build folder unless CCACHE_DIR names another. Each
# interpreter's package build compiles the same engine sources with the same options; the cache compiles them
# once, and the later builds take the objects from it (it hashes the preprocessed sources and the options, so
# an object is reused only where the compiler would make the same one).
export CCACHE_DIR="${CCACHE_DIR:-$MORVEK_ROOT/build/ccache}"
morvek_compiler_launcher() {
    if command -v ccache >/dev/null 2>&1; then printf 'ccache'; fi
}

morvek_ensure_system_packages() {
    local missing=()
    local pkg
    for pkg in "${MORVEK_APT_PACKAGES[@]}" "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    if ((${#missing[@]})); then
        morvek_log "installing Debian packages system-wide with apt-get: ${missing[*]}"
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        $sudo apt-get update -qq
        # Another install in progress (a second run, say) is waited for rather than failed on.
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
            -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
    fi
    # A German locale, so the tests can show that parsing ignores a decimal-comma C locale.
    if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
        morvek_log "generating the de_DE.UTF-8 locale (system-wide, with localedef)"
        localedef -i de_DE -f UTF-8 de_DE.UTF-8 >/dev/null 2>&1 || true
    fi
}

# Debian packages the Python environment needs beyond the list above, only where the interpreter lacks them:
# venv's bootstrap of pip, and the C headers that extension modules build against.
morvek_python_system_packages() {
    local python="${MORVEK_PYTHON:-python3}"
    command -v "$python" >/dev/null 2>&1 || { echo python3 python3-venv python3-dev; return; }
    "$python" -c 'import ensurepip' >/dev/null 2>&1 || echo python3-venv
    "$python" -c 'import os, sys, sysconfig; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' \
        >/dev/null 2>&1 || echo python3-dev
}

# Prints "VERSION DEVICE:INODE PATH" of the interpreter $1: its version, and the file of the interpreter it
# stands for (the one a virtual environment was made with, for a virtual environment's own) with its real path.
# Two spellings of one interpreter, symbolic or hard links to it, print the same file.
morvek_interpreter_identity() {
    "$1" -c 'import os, sys
executable = os.path.realpath(getattr(sys, "_base_executable", None) or sys.executable)
file = os.stat(executable)
print(sys.version.split()[0], f"{file.st_dev}:{file.st_ino}", executable)' 2>/dev/null
}

# Says on standard error, in one line, when MORVEK_PYTHON names another interpreter than the one the existing
# virtual environment $1 was made with; the environment is used as it is all the same.
morvek_check_venv_interpreter() {
    local venv="$1" have want
    [ -n "${MORVEK_PYTHON:-}" ] || return 0
    have="$(morvek_interpreter_identity "$venv/bin/python")" || return 0
    local have_version have_file have_path want_version want_file want_path
    read -r have_version have_file have_path <<<"$have"
    if ! want="$(morvek_interpreter_identity "$MORVEK_PYTHON")"; then
        echo "warning: MORVEK_PYTHON=$MORVEK_PYTHON does not run; going on with $venv, made with" \
            "Python $have_version ($have_path)" >&2
        return 0
    fi
    read -r want_version want_file want_path <<<"$want"
    [ "$have_file" != "$want_file" ] || return 0
    echo "warning: $venv was made with Python $have_version ($have_path), but MORVEK_PYTHON=$MORVEK_PYTHON names" \
        "Python $want_version ($want_path); going on with $venv (remove it to remake it with MORVEK_PYTHON)" >&2
}

# Creates the virtual environment $1 with what building and testing the Python package need, so the package can
# be installed without build isolation; one that exists is kept and reused, with a warning when MORVEK_PYTHON
# names another interpreter than its own. Extra pip install options follow.
morvek_ensure_venv() {
    local venv="$1"
    shift
    if [ ! -x "$venv/bin/python" ]; then
        morvek_log "creating the virtual environment $venv"
        "${MORVEK_PYTHON:-python3}" -m venv "$venv"
    else
        morvek_check_venv_interpreter "$venv"
    fi
    # mypy (for the stub check) only on interpreters with the global lock: on a free-threaded one it has no
    # wheels and would have to compile its Rust parts, whose crates come from a registry this machine does not reach.
    local typing=()
    "$venv/bin/python" -c 'import sys, sysconfig; sys.exit(bool(sysconfig.get_config_var("Py_GIL_DISABLED")))' &&
        typing=(mypy)
    # --prefer-binary: where the newest release has no wheel for this interpreter (numpy 2.5 has none for 3.13t),
    # the newest one that has is installed instead of building the newest from source (nine minutes for numpy on
    # two processors).
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --prefer-binary "$@" "scikit-build-core>=0.11" \
        "numpy>=2" pytest "${typing[@]}"
}

# Runs `$1 -m pip <arguments>` to build the package, showing the compiler's progress (ninja's [n/N] lines) and
# its warnings and, when pip fails, the end of its output; the whole output goes to build/logs/pip.log.
morvek_pip_build() {
    local python="$1"
    shift
    local log="$MORVEK_ROOT/build/logs/pip.log"
    mkdir -p "$(dirname "$log")"
    local status=0
    CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$MORVEK_JOBS}" \
        "$python" -m pip -v --disable-pip-version-check "$@" 2>&1 | tee "$log" |
        sed -un -e 's/^ *\(\[[0-9]*\/[0-9]*\] \)/\1/p' -e 's/^ *\(.*: warning: \)/\1/p' || status=$?
    if ((status)); then
        tail -n 40 "$log" >&2
        echo "pip failed (exit status $status); its full output is in $log" >&2
        return "$status"
    fi
}

# Builds and installs the package from the working tree into the virtual environment $1, in the build folder
# $2 (build/scripts when not given; extra pip options follow). A build folder is kept between runs, so only
# changed files are recompiled; each set of options has its own (none is that of a plain `pip install .`,
# build/pip, whose isolated toolchain would invalidate it). The Debian ninja is preferred where it exists: some
# pip-installed ninja builds lose their dependency log between runs here, which turns every install into a full
# rebuild. Options go as --config-settings: its short form -C is newer than the pip of Debian 12's own Python.
morvek_install_package() {
    local venv="$1" build_dir="${2:-build/scripts}"
    shift $(($# < 2 ? $# : 2))
    local options=("--config-settings=build-dir=$build_dir/{wheel_tag}") launcher
    [ -x /usr/bin/ninja ] && options+=(--config-settings=cmake.define.CMAKE_MAKE_PROGRAM=/usr/bin/ninja)
    launcher="$(morvek_compiler_launcher)"
    [ -z "$launcher" ] || options+=("--config-settings=cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=$launcher")
    morvek_pip_build "$venv/bin/python" install --no-build-isolation --no-deps "${options[@]}" "$@" "$MORVEK_ROOT"
}

# The package build options of the test runs: warnings in the project's own code are errors there.
MORVEK_TEST_PACKAGE_OPTIONS=(--config-settings=cmake.define.MORVEK_WERROR=ON)

# Configures and builds the engine and its tests into $1 (extra CMake arguments follow). The debug information is
# line tables only (-g1): backtraces and sanitizer reports still name functions, files and lines, and the test
# build takes two fifths less time than with the full information (-g), whose variable descriptions of Eigen's
# templates cost as much to write as the code itself.
morvek_build_engine() {
    local dir="$1"
    shift
    local generator=() launcher
    command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
    launcher="$(morvek_compiler_launcher)"
    cmake -S "$MORVEK_ROOT" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher" "$@" >/dev/null
    cmake --build "$dir" -j "$MORVEK_JOBS"
}
