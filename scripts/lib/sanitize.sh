# The sanitized test run of scripts/test --sanitize: the engine tests and the Python extension built with
# AddressSanitizer and UndefinedBehaviorSanitizer, each suite run under them. Everything goes to folders of its
# own (build/sanitize, build/skbuild-sanitize, build/sanitize-venv), so the plain run's builds are never touched.
# Sourced after setup.sh, not run.

# The sanitizer runtimes of the compiler that built the extension. The interpreter itself is not instrumented,
# so the address sanitizer's runtime has to be loaded before anything else in the process.
morvek_sanitizer_preload() {
    local cxx="${CXX:-g++}"
    local asan ubsan
    asan="$("$cxx" -print-file-name=libasan.so)"
    ubsan="$("$cxx" -print-file-name=libubsan.so)"
    [ -e "$asan" ] && [ -e "$ubsan" ] || { echo "sanitizer runtimes of $cxx not found" >&2; return 1; }
    printf '%s %s' "$(readlink -f "$asan")" "$(readlink -f "$ubsan")"
}

# Both suites stop at the first report; the undefined-behaviour checks abort too (-fno-sanitize-recover).
MORVEK_SANITIZER_OPTIONS="abort_on_error=1:detect_stack_use_after_return=1"
MORVEK_UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

morvek_sanitized_tests() {
    morvek_log "building the engine and its tests with the sanitizers"
    morvek_build_engine build/sanitize -DMORVEK_SANITIZE=ON -DMORVEK_WERROR=ON
    morvek_log "engine tests under the sanitizers"
    ASAN_OPTIONS="$MORVEK_SANITIZER_OPTIONS" UBSAN_OPTIONS="$MORVEK_UBSAN_OPTIONS" \
        ctest --test-dir build/sanitize --output-on-failure -j "$MORVEK_JOBS"

    morvek_log "Python package with the sanitizers"
    morvek_ensure_venv build/sanitize-venv
    morvek_install_package build/sanitize-venv build/skbuild-sanitize \
        --config-settings=cmake.define.MORVEK_SANITIZE=ON \
        "${MORVEK_TEST_PACKAGE_OPTIONS[@]}"

    local preload
    preload="$(morvek_sanitizer_preload)"
    morvek_log "Python tests under the sanitizers"
    # PYTHONMALLOC=malloc takes Python objects from the sanitizer's allocator too, so a use after free of an
    # object is caught. LeakSanitizer checks the whole process at exit; the interpreter does not free everything
    # it holds at exit, and those allocations of its own are suppressed by lsan.supp, so what remains reported is
    # memory that the extension and the engine lost. pytest captures sys.stdout and sys.stderr only
    # (--capture=sys), not the file descriptors, so a sanitizer report that ends the process is printed.
    LD_PRELOAD="$preload" \
        ASAN_OPTIONS="$MORVEK_SANITIZER_OPTIONS:detect_leaks=1" UBSAN_OPTIONS="$MORVEK_UBSAN_OPTIONS" \
        LSAN_OPTIONS="suppressions=$MORVEK_ROOT/scripts/lib/lsan.supp:print_suppressions=0" \
        PYTHONMALLOC=malloc \
        build/sanitize-venv/bin/python -m pytest -q -p no:cacheprovider --capture=sys tests/python
}
