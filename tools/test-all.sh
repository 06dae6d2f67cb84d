#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs every test: the Linux build (unit, pty, emulator, network, soak,
# terminal and valgrind tests), the sanitizer build, a bounded fuzzing run
# and, where MinGW-w64 and Wine are installed, the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

# No test runs for ever: one without a time-out of its own has this one,
# and no test starts after the run's own limit (VORN_TEST_LIMIT seconds,
# default 80 minutes) has passed.
test_timeout=600
deadline=$(( $(date +%s) + ${VORN_TEST_LIMIT:-4800} ))
stop_time=$(date -d "@$deadline" +%H:%M:%S)

# Every suite runs whatever became of the one before; the failures are told
# at the end, and the run then fails.
failed=()
suite() {  # NAME COMMAND...
    local name=$1
    shift
    if [ "$(date +%s)" -ge "$deadline" ]; then
        echo "=== $name: not run, the run's limit of ${VORN_TEST_LIMIT:-4800} s has passed ==="
        failed+=("$name (not run: the time limit had passed)")
        return 0
    fi
    "$@" || failed+=("$name")
}

run_preset() {  # PRESET [CTEST OPTIONS...]
    echo "=== $1 ==="
    cmake --preset "$1" >/dev/null || return 1
    cmake --build --preset "$1" -j "$jobs" || return 1
    ctest --preset "$@" -j "$jobs" --timeout "$test_timeout" --stop-time "$stop_time"
}

# Now and then a Windows process under Wine dies of SIGKILL from Wine's server
# (seen as it ended, with all its output written, so its own exit status was
# lost): a Wine test that fails runs once more, and the log shows both runs.
wine_retry=(--repeat until-pass:2)

# A run changes no mode outside the folders it makes: the modes of the
# folders above the checkout, and of the temporary folder, are the same at
# the end as at the start.
outside_modes() {
    local d=$PWD
    while [ "$d" != / ]; do d=$(dirname "$d"); stat -c '%a %U %n' "$d"; done
    stat -c '%a %U %n' "${TMPDIR:-/tmp}"
}
modes_at_start=$(outside_modes)
check_outside_modes() {
    [ "$(outside_modes)" = "$modes_at_start" ] && return 0
    echo "FAIL: the run changed modes outside the checkout:"
    diff <(echo "$modes_at_start") <(outside_modes)
    return 1
}

# Root is exempt from what every user meets (exclusive opening, file modes):
# the suites that touch ports and terminals run once more as a user who is
# not root. VORN_TEST_USER names the user (default nobody).
test_user=${VORN_TEST_USER:-nobody}
run_as_user() {  # COMMAND...
    setpriv --reuid="$test_user" --regid="$(id -g "$test_user")" --clear-groups "$@"
}
# Where the user runs the suites: this checkout where the user can reach it,
# else a copy of its sources in a folder of the user's own, built there.
user_tree=
remove_user_tree() {
    if [ -n "$user_tree" ] && [ "$user_tree" != "$PWD" ]; then
        rm -rf "$user_tree"
    fi
}
# The copy goes whatever way the run ends; so does a Wine server it started.
wine_running=
finish() {
    [ -z "$wine_running" ] || wine_stop
    remove_user_tree
}
trap finish EXIT
user_tree_for() {  # PRESET
    if run_as_user test -x "$PWD" && run_as_user test -r "$PWD"; then
        user_tree=$PWD
        return 0
    fi
    if [ -z "$user_tree" ] || [ "$user_tree" = "$PWD" ]; then
        user_tree=$(mktemp -d "${TMPDIR:-/tmp}/vorn-user-tree.XXXXXX")
        echo "($test_user cannot reach $PWD: the suites run on a copy in $user_tree)"
        tar -C "$PWD" --exclude=./build --exclude=./.git -cf - . | tar -C "$user_tree" -xf -
        chown -R "$test_user" "$user_tree"
    fi
    run_as_user env HOME="$user_tree" bash -c "cd '$user_tree' && cmake --preset '$1' >/dev/null &&
        cmake --build --preset '$1' -j $jobs >/dev/null"
}
as_user() {  # PRESET LABELS [PREPARE FINISH [CTEST OPTIONS...]]
    [ "$(id -u)" = 0 ] || return 0  # a user's run was that run already
    echo "=== $1 as user $test_user: $2 ==="
    user_tree_for "$1" || return 1
    mkdir -p "$user_tree/build/$1/Testing"
    chown -R "$test_user" "$user_tree/build/$1/Testing"
    local home
    home=$(mktemp -d "${TMPDIR:-/tmp}/vorn-user-home.XXXXXX")
    chown "$test_user" "$home"
    # PREPARE and FINISH, functions of this script, run as the user around the tests.
    local prepare=${3:-true} finish=${4:-true} status=0
    local options="${*:5}"
    run_as_user env HOME="$home" bash -c "$(declare -f "$prepare" "$finish" 2>/dev/null)
            cd '$user_tree'
            $prepare
            ctest --test-dir build/$1 -L '$2' -LE soak -j $jobs --output-on-failure --no-tests=error \
                --timeout $test_timeout --stop-time $stop_time $options
            status=\$?; $finish; exit \$status" || status=$?
    rm -rf "$home"
    return "$status"
}

suite linux run_preset linux
suite "linux as $test_user" as_user linux 'tty|e2e|net'
suite sanitize run_preset sanitize

if command -v clang++ >/dev/null; then
    # Every fuzz target for a short while (VORN_FUZZ_SECONDS each, default 4),
    # and the unit tests built with clang as well as g++.
    suite fuzz run_preset fuzz
else
    echo "=== fuzz: skipped (needs clang: apt-get install clang libclang-rt-14-dev) ==="
fi

if command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
    # shellcheck source=../tests/support/wine.sh
    . tests/support/wine.sh
    wine_use
    wine_running=1
    wine_start
    suite windows run_preset windows "${wine_retry[@]}"
    wine_stop
    wine_running=
    if [ "$(id -u)" = 0 ]; then
        # Wine wants a prefix of the user's own, in the tree the user runs.
        windows_as_user() {
            user_tree_for windows || return 1
            WINEPREFIX=$(wine_prefix "$user_tree" "$test_user")
            export WINEPREFIX
            mkdir -p "$WINEPREFIX"
            chown "$test_user" "$WINEPREFIX"
            as_user windows 'wine|e2e|net' wine_start wine_stop "${wine_retry[@]}"
        }
        suite "windows as $test_user" windows_as_user
    fi
else
    echo "=== windows: skipped (needs g++-mingw-w64-x86-64 and wine: apt-get install g++-mingw-w64-x86-64 wine) ==="
fi

remove_user_tree
suite "modes outside the checkout" check_outside_modes
if [ ${#failed[@]} -gt 0 ]; then
    echo "=== FAILED: ${failed[*]} ==="
    exit 1
fi
echo "=== every suite passed ==="
