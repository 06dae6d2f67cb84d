#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# vorn-cmd and vorn-demo over the network, through one chain to the emulator:
#   sim-raw, sim-rfc2217          vorn-sim --listen (raw, or --rfc2217)
#   ser2net-raw, ser2net-rfc2217  ser2net's tcp or telnet(rfc2217) accepter
#                                 in front of the emulator's pseudo-terminal
# usage: net_e2e.sh CHAIN   with CMD, DEMO and SIM naming the programs (SIM the
# machine's own emulator, or with SIM_RUNNER the Windows one); with CMD_RUNNER set (the Wine wrapper), CMD and
# DEMO are the Windows builds. Loopback addresses only; every wait is bounded.
set -uo pipefail
chain=${1:?name the chain}
: "${CMD:?}" "${DEMO:?}" "${SIM:?}"
runner=${CMD_RUNNER:-}
sim_runner=${SIM_RUNNER:-}  # the Wine wrapper, for the Windows emulator (sim chains only)
case "$chain" in
ser2net-*)
    # Debian puts ser2net in /usr/sbin, which a user's PATH leaves out.
    PATH="$PATH:/usr/sbin:/sbin"
    command -v ser2net >/dev/null || { echo "no ser2net (apt-get install ser2net): skipped"; exit 77; } ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-net-e2e.XXXXXX")
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
pids=()
stop_chain() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    pids=()
}
trap 'stop_chain; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL [$case_name]: $*"; failures=$((failures + 1)); }

# shellcheck source=../support/net.sh
. "$(dirname "$0")/../support/net.sh"

# Starts the chain with the emulator's OPTIONS; sets $address and $server_pid.
start_chain() {
    rm -f "$work/sim.log" "$work/banner"
    case "$chain" in
    sim-*)
        local telnet=""
        [ "$chain" = sim-rfc2217 ] && telnet=--rfc2217
        $sim_runner "$SIM" --listen 127.0.0.1:0 $telnet --log "$work/sim.log" "$@" </dev/null >"$work/banner" 2>&1 &
        server_pid=$!
        pids+=("$server_pid")
        for _ in $(seq 100); do grep -q "listening on" "$work/banner" && break; sleep 0.05; done
        local port
        port=$(sed -n 's/.*listening on tcp 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/banner")
        [ -n "$port" ] || { echo "the emulator did not start: $(cat "$work/banner")"; exit 1; }
        ;;
    ser2net-*)
        rm -f "$work/COM1"
        "$SIM" --link "$work/COM1" --log "$work/sim.log" "$@" </dev/null >"$work/banner" 2>&1 &
        pids+=("$!")
        for _ in $(seq 100); do grep -q "listening on" "$work/banner" && break; sleep 0.05; done
        local port accepter=tcp
        port=$(free_port)
        [ "$chain" = ser2net-rfc2217 ] && accepter="telnet(rfc2217),tcp"
        ser2net -n -u -P "$work/ser2net.pid" -Y "connection: &line#  accepter: $accepter,127.0.0.1,$port#  connector: serialdev,$work/COM1,115200n81,local" \
            </dev/null >"$work/ser2net.out" 2>&1 &
        server_pid=$!
        pids+=("$server_pid")
        wait_listening "$port" || { echo "ser2net did not listen: $(cat "$work/ser2net.out")"; exit 1; }
        ;;
    *) echo "unknown chain $chain"; exit 2 ;;
    esac
    address="${chain#*-}"
    [ "$address" = raw ] && address=socket
    address="$address://127.0.0.1:$port"
}

frames() { sed -n 's/^received //p' "$work/sim.log" 2>/dev/null | tr '\n' ' '; }
run() { $runner "$CMD" "$@" 2>"$work/err" | tr -d '\r' >"$work/out"; status=${PIPESTATUS[0]}; }
first_error() { tr -d '\r' <"$work/err" | head -1; }

