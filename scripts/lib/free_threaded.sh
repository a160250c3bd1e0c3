# The free-threaded test run of scripts/test --free-threaded, and the interpreter builds it and the
# ThreadSanitizer run (scripts/lib/tsan.sh) share.
#
# CPython 3.13 is built from the upstream sources in Debian's source package python3.13 (a newer suite than
# this machine's, fetched from the Debian archive that the machine's own apt sources name, or the one
# MORVEK_CPYTHON_MIRROR names, with a private apt source list and state folder, so the machine's own apt set-up
# is never touched), once, into a cache folder outside the worktree:
#     ${MORVEK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/morvek}/cpython-3.13t
# A build found there is reused; a missing or unfinished one is built again. Nothing is assumed to be there.
# Sourced after setup.sh, not run.

MORVEK_CACHE="${MORVEK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/morvek}"
# The Debian suite whose python3.13 source package provides the sources.
MORVEK_CPYTHON_SUITE="${MORVEK_CPYTHON_SUITE:-trixie}"

# What building the interpreter needs beyond the project's own packages: the source download (the signature
# check of the .dsc uses gpgv), and the headers of the standard library's optional modules.
MORVEK_CPYTHON_BUILD_PACKAGES=(gpgv xz-utils make pkg-config libssl-dev libffi-dev zlib1g-dev libbz2-dev
    liblzma-dev libsqlite3-dev libreadline-dev libncurses-dev uuid-dev libexpat1-dev)

