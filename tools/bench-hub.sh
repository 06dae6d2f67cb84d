#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What vorn-hub costs an ask, against its yardsticks, in rounds that take
# turns so that the machine's drift touches all alike:
#   - a socat bridge to an emulator's pseudo-terminal (the least a TCP path
#     to the port costs), against the hub's raw-frame port;
#   - the hub's raw port, against its HTTP asks on one kept-alive connection;
#   - one client straight on a pseudo-terminal, the minimal one and one on
#     the link (bench/c_asker.c), against 50 clients at once through the hub
#     (the asks a second of each).
# Every figure is timed by the client from its first ask to its last answer
# (bench/min_client.c --time), so that no start, connect or linger counts.
# Prints the median of the rounds. Uses the Release build of tools/bench.sh
# (build/bench), or the programs in HUB, SIM and MIN_CLIENT. Loopback only.
set -euo pipefail
cd "$(dirname "$0")/.."
hub=${HUB:-$PWD/build/bench/hub/vorn-hub}
sim=${SIM:-$PWD/build/bench/sim/vorn-sim}
min=${MIN_CLIENT:-$PWD/build/bench/bench/vorn-min-client}
asker=${C_ASKER:-$PWD/build/bench/bench/vorn-c-asker}
for program in "$hub" "$sim" "$min" "$asker"; do
    [ -x "$program" ] || { echo "build first: tools/bench.sh builds build/bench ($program)"; exit 1; }
done
command -v socat >/dev/null || { echo "socat is needed (apt-get install socat)"; exit 1; }
asks=${VORN_BENCH_ASKS:-5000}
clients=${VORN_BENCH_CLIENTS:-50}
rounds=${VORN_BENCH_ROUNDS:-5}

# shellcheck source=../tests/support/net.sh
. tests/support/net.sh
bench_folder bench-hub

for n in 1 2 3; do
    "$sim" --link "$work/COM$n" --log /dev/null </dev/null >/dev/null 2>&1 &
    pids+=($!)
done
wait_link "$work/COM1" && wait_link "$work/COM2" && wait_link "$work/COM3"
raw=$(free_port)
http=$(free_port)
"$hub" --controller "lamp=$work/COM2@127.0.0.1:$raw" --http "127.0.0.1:$http" \
    </dev/null >/dev/null 2>"$work/hub.log" &
pids+=($!)
wait_listening "$raw" && wait_listening "$http" ||
    { echo "vorn-hub does not listen: $(cat "$work/hub.log")"; exit 1; }

for _ in $(seq "$asks"); do echo "LC A 1"; done >"$work/commands"
per_client=$((asks / clients))
head -n "$per_client" "$work/commands" >"$work/share"

# The span of one client's asks, in nanoseconds.
span() {  # PORT COMMANDS
    "$min" "$1" --time <"$2" 2>"$work/span" >/dev/null || { echo "failed: $1" >&2; return 1; }
    awk '/^span/ { print $3 - $2 }' "$work/span"
}
# A bridge for one client, started anew for each round: it lets go of the
# terminal when its client goes. Its start and linger are outside the span.
bridged() {
    local port
    port=$(free_port)
    socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" "FILE:$work/COM1,raw,echo=0" \
        </dev/null >/dev/null 2>&1 &
    local bridge=$!
    wait_listening "$port" || { echo "socat does not listen" >&2; return 1; }
    span "tcp:127.0.0.1:$port" "$work/commands"
    wait "$bridge" 2>/dev/null || true
}
# The clients together: from the first one's first ask to the last one's last answer.
many() {
    local waiting=()
    for i in $(seq "$clients"); do
        "$min" "tcp:127.0.0.1:$raw" --time <"$work/share" >/dev/null 2>"$work/span.$i" &
        waiting+=($!)
    done
    wait "${waiting[@]}"
    cat "$work"/span.* | awk '/^span/ { if (!s || $2 < s) s = $2; if ($3 > e) e = $3 }
        END { print e - s }'
    rm -f "$work"/span.*
}

: >"$work/rounds"
for _ in $(seq "$rounds"); do
    echo "$(bridged) $(span "tcp:127.0.0.1:$raw" "$work/commands") \
$(span "http:127.0.0.1:$http/lamp" "$work/commands") $(span "$work/COM3" "$work/commands") \
$(many) $("$asker" "$work/COM3" "$asks" 1)" >>"$work/rounds"
done
median() {  # COLUMN
    awk -v c="$1" '{ print $c }' "$work/rounds" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
awk -v n="$asks" -v d="$(median 1)" -v h="$(median 2)" -v w="$(median 3)" -v p="$(median 4)" \
    -v m="$(median 5)" -v l="$(median 6)" -v c="$clients" -v share=$((per_client * clients)) -v r="$rounds" 'BEGIN {
    printf "median of %d rounds, %d asks each\n", r, n
    printf "raw face: socat bridge %.1f us an ask, vorn-hub %.1f us (+%.1f us, %.2fx)\n",
        d / n / 1000, h / n / 1000, (h - d) / n / 1000, h / d
    printf "HTTP, one kept-alive connection: %.1f us an ask, the raw face %.1f us (+%.1f us)\n",
        w / n / 1000, h / n / 1000, (w - h) / n / 1000
    printf "%d clients together through the hub, %d asks: %.0f asks a second; one client straight on a pty %.0f (%.2fx), one on the link %.0f (%.2fx)\n",
        c, share, share / (m / 1e9), n / (p / 1e9), (share / (m / 1e9)) / (n / (p / 1e9)),
        1e6 / l, (share / (m / 1e9)) / (1e6 / l)
}'
