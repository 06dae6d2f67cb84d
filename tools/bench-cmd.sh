#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a script pays: runs of 1, 2, 10, 1000 and 5000 commands through
# vorn-cmd (fast mode), the minimal C client (bench/min_client.c), the
# Python package (vorn.Link.ask, fast mode) and pyserial doing
# write-then-read-to-ETX, each as a process, on the
# emulator's pseudo-terminal, through the emulator's own listener (raw and
# RFC 2217) and through ser2net (chardelay off, raw and RFC 2217). Prints
# milliseconds and each client's ratio to the C client. Short runs are the
# median of 7, long ones the best of 3. Loopback only. Uses the Release
# build of tools/bench.sh (build/bench), or the programs in CMD, SIM and
# MIN_CLIENT.
set -euo pipefail
cd "$(dirname "$0")/.."
cmd=${CMD:-$PWD/build/bench/app/vorn-cmd}
sim=${SIM:-$PWD/build/bench/sim/vorn-sim}
min=${MIN_CLIENT:-$PWD/build/bench/bench/vorn-min-client}
library=${VORN_LIBRARY:-$PWD/build/bench/capi/libvorn.so.1}
for program in "$cmd" "$sim" "$min" "$library" "${C_ASKER:-$PWD/build/bench/bench/vorn-c-asker}"; do
    [ -e "$program" ] || { echo "build first: tools/bench.sh builds build/bench ($program)"; exit 1; }
done
python=/usr/bin/python3
sizes=${VORN_BENCH_SIZES:-1 2 10 1000 5000}

# shellcheck source=../tests/support/net.sh
. tests/support/net.sh
bench_folder bench-cmd

"$sim" --link "$work/COM1" --log /dev/null </dev/null >/dev/null 2>&1 &
pids+=($!)
sim_raw=$(free_port)
sim_telnet=$(free_port)
"$sim" --listen "$sim_raw" --log /dev/null </dev/null >/dev/null 2>&1 &
pids+=($!)
"$sim" --listen "$sim_telnet" --rfc2217 --log /dev/null </dev/null >/dev/null 2>&1 &
pids+=($!)
wait_link "$work/COM1"
ports=("$sim_raw" "$sim_telnet")
ser2net_telnet= ser2net_raw=
if command -v ser2net >/dev/null; then
    ser2net_telnet=$(free_port)
    ser2net_raw=$(free_port)
    "$sim" --link "$work/COM2" --log /dev/null </dev/null >/dev/null 2>&1 &
    pids+=($!)
    wait_link "$work/COM2"
    ser2net -n -u -P "$work/ser2net.pid" \
        -Y "connection: &telnet#  accepter: telnet(rfc2217),tcp,127.0.0.1,$ser2net_telnet#  connector: serialdev,$work/COM2,115200n81,local#  options:#    chardelay: false" \
        -Y "connection: &raw#  accepter: tcp,127.0.0.1,$ser2net_raw#  connector: serialdev,$work/COM2,115200n81,local#  options:#    chardelay: false" \
        </dev/null >/dev/null 2>&1 &
    pids+=($!)
    ports+=("$ser2net_telnet" "$ser2net_raw")
fi
for port in "${ports[@]}"; do
    wait_listening "$port" || { echo "nothing listens on $port"; exit 1; }
done

# The package byte-compiled, as an installed one is, in the run's own folder.
mkdir -p "$work/python"
cp -r python/vorn "$work/python/"
"$python" -m compileall -q "$work/python/vorn"
package="$work/python"

for n in $sizes; do
    for i in $(seq "$n"); do [ $((i % 2)) = 1 ] && echo "LC A 1" || echo "LC A 0"; done >"$work/commands$n"
done

pyserial() {  # URL
    "$python" -c '
import sys, serial
port = serial.serial_for_url(sys.argv[1], baudrate=115200, timeout=2)
out = sys.stdout.buffer
for line in sys.stdin.buffer:
    port.write(b"\x02" + line.rstrip(b"\r\n") + b"\x03")
    answer = b""
    while not answer.endswith(b"\x03"):
        piece = port.read(max(1, port.in_waiting))
        if not piece:
            sys.exit("no answer")
        answer += piece
    out.write(answer[1:answer.index(b"\x03")] + b"\n")
' "$@"
}

vornpy() {  # PORT
    VORN_LIBRARY="$library" PYTHONPATH="$package" "$python" -B -c '
import sys, vorn
out = sys.stdout.buffer
with vorn.Link(sys.argv[1]) as link:
    for line in sys.stdin.buffer:
        out.write(link.ask(line.rstrip(b"\r\n")) + b"\n")
' "$@"
}

# Milliseconds (3 decimals) for N commands: the median of 7 short runs or
# the best of 3 long ones. A device server lets go of its line a moment
# after each client.
measure() {  # N PAUSE COMMAND...
    local n=$1 pause=$2
    shift 2
    local runs=7
    [ "$n" -ge 1000 ] && runs=3
    local times=()
    for _ in $(seq "$runs"); do
        [ "$pause" = 0 ] || sleep "$pause"
        local start end
        start=$(date +%s%N)
        "$@" <"$work/commands$n" >"$work/out" 2>"$work/err" || { echo "failed: $* $(cat "$work/err")" >&2; echo nan; return; }
        end=$(date +%s%N)
        [ "$(wc -l <"$work/out")" = "$n" ] || { echo "not $n answers: $*" >&2; echo nan; return; }
        times+=($((end - start)))
    done
    printf '%s\n' "${times[@]}" | sort -n | awk -v best=$((runs >= 3 && n >= 1000)) \
        '{ t[NR] = $1 } END { v = best ? t[1] : t[int((NR + 1) / 2)]; printf "%.3f\n", v / 1e6 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "nan" || b == "nan" || b == 0) print "-"; else printf "%.2f\n", a / b }'; }

