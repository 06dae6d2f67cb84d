#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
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
    # shellcheck source=../tests/support/wine.sh
    . tests/support/wine.sh
    wine_use
    export VORN_BENCH_WINE_DEMO="$exe" VORN_BENCH_WINE_RUNNER="$PWD/tests/support/wine-run.sh"
    export VORN_BENCH_WINE_CMD="$PWD/build/windows/app/vorn-cmd.exe"
    # The ports the Windows build's tests leave to the benchmarks.
    # shellcheck source=/dev/null
    . build/windows/test-ports.sh
    export VORN_BENCH_PORT VORN_BENCH_MISSING_PORT
    trap wine_stop EXIT
    wine_start
else
    echo "(no Windows build or no Wine: the Wine figures are skipped)"
fi
build/bench/bench/vorn-bench --benchmark_counters_tabular=true "$@"

# The Win32 link itself under Wine, against the emulator in the prefix's device folder.
win_bench="$PWD/build/windows/bench/vorn-bench-win32.exe"
if [ -n "${VORN_BENCH_WINE_DEMO:-}" ] && [ -f "$win_bench" ] && [ $# -eq 0 ]; then
    echo
    echo "Win32 link under Wine:"
    # shellcheck source=../tests/support/sim.sh
    . tests/support/sim.sh
    export SIM="$PWD/build/bench/sim/vorn-sim"
    trap 'sim_stop; wine_stop' EXIT
    for mode in answers silent fast-answers fast-silent; do
        flag=--length-answers
        [ "${mode#fast-}" = silent ] && flag=--silent
        sim_start "wine:com$VORN_BENCH_PORT" /dev/null "$flag"
        tests/support/wine-run.sh "$win_bench" "COM$VORN_BENCH_PORT" "$mode" || true
        sim_stop
    done
    # vorn-cmd.exe against the least a Win32 client does (it polls), both as
    # processes under Wine: milliseconds, the median of 5, and the ratio.
    min_win="$PWD/build/windows/bench/vorn-min-client-win32.exe"
    if [ -f "$min_win" ]; then
        echo
        echo "vorn-cmd.exe against the minimal Win32 client, under Wine:"
        sim_start "wine:com$VORN_BENCH_PORT" /dev/null
        commands=$(mktemp)
        for n in 1 2000; do
            for _ in $(seq "$n"); do echo "LC A 1"; done >"$commands"
            for program in "$min_win" "$VORN_BENCH_WINE_CMD"; do
                for _ in 1 2 3 4 5; do
                    start=$(date +%s%N)
                    tests/support/wine-run.sh "$program" "COM$VORN_BENCH_PORT" <"$commands" >/dev/null
                    echo $(( ($(date +%s%N) - start) / 1000 ))
                done | sort -n | sed -n 3p >"$commands.$(basename "$program")"
            done
            awk -v n="$n" -v c="$(cat "$commands.$(basename "$min_win")")" \
                -v v="$(cat "$commands.vorn-cmd.exe")" \
                'BEGIN { printf "%5d commands: minimal %.1f ms, vorn-cmd.exe %.1f ms, ratio %.2f\n", n, c / 1000, v / 1000, v / c }'
        done
        rm -f "$commands" "$commands".*
        sim_stop
    fi
fi

if [ $# -eq 0 ]; then
    echo
    echo "A script's runs, against the minimal C client and pyserial:"
    trap - EXIT
    tools/bench-cmd.sh
    echo
    echo "Over the network:"
    tools/bench-net.sh
fi
