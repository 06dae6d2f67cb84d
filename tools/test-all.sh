#!/usr/bin/env bash
# Builds and runs every test: the Linux build (unit, pty, emulator, soak,
# terminal and valgrind tests), the sanitizer build, a bounded fuzzing run
# and, where MinGW-w64 and Wine are installed, the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

run_preset() {
    echo "=== $1 ==="
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$jobs"
    ctest --preset "$1" -j "$jobs"
}

run_preset linux
run_preset sanitize

if command -v clang++ >/dev/null; then
    # The answer assembler under libFuzzer for a bounded time (VORN_FUZZ_SECONDS, default 30).
    run_preset fuzz
else
    echo "=== fuzz: skipped (needs clang: apt-get install clang libclang-rt-14-dev) ==="
fi

if command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
    # A resident Wine server with its services started here, not under ctest,
    # so that no service holds a test's output open; a cold prefix boots once.
    export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all
    mkdir -p "$WINEPREFIX"
    wineserver -p </dev/null >/dev/null 2>&1 || true  # fails when one runs already
    trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
    wineboot -i </dev/null >/dev/null 2>&1 || true
    wine cmd /c exit </dev/null >/dev/null 2>&1 || true
    run_preset windows
else
    echo "=== windows: skipped (needs g++-mingw-w64-x86-64 and wine: apt-get install g++-mingw-w64-x86-64 wine) ==="
fi
