#!/usr/bin/env bash
# Builds the benchmark program (Release) and measures the link, the emulator
# and the demo against their ideals; the Windows build too, under Wine, where
# it has been built (tools/test-all.sh builds it). Extra arguments go to the
# benchmark program, e.g. --benchmark_filter=RoundTrip.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

exe="$PWD/build/windows/app/vorn-demo.exe"
if [ -f "$exe" ] && command -v wine >/dev/null; then
    export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all
    export VORN_BENCH_WINE_DEMO="$exe" VORN_BENCH_WINE_RUNNER="$PWD/cmake/wine-run.sh"
    mkdir -p "$WINEPREFIX"
    wineserver -p </dev/null >/dev/null 2>&1 || true  # fails when one runs already
    trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
    wineboot -i </dev/null >/dev/null 2>&1 || true
    wine cmd /c exit </dev/null >/dev/null 2>&1 || true
else
    echo "(no Windows build or no Wine: the Wine figures are skipped)"
fi
build/bench/bench/vorn-bench --benchmark_counters_tabular=true "$@"