printf '%-30s %6s %10s %10s %10s %10s %8s %8s %8s\n' chain commands "C ms" "vorn ms" "py ms" \
    "pyser ms" "vorn/C" "py/C" "pyser/py"
chain() {  # LABEL PAUSE C-PORT VORN-PORT PYSERIAL-URL
    local label=$1 pause=$2 c_port=$3 vorn_port=$4 url=$5
    for n in $sizes; do
        local c v y p
        c=$(measure "$n" "$pause" "$min" "$c_port")
        v=$(VORN_PORT_DIR="$work" measure "$n" "$pause" "$cmd" "$vorn_port")
        y=$(VORN_PORT_DIR="$work" measure "$n" "$pause" vornpy "$vorn_port")
        p=$(measure "$n" "$pause" pyserial "$url")
        printf '%-30s %6s %10s %10s %10s %10s %8s %8s %8s\n' "$label" "$n" "$c" "$v" "$y" "$p" \
            "$(ratio "$v" "$c")" "$(ratio "$y" "$c")" "$(ratio "$p" "$y")"
    done
}
chain "pseudo-terminal" 0 "$work/COM1" COM1 "$work/COM1"
chain "vorn-sim --listen (raw)" 0 "tcp:127.0.0.1:$sim_raw" "socket://127.0.0.1:$sim_raw" \
    "socket://127.0.0.1:$sim_raw"
chain "vorn-sim --listen --rfc2217" 0 "telnet:127.0.0.1:$sim_telnet" \
    "rfc2217://127.0.0.1:$sim_telnet" "rfc2217://127.0.0.1:$sim_telnet"
if [ -n "$ser2net_telnet" ]; then
    chain "ser2net telnet, chardelay off" 0.3 "telnet:127.0.0.1:$ser2net_telnet" \
        "rfc2217://127.0.0.1:$ser2net_telnet" "rfc2217://127.0.0.1:$ser2net_telnet?ign_set_control"
    chain "ser2net raw, chardelay off" 0.3 "tcp:127.0.0.1:$ser2net_raw" \
        "socket://127.0.0.1:$ser2net_raw" "socket://127.0.0.1:$ser2net_raw"
fi

# What a Python script pays to start: `import vorn` and one ask, as a
# process, against pyserial's import and one write-then-read (median of 7),
# and Link.ask in process against vorn_ask called from C (best of 5 x 2000).
echo
echo "Python, on the pseudo-terminal:"
startup() {  # CODE
    for _ in 1 2 3 4 5 6 7; do
        local start
        start=$(date +%s%N)
        VORN_LIBRARY="$library" PYTHONPATH="$package" "$python" -c "$1" >/dev/null
        echo $(( ($(date +%s%N) - start) / 1000 ))
    done | sort -n | sed -n 4p
}
vorn_start=$(startup "import vorn; l = vorn.Link('$work/COM1'); l.ask('VR'); l.close()")
serial_start=$(startup "import serial; p = serial.Serial('$work/COM1', 115200, timeout=2); p.write(b'\x02VR\x03'); p.read_until(b'\x03'); p.close()")
printf 'import and one ask: vorn %.1f ms, pyserial %.1f ms\n' "$(awk -v v="$vorn_start" 'BEGIN { print v / 1000 }')" \
    "$(awk -v v="$serial_start" 'BEGIN { print v / 1000 }')"
# An ask in process: vorn_ask called from C, Link.ask, and pyserial's
# write-then-read, each the best of its rounds of 2000 asks.
c_asker=${C_ASKER:-$PWD/build/bench/bench/vorn-c-asker}
py_asks() {
    VORN_LIBRARY="$library" PYTHONPATH="$package" "$python" -B -c "
import time, vorn
with vorn.Link('$work/COM1') as link:
    for _ in range(200):
        link.ask(b'LC A 1')
    best = min((lambda s: [link.ask(b'LC A 1') for _ in range(2000)] and (time.perf_counter() - s) / 2000)(time.perf_counter()) for _ in range(3))
    print('%.1f' % (best * 1e6))
"
}
pyserial_asks() {
    "$python" -c "
import time, serial
port = serial.Serial('$work/COM1', 115200, timeout=2)
def ask():
    port.write(b'\x02LC A 1\x03')
    port.read_until(b'\x03')
for _ in range(200):
    ask()
best = min((lambda s: [ask() for _ in range(2000)] and (time.perf_counter() - s) / 2000)(time.perf_counter()) for _ in range(3))
print('%.1f' % (best * 1e6))
port.close()
"
}
# Five passes, each C, Python and pyserial back to back: the ratios are
# the median of the passes' own, so that where the scheduler put a pass
# weighs on all three alike.
passes=()
for _ in 1 2 3 4 5; do
    passes+=("$("$c_asker" "$work/COM1" 2000 3) $(py_asks) $(pyserial_asks)")
done
printf '%s\n' "${passes[@]}" | awk '
    { c[NR] = $1; py[NR] = $2; ser[NR] = $3; pc[NR] = $2 / $1; sp[NR] = $3 / $2 }
    function median(a, n,   i, j, t) {
        for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
        return a[int((n + 1) / 2)]
    }
    END {
        printf "an ask in process (median of %d interleaved passes): vorn_ask from C %.1f us, Link.ask %.1f us (%.2fx C), pyserial %.1f us (%.2fx Link.ask)\n",
            NR, median(c, NR), median(py, NR), median(pc, NR), median(ser, NR), median(sp, NR)
    }'
