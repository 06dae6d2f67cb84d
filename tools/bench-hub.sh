#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What vorn-hub costs: asks over its raw-frame port against the same asks
# over a socat bridge to the same emulator's pseudo-terminal (the least a
# TCP path to the port costs), one client; then 50 clients at once through
# the hub against that one client's rate. The client is the minimal C client
# (bench/min_client.c). Prints microseconds an ask and the ratios; best of 3.
# Uses the Release build of tools/bench.sh (build/bench), or the programs in
# HUB, SIM and MIN_CLIENT. Loopback only.
set -euo pipefail
cd "$(dirname "$0")/.."
hub=${HUB:-$PWD/build/bench/hub/vorn-hub}
sim=${SIM:-$PWD/build/bench/sim/vorn-sim}
min=${MIN_CLIENT:-$PWD/build/bench/bench/vorn-min-client}
for program in "$hub" "$sim" "$min"; do
    [ -x "$program" ] || { echo "build first: tools/bench.sh builds build/bench ($program)"; exit 1; }
done
command -v socat >/dev/null || { echo "socat is needed (apt-get install socat)"; exit 1; }
asks=${VORN_BENCH_ASKS:-5000}
clients=${VORN_BENCH_CLIENTS:-50}

# shellcheck source=../tests/support/net.sh
. tests/support/net.sh
bench_folder bench-hub

"$sim" --link "$work/COM1" --log /dev/null </dev/null >/dev/null 2>&1 &
pids+=($!)
"$sim" --link "$work/COM2" --log /dev/null </dev/null >/dev/null 2>&1 &
pids+=($!)
wait_link "$work/COM1" && wait_link "$work/COM2"
raw=$(free_port)
"$hub" --controller "lamp=$work/COM2@127.0.0.1:$raw" </dev/null >/dev/null 2>"$work/hub.log" &
pids+=($!)
wait_listening "$raw" || { echo "vorn-hub does not listen: $(cat "$work/hub.log")"; exit 1; }

for _ in $(seq "$asks"); do echo "LC A 1"; done >"$work/commands"
per_client=$((asks / clients))
head -n "$per_client" "$work/commands" >"$work/share"

best() {  # COMMAND...: the best of 3, in nanoseconds
    local least=
    for _ in 1 2 3; do
        local start end
        start=$(date +%s%N)
        "$@" >/dev/null || { echo "failed: $*" >&2; echo 0; return; }
        end=$(date +%s%N)
        [ -z "$least" ] || [ $((end - start)) -lt "$least" ] && least=$((end - start))
    done
    echo "$least"
}
one() { "$min" "tcp:127.0.0.1:$1" <"$work/commands"; }
# A bridge for one client, started anew for each run: it lets go of the
# terminal when its client goes.
bridged() {
    local port
    port=$(free_port)
    socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" "FILE:$work/COM1,raw,echo=0" \
        </dev/null >/dev/null 2>&1 &
    local bridge=$!
    wait_listening "$port" || { echo "socat does not listen" >&2; return 1; }
    one "$port"
    wait "$bridge" 2>/dev/null || true
}
many() {
    local waiting=()
    for _ in $(seq "$clients"); do
        "$min" "tcp:127.0.0.1:$raw" <"$work/share" >/dev/null &
        waiting+=($!)
    done
    wait "${waiting[@]}"
}
direct=$(best bridged)
through=$(best one "$raw")
together=$(best many)
awk -v n="$asks" -v d="$direct" -v h="$through" -v m="$together" -v c="$clients" \
    -v share=$((per_client * clients)) 'BEGIN {
    printf "one client, %d asks: socat bridge %.1f us an ask, vorn-hub %.1f us (+%.1f us, %.2fx)\n",
        n, d / n / 1000, h / n / 1000, (h - d) / n / 1000, h / d
    printf "%d clients together, %d asks: %.0f asks a second, against one client alone %.0f (%.2fx)\n",
        c, share, share / (m / 1e9), n / (h / 1e9), (share / (m / 1e9)) / (n / (h / 1e9))
}'
