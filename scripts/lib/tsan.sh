# The ThreadSanitizer run of scripts/test --tsan: a free-threaded CPython 3.13 built with
# --with-thread-sanitizer (cached beside the plain one, see free_threaded.sh), numpy on top, and the extension
# built with -fsanitize=thread; runs the tests where threads share robots, buffers and arrays.
# Everything goes to folders of its own (build/tsan-venv, build/skbuild-tsan).
# Sourced after setup.sh and free_threaded.sh, not run.

# Line tables only (-g1) instead of CPython's full debug information (-g): reports still name every function,
# inlined ones included, with its file and line, so the suppressions match as before, and the build is shorter.
# The plain free-threaded interpreter of the same sources byte-compiles its standard library (built first when
# missing; see morvek_cached_cpython).
morvek_tsan_python() {
    local bytecode_python
    bytecode_python="$(morvek_free_threaded_python)" || return 1
    MORVEK_CPYTHON_BYTECODE_PYTHON="$bytecode_python" \
        morvek_cached_cpython cpython-3.13t-tsan --disable-gil --with-thread-sanitizer "OPT=-g1 -O3 -Wall"
}

# Creates the virtual environment build/tsan-venv on the interpreter $1 with numpy and the test tools, before the
# package goes in. Setting it up is not under test: reports from pip and the interpreter are not printed there.
# pip installs without byte-compiling (pip itself too, from the wheel that CPython bundles, instead of venv's
# ensurepip, which always byte-compiles), and the plain free-threaded interpreter byte-compiles the environment's
# packages afterwards: the bytecode is the same, and the ThreadSanitizer interpreter took minutes for pip's own
# modules alone.
morvek_tsan_venv() {
    local python="$1" venv=build/tsan-venv bytecode_python
    bytecode_python="$(morvek_free_threaded_python)" || return 1
    if [ ! -x "$venv/bin/python" ]; then
        morvek_log "creating the virtual environment $venv"
        local wheels
        wheels=("$("$python" -c 'import ensurepip, os; print(os.path.dirname(ensurepip.__file__))')"/_bundled/pip-*.whl)
        TSAN_OPTIONS="report_bugs=0" "$python" -m venv --without-pip "$venv" &&
            TSAN_OPTIONS="report_bugs=0" "$venv/bin/python" "${wheels[0]}/pip" install -q --disable-pip-version-check \
                --no-compile --no-index "${wheels[0]}" || { rm -rf "$venv"; return 1; }
    fi
    TSAN_OPTIONS="report_bugs=0" MORVEK_PYTHON="$python" morvek_ensure_venv "$venv" --no-compile || return 1
    # As pip's own byte-compiling, this passes over a file that does not compile.
    "$bytecode_python" -m compileall -qq -j0 "$venv"/lib/python3.13t/site-packages || true
}

# The threaded tests: the stress tests and the borrow tests of arrays and load buffers.
MORVEK_TSAN_TESTS=(tests/python/test_stress.py tests/python/test_dynamics.py tests/python/test_load_buffer.py)

morvek_tsan_tests() {
    local rounds="${1:-1}"
    local python
    python="$(morvek_tsan_python)"
    morvek_log "Python package with ThreadSanitizer on $python"
    local flags="-fsanitize=thread -fno-omit-frame-pointer"
    morvek_tsan_venv "$python"
    TSAN_OPTIONS="report_bugs=0" CFLAGS="$flags" CXXFLAGS="$flags" LDFLAGS="-fsanitize=thread" \
        morvek_install_package build/tsan-venv build/skbuild-tsan "${MORVEK_TEST_PACKAGE_OPTIONS[@]}"
    # The interpreter's own known reports, as its sources list them, and numpy's (tsan.supp).
    local sources suppressions="$MORVEK_ROOT/build/tsan-suppressions.txt"
    sources="$(morvek_cpython_sources)" || return 1
    cat "$sources/Tools/tsan/suppressions_free_threading.txt" "$MORVEK_ROOT/scripts/lib/tsan.supp" >"$suppressions"
    local log_dir="build/tsan-logs"
    rm -rf "$log_dir" && mkdir -p "$log_dir"
    local round failed=0
    for ((round = 1; round <= rounds; round++)); do
        morvek_log "threaded tests under ThreadSanitizer (round $round of $rounds)"
        # halt_on_error stays off so that one run lists every report, and reports do not change the exit status;
        # they are counted from the logs below. The interpreter runs slowly here, so the watchdog waits longer.
        TSAN_OPTIONS="log_path=$MORVEK_ROOT/$log_dir/round$round:exitcode=0:second_deadlock_stack=1:suppressions=$suppressions" \
            MORVEK_TEST_TIMEOUT=1800 \
            build/tsan-venv/bin/python -m pytest -q -p no:cacheprovider "${MORVEK_TSAN_TESTS[@]}" || failed=1
    done
    morvek_tsan_summary "$log_dir" || failed=1
    return "$failed"
}

# Counts the ThreadSanitizer reports in the logs of folder $1, and those whose stacks pass through the
# project's code (the extension or the engine); fails when there is any of the latter.
morvek_tsan_summary() {
    local log_dir="$1"
    local total=0 ours=0 file
    for file in "$log_dir"/*; do
        [ -e "$file" ] || continue
        total=$((total + $(grep -c '^WARNING: ThreadSanitizer' "$file" || true)))
        ours=$((ours + $(awk '/^WARNING: ThreadSanitizer/ {inside = 1; hit = 0}
                            inside && /_morvek|\/bindings\/python\/src\/|\/src\/(robot|model)\// {hit = 1}
                            inside && /^SUMMARY: ThreadSanitizer/ {count += hit; inside = 0}
                            END {print count + 0}' "$file")))
    done
    morvek_log "ThreadSanitizer reports: $total in all, $ours in the project's code (logs in $log_dir)"
    [ "$ours" -eq 0 ]
}