# Prints the address of the Debian archive among the apt sources in the files given (by default the machine's
# own: the source list and every *.list and *.sources file in the source parts folder), in either format: one
# line per source ("deb [options] URI SUITE COMPONENT..."), or deb822 stanzas ("Types:", "URIs:", "Suites:",
# "Components:", "Enabled:" fields). The archive is the first http(s) URI of an enabled deb or deb-src source
# with the component main and a suite named after this release (VERSION_CODENAME in /etc/os-release; without
# one, any suite without a hyphen: neither -security nor -updates, which other archives serve). Fails when
# there is none.
morvek_debian_mirror() {
    local files=("$@")
    if ((${#files[@]} == 0)); then
        local list=/etc/apt/sources.list parts=/etc/apt/sources.list.d/
        eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d 2>/dev/null)"
        local file
        for file in "$list" "$parts"*.list "$parts"*.sources; do
            [ -f "$file" ] && files+=("$file")
        done
        ((${#files[@]})) || return 1
    fi
    local codename
    codename="$(. /etc/os-release 2>/dev/null && printf '%s' "${VERSION_CODENAME:-}")"
    awk -v codename="$codename" '
        function has(list, word,   items, n, i) {
            n = split(list, items, " ")
            for (i = 1; i <= n; ++i) if (items[i] == word) return 1
            return 0
        }
        function release_suite(list,   items, n, i) {
            n = split(list, items, " ")
            for (i = 1; i <= n; ++i) if (codename != "" ? items[i] == codename : items[i] !~ /-/) return 1
            return 0
        }
        function consider(types, uris, suites, components, enabled,   items, n, i) {
            # apt reads the field as a boolean: any of its words for false turns the stanza off.
            if (found != "" || tolower(enabled) ~ /^[ \t]*(no|false|off|without|disable|0)[ \t]*$/) return
            if (!has(types, "deb") && !has(types, "deb-src")) return
            if (!has(components, "main") || !release_suite(suites)) return
            n = split(uris, items, " ")
            for (i = 1; i <= n; ++i) if (items[i] ~ /^https?:\/\//) { found = items[i]; return }
        }
        function end_stanza() {
            consider(field["types"], field["uris"], field["suites"], field["components"], field["enabled"])
            delete field
            name = ""
        }
        FNR == 1 { if (deb822) end_stanza(); deb822 = FILENAME ~ /\.sources$/ }
        deb822 && /^[ \t]*#/ { next }
        deb822 && /^[ \t]*$/ { end_stanza(); next }
        deb822 && /^[ \t]/ { if (name != "") field[name] = field[name] " " $0; next }
        deb822 {
            name = tolower(substr($0, 1, index($0, ":") - 1))
            field[name] = substr($0, index($0, ":") + 1)
            next
        }
        {
            sub(/#.*/, "")
            if (NF < 3) next
            i = 2
            if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) ++i; ++i }
            components = ""
            for (j = i + 2; j <= NF; ++j) components = components " " $j
            consider($1, $i, $(i + 1), components, "yes")
        }
        END { if (deb822) end_stanza(); if (found == "") exit 1; print found }
    ' "${files[@]}"
}

# Prints the folder holding the unpacked upstream sources of CPython 3.13, downloading them first when missing.
morvek_cpython_sources() {
    local apt_dir="$MORVEK_CACHE/apt" download="$MORVEK_CACHE/downloads"
    mkdir -p "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial" "$download"
    local existing
    existing="$(find "$MORVEK_CACHE/sources" -mindepth 2 -maxdepth 2 -name .unpacked 2>/dev/null | head -n 1)"
    if [ -n "$existing" ]; then
        dirname "$existing"
        return
    fi
    local mirror="${MORVEK_CPYTHON_MIRROR:-}"
    if [ -z "$mirror" ]; then
        mirror="$(morvek_debian_mirror)" || {
            echo "no Debian archive found among this machine's apt sources; name one in MORVEK_CPYTHON_MIRROR" >&2
            return 1
        }
    fi
    printf 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s %s main\n' \
        "$mirror" "$MORVEK_CPYTHON_SUITE" >"$apt_dir/sources.list"
    local apt=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=-
        -o "Dir::State=$apt_dir/state" -o "Dir::Cache=$apt_dir/cache" -o Dir::State::status=/var/lib/dpkg/status
        -o APT::Sandbox::User=root -qq)
    morvek_log "downloading the python3.13 source package ($MORVEK_CPYTHON_SUITE, from $mirror)" >&2
    apt-get "${apt[@]}" update >&2 || return 1
    (cd "$download" && apt-get "${apt[@]}" source --download-only python3.13 >&2) || return 1
    # The upstream tarball alone: Debian's patches adapt the interpreter to the system's layout, which a
    # private interpreter in a cache folder does not want.
    local tarball version
    tarball="$(find "$download" -maxdepth 1 -name 'python3.13_*.orig.tar.*' ! -name '*.asc' | sort | tail -n 1)"
    [ -n "$tarball" ] || { echo "no python3.13 upstream tarball in $download" >&2; return 1; }
    version="$(basename "$tarball" | sed -E 's/^python3\.13_([^.]+\.[^.]+\.[^.]+)\.orig.*/\1/')"
    local target="$MORVEK_CACHE/sources/cpython-$version"
    rm -rf "$target" && mkdir -p "$target" || return 1
    tar -xf "$tarball" -C "$target" --strip-components=1 || return 1
    touch "$target/.unpacked"
    printf '%s' "$target"
}

# These functions print a path that the caller captures with $(...), where `set -e` does not reach: each step
# that can fail returns by itself.

# Builds CPython 3.13 into $MORVEK_CACHE/$1 with the configure options that follow (VAR=VALUE among them sets a
# build variable, OPT=... the optimisation and debug flags), unless a finished build with the same options is
# already there. Prints the interpreter's path. Neither CPython's own test modules nor pip are installed: the
# tests need neither (a virtual environment gets its pip from ensurepip's bundled wheel), and byte-compiling the
# test modules three times with a ThreadSanitizer interpreter takes longer than building it.
# `make install` byte-compiles the standard library with the interpreter just built, unless
# MORVEK_CPYTHON_BYTECODE_PYTHON names another CPython of the same version to do it: the bytecode is the same
# whichever build of that version writes it, and a ThreadSanitizer interpreter takes eight minutes or more of
# both processors for it, against seconds for a plain one.
morvek_cached_cpython() {
    local name="$1"
    shift
    set -- "$@" --disable-test-modules --without-ensurepip
    local prefix="$MORVEK_CACHE/$name"
    local stamp="$prefix/.configured-with"
    local wanted="$*"
    if [ -x "$prefix/bin/python3.13t" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
        printf '%s' "$prefix/bin/python3.13t"
        return
    fi
    morvek_ensure_system_packages "${MORVEK_CPYTHON_BUILD_PACKAGES[@]}" >&2 || return 1
    mkdir -p "$MORVEK_CACHE" || return 1
    # Two runs at once (another worktree, say) must not build into the same folder: the second one waits.
    exec {lock}>"$MORVEK_CACHE/$name.lock"
    flock "$lock"
    if ! { [ -x "$prefix/bin/python3.13t" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; }; then
        local sources build="$MORVEK_CACHE/build-$name"
        sources="$(morvek_cpython_sources)" || return 1
        morvek_log "building CPython $(basename "$sources") into $prefix ($wanted)" >&2
        rm -rf "$build" "$prefix"
        mkdir -p "$build"
        (
            cd "$build"
            "$sources/configure" --prefix="$prefix" "$@" >configure.log 2>&1 ||
                { tail -n 30 configure.log; exit 1; }
            local install=()
            if [ -n "${MORVEK_CPYTHON_BYTECODE_PYTHON:-}" ]; then
                # The byte-compiling commands of the install get an interpreter variable of their own.
                sed -i 's|$(PYTHON_FOR_BUILD) -Wi $(DESTDIR)$(LIBDEST)/compileall.py|$(BYTECODE_PYTHON) -Wi $(DESTDIR)$(LIBDEST)/compileall.py|' \
                    Makefile
                install=("BYTECODE_PYTHON=$MORVEK_CPYTHON_BYTECODE_PYTHON -E")
            fi
            make -j "$MORVEK_JOBS" >make.log 2>&1 || { tail -n 40 make.log; exit 1; }
            make install "${install[@]}" >install.log 2>&1 || { tail -n 40 install.log; exit 1; }
        ) >&2 || return 1
        printf '%s' "$wanted" >"$stamp"
        rm -rf "$build"
    fi
    flock -u "$lock"
    exec {lock}>&-
    printf '%s' "$prefix/bin/python3.13t"
}

# The free-threaded interpreter (no thread sanitizer), optimised as CPython's own default (-O3) but without debug
# information, which nothing in a test run reads and which takes a fifth of the compile time.
morvek_free_threaded_python() {
    morvek_cached_cpython cpython-3.13t --disable-gil "OPT=-O3 -Wall"
}

# Creates the virtual environment $1 on the interpreter $2 with numpy and the test tools, and builds and installs
# the package into it in the build folder $3, warnings as errors (extra pip options follow).
morvek_free_threaded_venv() {
    local venv="$1" python="$2" build_dir="$3"
    shift 3
    MORVEK_PYTHON="$python" morvek_ensure_venv "$venv"
    morvek_install_package "$venv" "$build_dir" "${MORVEK_TEST_PACKAGE_OPTIONS[@]}" "$@"
}

# Fails unless importing the package leaves the global interpreter lock off: an extension that does not declare
# it runs without the lock turns it back on for the whole process.
morvek_check_gil_stays_off() {
    local python="$1"
    "$python" -c 'import sys
assert not sys._is_gil_enabled(), "the interpreter started with the GIL on"
import morvek, _morvek
assert not sys._is_gil_enabled(), "importing morvek turned the GIL on"
print("GIL still off after import morvek")'
}

morvek_free_threaded_tests() {
    local python
    python="$(morvek_free_threaded_python)"
    morvek_log "Python package on the free-threaded interpreter ($python)"
    morvek_free_threaded_venv build/free-threaded-venv "$python" build/skbuild-free-threaded
    morvek_check_gil_stays_off build/free-threaded-venv/bin/python
    morvek_log "Python tests on the free-threaded interpreter"
    # PYTHON_GIL is left unset: an import that wanted the lock would turn it on, and the check above fails then.
    build/free-threaded-venv/bin/python -m pytest -q -p no:cacheprovider tests/python
}
