#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures 1000 commands over the network: vorn-cmd through ser2net (telnet
# with RFC 2217, and raw tcp) in front of the emulator's pseudo-terminal and
# through the emulator's own listener, against pyserial's RFC 2217 client on
# the same chains, and vorn-cmd on the pseudo-terminal itself. Loopback
# only. Uses the Release build of tools/bench.sh (build/bench), or the
# programs in CMD and SIM.
set -euo pipefail
cd "$(dirname "$0")/.."
cmd=${CMD:-$PWD/build/bench/app/vorn-cmd}
sim=${SIM:-$PWD/build/bench/sim/vorn-sim}
[ -x "$cmd" ] && [ -x "$sim" ] || { echo "build first: tools/bench.sh builds build/bench"; exit 1; }
command -v ser2net >/dev/null || { echo "no ser2net: the network figures are skipped"; exit 0; }
python=/usr/bin/python3
runs=${VORN_BENCH_RUNS:-3}

# shellcheck source=../tests/support/net.sh
. tests/support/net.sh
bench_folder bench-net

"$sim" --link "$work/COM1" --log /dev/null </dev/null >/dev/null 2>&1 &
pids+=($!)
telnet_port=$(free_port)
raw_port=$(free_port)
quick_port=$(free_port)  # telnet, without ser2net's wait for more characters
wait_link "$work/COM1"
ser2net -n -u -P "$work/ser2net.pid" \
    -Y "connection: &telnet#  accepter: telnet(rfc2217),tcp,127.0.0.1,$telnet_port#  connector: serialdev,$work/COM1,115200n81,local" \
    -Y "connection: &raw#  accepter: tcp,127.0.0.1,$raw_port#  connector: serialdev,$work/COM1,115200n81,local" \
    -Y "connection: &quick#  accepter: telnet(rfc2217),tcp,127.0.0.1,$quick_port#  connector: serialdev,$work/COM1,115200n81,local#  options:#    chardelay: false" \
    </dev/null >/dev/null 2>&1 &
pids+=($!)
sim_raw_port=$(free_port)
sim_telnet_port=$(free_port)
"$sim" --listen "$sim_raw_port" --log /dev/null </dev/null >/dev/null 2>&1 &
pids+=($!)
"$sim" --listen "$sim_telnet_port" --rfc2217 --log /dev/null </dev/null >/dev/null 2>&1 &
pids+=($!)
for port in "$telnet_port" "$raw_port" "$quick_port" "$sim_raw_port" "$sim_telnet_port"; do
    wait_listening "$port" || { echo "nothing listens on $port"; exit 1; }
done

for i in $(seq 1000); do [ $((i % 2)) = 1 ] && echo "LC A 1" || echo "LC A 0"; done >"$work/commands"

# The best of the runs, in ms for the 1000 commands.
best() {  # COMMAND...
    local best=""
    for _ in $(seq "$runs"); do
        sleep 0.3  # ser2net takes a moment to let go of the line after a client
        local start end
        start=$(date +%s%N)
        "$@" <"$work/commands" >"$work/out" 2>"$work/err" || { echo "failed: $* $(cat "$work/err")" >&2; return 1; }
        end=$(date +%s%N)
        [ "$(wc -l <"$work/out")" = 1000 ] || { echo "not 1000 answers: $*" >&2; return 1; }
        local ms=$(((end - start) / 1000000))
        [ -z "$best" ] || [ "$ms" -lt "$best" ] && best=$ms
    done
    echo "$best"
}

# pyserial's client, as a script would use it: each command framed and its
# answer read to the ETX; with "purge", reset_input_buffer() first, as the
# link purges before each command.
pyserial() {  # URL purge|nopurge
    "$python" -c '
import sys, serial
port = serial.serial_for_url(sys.argv[1], baudrate=115200, timeout=2)
for line in sys.stdin:
    if sys.argv[2] == "purge":
        port.reset_input_buffer()
    port.write(b"\x02" + line.strip().encode() + b"\x03")
    answer = b""
    while not answer.endswith(b"\x03"):
        piece = port.read(1)
        if not piece:
            sys.exit("no answer")
        answer += piece
    print(answer[1:-1].decode())
' "$@"
}

printf '%-44s %9s %12s\n' "1000 commands" "total ms" "ms/command"
row() {  # LABEL MS
    printf '%-44s %9s %12s\n' "$1" "$2" "$(awk "BEGIN { printf \"%.3f\", $2 / 1000 }")"
}
pty=$(VORN_PORT_DIR="$work" best "$cmd" COM1)
row "vorn-cmd, emulator's pseudo-terminal" "$pty"
row "vorn-cmd, ser2net telnet(rfc2217)" "$(best "$cmd" "rfc2217://127.0.0.1:$telnet_port")"
row "vorn-cmd, ser2net tcp (raw)" "$(best "$cmd" "socket://127.0.0.1:$raw_port")"
row "vorn-cmd, ser2net telnet, chardelay off" "$(best "$cmd" "rfc2217://127.0.0.1:$quick_port")"
sim_telnet=$(best "$cmd" "rfc2217://127.0.0.1:$sim_telnet_port")
row "vorn-cmd, vorn-sim --listen --rfc2217" "$sim_telnet"
sim_raw=$(best "$cmd" "socket://127.0.0.1:$sim_raw_port")
row "vorn-cmd, vorn-sim --listen (raw)" "$sim_raw"
row "pyserial rfc2217, ser2net, no purge" "$(best pyserial "rfc2217://127.0.0.1:$telnet_port?ign_set_control" nopurge)"
row "pyserial rfc2217, ser2net, chardelay off" "$(best pyserial "rfc2217://127.0.0.1:$quick_port?ign_set_control" nopurge)"
row "pyserial rfc2217, ser2net, purge each" "$(best pyserial "rfc2217://127.0.0.1:$telnet_port?ign_set_control" purge)"
row "pyserial rfc2217, vorn-sim, no purge" "$(best pyserial "rfc2217://127.0.0.1:$sim_telnet_port" nopurge)"

exe=$PWD/build/windows/app/vorn-cmd.exe
if [ -f "$exe" ] && command -v wine >/dev/null; then
    # shellcheck source=../tests/support/wine.sh
    . tests/support/wine.sh
    wine_use
    wine_start
    row "vorn-cmd.exe (Wine), vorn-sim --listen --rfc2217" "$(best tests/support/wine-run.sh "$exe" "rfc2217://127.0.0.1:$sim_telnet_port")"
    row "vorn-cmd.exe (Wine), ser2net telnet(rfc2217)" "$(best tests/support/wine-run.sh "$exe" "rfc2217://127.0.0.1:$telnet_port")"
    wine_stop
fi
