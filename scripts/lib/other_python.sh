# The Python test run of scripts/test --python PATH: the package built for another installed interpreter and
# the Python tests run on it. Each version X.Y gets a virtual environment and a build folder of its own under
# build/python-X.Y (a free-threaded one build/python-X.Yt), made again when PATH is another interpreter than the
# one they were made with; the default run's .venv and builds are left alone.
# Sourced after setup.sh, not run.

# Prints "VERSION EXECUTABLE" of the interpreter $1 (VERSION as X.Y, with a t when free-threaded), or fails with
# the reason when it cannot build and test the package: not CPython 3.11 or newer, no venv, no C headers.
morvek_describe_python() {
    "$1" - <<'PY'
import os
import sys
import sysconfig

if sys.implementation.name != "cpython" or sys.version_info < (3, 11):
    sys.exit(f"{sys.executable} is {sys.implementation.name} {sys.version.split()[0]}, not CPython 3.11 or newer")
try:
    import ensurepip  # noqa: F401  (venv bootstraps pip with it)
except ImportError:
    sys.exit(f"{sys.executable} has no ensurepip, which creating a virtual environment needs")
if not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
    sys.exit(f"{sys.executable} has no C headers (Python.h), which building the extension needs")
free_threaded = "t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""
print(f"{sys.version_info[0]}.{sys.version_info[1]}{free_threaded} {sys.executable}")
PY
}

morvek_other_python_tests() {
    local description version executable
    description="$(morvek_describe_python "$1")" || return 1
    read -r version executable <<<"$description"
    local dir="build/python-$version"
    # The interpreter the folder was made with; another one of the same version gets it anew, since the build
    # folder would keep the first one's paths.
    if [ -d "$dir" ] && [ "$(cat "$dir/interpreter" 2>/dev/null)" != "$executable" ]; then
        morvek_log "removing $dir, made with another interpreter"
        rm -rf "$dir"
    fi
    mkdir -p "$dir"
    printf '%s\n' "$executable" >"$dir/interpreter"
    morvek_log "Python package on $executable (Python $version)"
    MORVEK_PYTHON="$executable" morvek_ensure_venv "$dir/venv"
    morvek_install_package "$dir/venv" "$dir/package" "${MORVEK_TEST_PACKAGE_OPTIONS[@]}"
    morvek_log "Python tests on Python $version"
    "$dir/venv/bin/python" -m pytest -q -p no:cacheprovider tests/python
}

# Prints "VERSION EXECUTABLE" for each CPython 3.12 or newer installed here that the test run can use: pyenv's
# versions (under $PYENV_ROOT, else ~/.pyenv), then pythonX.Y on PATH. One interpreter per version (the first
# found), none free-threaded (scripts/test --free-threaded covers those), none inside a virtual environment,
# and none of the default interpreter's version, which the default run already tests. Says on stderr why it
# passes over an interpreter that it could not use.
morvek_installed_pythons() {
    local candidates=() candidate
    for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/*/bin/python3; do
        [ -x "$candidate" ] && candidates+=("$candidate")
    done
    local dirs dir
    IFS=: read -ra dirs <<<"$PATH"
    for dir in "${dirs[@]}"; do
        for candidate in "$dir"/python3.[0-9] "$dir"/python3.[0-9][0-9]; do
            [ -x "$candidate" ] && candidates+=("$candidate")
        done
    done
    local default seen=" " line implementation version free_threaded in_venv executable
    default="$("${MORVEK_PYTHON:-python3}" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)"
    for candidate in "${candidates[@]}"; do
        # A pyenv shim of a version that is not selected fails here and is passed over.
        line="$("$candidate" -c 'import sys, sysconfig
print(sys.implementation.name, "%d.%d" % sys.version_info[:2], int(bool(sysconfig.get_config_var("Py_GIL_DISABLED"))),
      int(sys.prefix != sys.base_prefix), sys.executable)' 2>/dev/null)" || continue
        read -r implementation version free_threaded in_venv executable <<<"$line"
        [ "$implementation" = cpython ] && ((free_threaded == 0 && in_venv == 0)) || continue
        [ "$(printf '%s\n' 3.12 "$version" | sort -V | head -n 1)" = 3.12 ] || continue
        [ "$version" != "$default" ] || continue
        case "$seen" in *" $version "*) continue ;; esac
        morvek_describe_python "$executable" >/dev/null || { echo "passing over $executable" >&2; continue; }
        seen+="$version "
        printf '%s %s\n' "$version" "$executable"
    done
}