case_name=commands
start_chain
run "$address" VR "LC A 1" "LC A 0"
[ "$status" = 0 ] || fail "exit $status: $(cat "$work/err")"
[ "$(cat "$work/out")" = $'VORN LC-4 V2.10\nLC A 1 OK\nLC A 0 OK' ] || fail "out: $(cat "$work/out")"
[ "$(frames)" = '"VR" "LC A 1" "LC A 0" ' ] || fail "frames: $(frames)"
printf 'VR\nIY A 200\n' | $runner "$CMD" "$address" 2>"$work/err" | tr -d '\r' >"$work/out"
[ "$(cat "$work/out")" = $'VORN LC-4 V2.10\nIY A 200 OK' ] || fail "stdin: $(cat "$work/out") $(cat "$work/err")"
stop_chain

case_name=split
start_chain --split 4 --split-pause 100
run "$address" --fixed VR
[ "$status" = 0 ] && [ "$(cat "$work/out")" = "VORN LC-4 V2.10" ] ||
    fail "exit $status, out $(cat "$work/out") $(cat "$work/err")"
stop_chain

# 0xFF is Telnet's escape: it must cross both ways as a byte of the line.
case_name=escape
if [ -n "$sim_runner" ]; then
    # Wine reads a command line in the locale's encoding, the Windows
    # emulator in its code page: in UTF-8 the bytes are the characters.
    LC_ALL=C.UTF-8 start_chain --answer $'X\xc3\xbf=Y\xc3\xbf\xc3\xbe'
else
    start_chain --answer $'X\xff=Y\xff\xfe'
fi
# On standard input: Wine passes a command line's bytes through a conversion of its own.
printf 'X\xff\n' | LC_ALL=C run "$address"
[ "$status" = 0 ] || fail "exit $status: $(cat "$work/err")"
[ "$(od -An -tx1 "$work/out" | tr -d ' \n')" = 59fffe0a ] || fail "answer bytes: $(od -An -tx1 "$work/out")"
[ "$(frames)" = '"X\xff" ' ] || fail "frames: $(frames)"
stop_chain

case_name=silence
start_chain --silent
start=$(date +%s%N)
run "$address" VR
took=$((($(date +%s%N) - start) / 1000000))
[ "$status" = 1 ] || fail "exit $status"
first_error | grep -q "^++ Error -1014:" || fail "error: $(cat "$work/err")"
[ "$took" -ge 4500 ] && [ "$took" -le 9000 ] || fail "the silence took $took ms, not about 5100"
stop_chain

# The server goes in mid-answer: the connection is lost, as a line hangs up.
case_name=killed
start_chain --split 2 --split-pause 3000
$runner "$CMD" "$address" --fixed VR >"$work/out" 2>"$work/err" &
client=$!
for _ in $(seq 100); do grep -q "answered\|received" "$work/sim.log" 2>/dev/null && break; sleep 0.05; done
sleep 0.3
kill -9 "$server_pid"
{ wait "$server_pid"; } 2>/dev/null
for _ in $(seq 100); do kill -0 "$client" 2>/dev/null || break; sleep 0.1; done
wait "$client"
status=$?
[ "$status" = 1 ] || fail "exit $status"
first_error | grep -q "^++ Error -1012:" || fail "error: $(cat "$work/err")"
stop_chain

# One session of the demo: the version, the light on and off, quit.
case_name=demo
start_chain
printf ' 10q' | $runner "$DEMO" "$address" 2>"$work/err" | tr -d '\r' >"$work/out"
status=${PIPESTATUS[1]}
[ "$status" = 0 ] || fail "exit $status: $(cat "$work/err")"
for line in "Successfully opened serial interface: $address" "Received response: VORN LC-4 V2.10" \
    "Received response: LC A 1 OK" "Received response: LC A 0 OK"; do
    grep -qxF "$line" "$work/out" || fail "no '$line' in: $(cat "$work/out")"
done
stop_chain

if [ "$failures" -gt 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "all passed ($chain)"
