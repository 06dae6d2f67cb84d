#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every fuzz target longer than the test run does: SECONDS each
# (default 60) in JOBS parallel jobs (default 4), from the kept seeds and what
# earlier runs found (build/fuzz/tests/fuzz-work/NAME). Merges what the jobs
# found into that corpus and prints, for each target, the executions, the
# executions a second of one job, the coverage of the merged corpus and the
# peak memory of a job. Findings land beside the corpus as NAME-crash-*.
# usage: tools/fuzz.sh [SECONDS] [JOBS] [TARGET...]   (TARGET: answer, cmd, ...; default all)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${2:-4}
shift $(($# < 2 ? $# : 2))
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
root=$PWD
bin=$root/build/fuzz/tests
work=$bin/fuzz-work
export LOCPATH="$bin/locale:/usr/lib/locale"

# The sum, the mean or the largest of one final statistic over the job logs.
stat() {  # NAME sum|mean|max LOGS...
    local name=$1 how=$2
    shift 2
    sed -n "s/^stat::$name: *//p" "$@" | awk -v how="$how" '
        { n++; s += $1; if ($1 > m) m = $1 }
        END { if (how == "sum") print s + 0; else if (how == "max") print m + 0;
              else printf "%d\n", n ? s / n : 0 }'
}

printf '%-13s %12s %8s %7s %7s %8s %s\n' target executions exec/s cov ft peak-MB found
status=0
for fuzzer in "$bin"/vorn-*-fuzzer; do
    name=${fuzzer##*/vorn-}
    name=${name%-fuzzer}
    case " $* " in
    "  " | *" $name "*) ;;
    *) continue ;;
    esac
    corpus=$work/$name
    logs=$work/$name-logs
    mkdir -p "$corpus"
    rm -rf "$logs"
    mkdir -p "$logs"
    (cd "$logs" && "$fuzzer" -jobs="$jobs" -workers="$jobs" -max_total_time="$seconds" \
        -timeout=10 -rss_limit_mb=512 -print_final_stats=1 -artifact_prefix="$corpus-" \
        "$corpus" "$root/tests/fuzz/corpus/$name" >/dev/null 2>&1) || status=1
    merged=$work/$name-merged
    rm -rf "$merged"
    mkdir -p "$merged"
    "$fuzzer" -merge=1 "$merged" "$corpus" "$root/tests/fuzz/corpus/$name" >/dev/null 2>&1
    rm -rf "$corpus"
    mv "$merged" "$corpus"
    coverage=$("$fuzzer" -runs=0 "$corpus" 2>&1 | sed -n 's/.*INITED cov: \([0-9]*\) ft: \([0-9]*\).*/\1 \2/p' | tail -1)
    found=$(find "$work" -maxdepth 1 -name "$name-crash-*" -o -maxdepth 1 -name "$name-leak-*" \
        -o -maxdepth 1 -name "$name-oom-*" -o -maxdepth 1 -name "$name-timeout-*" | wc -l)
    [ "$found" = 0 ] || status=1
    printf '%-13s %12s %8s %7s %7s %8s %s\n' "$name" \
        "$(stat number_of_executed_units sum "$logs"/fuzz-*.log)" \
        "$(stat average_exec_per_sec mean "$logs"/fuzz-*.log)" \
        ${coverage:-? ?} "$(stat peak_rss_mb max "$logs"/fuzz-*.log)" "$found"
done
exit "$status"
