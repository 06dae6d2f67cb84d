#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# vorn-cmd against vorn-sim: a table of invocations, each checked for its exit
# status, standard output, standard error and the frames the emulator got,
# and cases of their own.
# usage: cmd_e2e.sh [CASE]   with CMD and SIM naming the two programs; with
# CMD_RUNNER set (the Wine wrapper), CMD is the Windows build and the port
# lives in Wine's device folder. CASE runs that case alone.
#        cmd_e2e.sh --list   the cases there are (for CMD_RUNNER's build, if set)
set -uo pipefail
runner=${CMD_RUNNER:-}
selected=${1:-}
# Whether the case NAME is to run; with --list, prints NAME instead.
want() {
    if [ "$selected" = --list ]; then
        echo "$1"
        return 1
    fi
    [ -z "$selected" ] || [ "$selected" = "$1" ] || return 1
    cases_run=$((cases_run + 1))
}
cases_run=0
if [ "$selected" = --list ]; then
    CMD=cmd SIM=sim CMD_TEST_PORT=0 VORN_TEST_MISSING_PORT=0 WINEPREFIX=${WINEPREFIX:-/nonexistent}
    sim_start() { :; }
else
    : "${CMD:?}" "${SIM:?}"
    [ -f "$SIM" ] || { echo "no emulator at $SIM: skipped"; exit 77; }
fi
# shellcheck source=../support/sim.sh
. "$(dirname "$0")/../support/sim.sh"
port=${CMD_TEST_PORT:?set CMD_TEST_PORT to the port of the test}
missing=${VORN_TEST_MISSING_PORT:?set VORN_TEST_MISSING_PORT to a port nobody listens on}

work=/nonexistent
[ "$selected" = --list ] || work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-cmd-e2e.XXXXXX")
# The emulator's lock files go to a folder of the test's own.
export XDG_RUNTIME_DIR="$work/runtime"
[ "$selected" = --list ] || mkdir -m 700 "$XDG_RUNTIME_DIR"
if [ -n "$runner" ]; then
    : "${WINEPREFIX:?}"
    port_link="$WINEPREFIX/dosdevices/com$port"
    device="\\\\.\\COM$port"
    missing_error="++ Error -1001: Couldn't open port \\\\.\\COM$missing"
else
    port_link="$work/COM$port"
    device="$work/COM$port"
    missing_error="++ Error -1001: Couldn't open port $work/COM$missing"
fi
[ "$selected" = --list ] ||
    trap 'sim_stop; tmux -S "$work/tmux" kill-server 2>/dev/null; rm -rf "$work"' EXIT
failures=0

start_sim() {
    rm -f "$work/sim.log"
    sim_start "$port_link" "$work/sim.log" "$@" || exit 1
}

frames() { sed -n 's/^received //p' "$work/sim.log" 2>/dev/null | tr '\n' ' '; }

# NAME SIM-OPTIONS STDIN STATUS STDOUT STDERR FRAMES -- ARGS...
# SIM-OPTIONS "-" runs no emulator; STDERR is a prefix of the first line.
check() {
    local name=$1 sim_options=$2 input=$3 status=$4 out=$5 err=$6 sent=$7
    shift 8
    want "$name" || return 0
    # shellcheck disable=SC2086
    [ "$sim_options" = - ] || start_sim $sim_options
    printf '%b' "$input" | VORN_PORT_DIR="$work" $runner "$CMD" "$@" >"$work/out" 2>"$work/err"
    local got=$?
    sleep 0.1
    local got_frames
    got_frames=$(frames)
    sim_stop
    local problems=""
    [ "$got" = "$status" ] || problems+=" exit $got, expected $status;"
    [ "$(tr -d '\r' <"$work/out")" = "$(printf '%b' "$out")" ] ||
        problems+=" stdout '$(cat -v "$work/out")', expected '$out';"
    if [ -z "$err" ]; then
        [ -s "$work/err" ] && problems+=" stderr '$(cat "$work/err")', expected nothing;"
    else
        case "$(head -n 1 "$work/err" | tr -d '\r')" in
        "$err"*) ;;
        *) problems+=" stderr '$(head -n 1 "$work/err")', expected '$err...';" ;;
        esac
    fi
    [ "$sim_options" = - ] || [ "$got_frames" = "$sent" ] ||
        problems+=" frames '$got_frames', expected '$sent';"
    if [ -n "$problems" ]; then
        echo "FAIL $name:$problems"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

long=$(printf 'x%.0s' $(seq 254))

check one-command "" "" 0 'VORN LC-4 V2.10' "" '"VR" ' -- "$port" VR
check port-by-name "" "" 0 'VORN LC-4 V2.10' "" '"VR" ' -- "COM$port" VR
check port-by-device-path "" "" 0 'VORN LC-4 V2.10' "" '"VR" ' -- "$device" VR
check several "" "" 0 'VORN LC-4 V2.10\nLC A 1 OK\nLC A 0 OK' "" '"VR" "LC A 1" "LC A 0" ' \
    -- "$port" VR "LC A 1" "LC A 0"
check fixed-schedule "" "" 0 'IY A 200 OK' "" '"IY A 200" ' -- --fixed "$port" "IY A 200"
check standard-input "" 'VR\n\n\nLC A 0\r\n\nLC A 1' 0 'VORN LC-4 V2.10\nLC A 0 OK\nLC A 1 OK' "" \
    '"VR" "LC A 0" "LC A 1" ' -- "$port"
check empty-input "" '' 0 '' "" '' -- "$port"
check answer-bytes-as-they-came "--answer VR=a"$'\e'"[1mb"$'\x7f'"c" "" 0 'a\e[1mb\x7fc' "" '"VR" ' \
    -- "$port" VR
check missing-port - "" 1 '' "$missing_error" '' -- "$missing" VR
check silent-device "--silent" "" 1 '' "++ Error -1014: Incomplete or no response from VORN on $device" \
    '"VR" ' -- "$port" VR "LC A 0"
check hang-up "--hangup-after 1" "" 1 'VORN LC-4 V2.10' "++ Error -10" '"VR" ' -- "$port" VR "LC A 0" "LC A 1"
check overlong-command "" "" 2 '' "vorn-cmd: command 2 is 254 bytes long" '' -- "$port" VR "$long"
check overlong-from-input "" "VR\n$long\nLC A 0\n" 1 'VORN LC-4 V2.10' \
    "++ Error -1010: Command of 254 bytes is too long" '"VR" ' -- "$port"
check no-arguments - "" 2 '' "vorn-cmd: say which port" '' --
if [ -n "$runner" ]; then named_x='\\.\x'; else named_x="$work/x"; fi
check port-name "" "" 1 '' "++ Error -1001: Couldn't open port $named_x" '' -- x VR
check port-beyond-32-bits - "" 2 '' "vorn-cmd: PORT must be a whole number from 0 to 2147483647, or a port name or path, not '4294967303'" '' \
    -- 4294967303 VR
check negative-port - "" 2 '' "vorn-cmd: PORT must be a whole number from 0 to 2147483647, or a port name or path, not '-5'" '' -- -5 VR
check unknown-option - "" 2 '' "vorn-cmd: unknown option --fast" '' -- --fast "$port" VR
check unknown-option-last - "" 2 '' "vorn-cmd: unknown option --zzz" '' -- "$port" VR --zzz
check timeout-not-a-number - "" 2 '' "vorn-cmd: --timeout needs a whole number of milliseconds from 10 to 3600000, not 'x'" '' \
    -- --timeout x "$port" VR
check timeout-meant-for-the-port - "" 2 '' "vorn-cmd: --timeout needs a whole number of milliseconds from 10 to 3600000, not '7' (to name port 7, give the time-out first: --timeout MS 7)" '' \
    -- --timeout 7 VR
check find-fixed - "" 2 '' "vorn-cmd: --fixed sets how commands wait for their answers; --list and --find send none of yours" '' \
    -- --find --fixed
check option-after-commands "" "" 0 'VORN LC-4 V2.10' "" '"VR" ' -- "$port" VR --fixed
check dashes-end-the-options "" "" 0 'ERR' "" '"--help" ' -- "$port" -- --help
check frame-bytes-on-the-command-line - "" 2 '' "vorn-cmd: command 1 holds a frame byte" '' \
    -- "$port" $'VR\x03\x02LC A 1'
check line-break-on-the-command-line - "" 2 '' "vorn-cmd: command 2 holds a line break" '' \
    -- "$port" VR $'LC A 1\nLC A 0'
check binary-input "" 'VR\n\x01\x7fELF\x02\nLC A 0\n' 1 'VORN LC-4 V2.10' \
    "vorn-cmd: command 2 of standard input holds the control byte 0x01" '"VR" ' -- "$port"
check end-of-file-byte-in-input "" 'VR\nLC\x1aA 1\nLC A 0\n' 1 'VORN LC-4 V2.10' \
    "vorn-cmd: command 2 of standard input holds the control byte 0x1a" '"VR" ' -- "$port"
check tab-is-text "" 'LC\tA 0\n' 0 'ERR' "" '"LC\x09A 0" ' -- "$port"
version="vorn-cmd $(sed -n 's/^project(vorn VERSION \([0-9.]*\).*/\1/p' \
    "$(dirname "$0")/../../CMakeLists.txt")"
check version - "" 0 "$version" "" '' -- --version
check short-version - "" 0 "$version" "" '' -- -V

# A case of its own: NAME CONDITION [DETAIL]
expect() {
    if eval "$2"; then echo "ok   $1"; else echo "FAIL $1: ${3:-}"; failures=$((failures + 1)); fi
}
run() { VORN_PORT_DIR="$work" $runner "$CMD" "$@"; }

# Closed standard descriptors: the port never takes their place, so the
# controller gets exactly the command frames. (Under Wine a descriptor closed
# on the Linux side reaches the program as a handle that takes no writes,
# which Windows never gives.)
if [ -z "$runner" ] && want closed-descriptors; then
    start_sim
    run "$port" VR "LC A 1" >&- 2>/dev/null
    status=$?
    run "$missing" VR 2>&- >/dev/null
    run "$port" <&- >/dev/null 2>&1
    sleep 0.1
    expect closed-descriptors "[ $status = 0 ] && [ '$(frames)' = '\"VR\" \"LC A 1\" ' ] && ! grep -q outside \"$work/sim.log\"" \
        "exit $status, frames $(frames), log: $(grep outside "$work/sim.log")"
    sim_stop
fi

# In a UTF-8 locale too, a byte that is no character goes out as it came.
if [ -z "$runner" ] && want answer-bytes-in-utf8; then
    start_sim --answer "VR=a"$'\xff'"b"
    LC_ALL=C.UTF-8 run "$port" VR >"$work/out" 2>/dev/null
    expect answer-bytes-in-utf8 "[ \"\$(od -An -tx1 '$work/out' | tr -d ' \n')\" = 61ff620a ]" \
        "$(od -An -tx1 "$work/out")"
    sim_stop
fi

# And a command's bytes go out as they were given, whatever the locale.
if [ -z "$runner" ] && want command-bytes-in-any-locale; then
    for locale in C.UTF-8 C; do
        start_sim
        LC_ALL=$locale run "$port" $'A\xffB' "$(printf 'LC \xc3\xa9')" >/dev/null 2>&1
        sleep 0.1
        expect "command-bytes-in-$locale" "[ '$(frames)' = '\"A\\xffB\" \"LC \\xc3\\xa9\" ' ]" "$(frames)"
        sim_stop
    done
fi

# --list reads what the system knows (under Wine: Wine's device map), one
# port a line with six fields; natively on an empty tree of the test's own.
if want list-reads-the-system; then
    mkdir -p "$work/sys" "$work/dev"
    VORN_SYSFS_ROOT="$work/sys" VORN_DEV_ROOT="$work/dev" run --list >"$work/out" 2>"$work/err"
    status=$?
    expect list-reads-the-system "[ $status = 0 ] && ! awk -F'\t' 'NF != 6 { bad = 1 } END { exit !bad }' '$work/out'" \
        "exit $status: $(cat -A "$work/out" "$work/err" | head -5)"
fi

# The trace: every byte of the exchange, with its time.
if want trace; then
    start_sim
    run --fixed "$port" --trace VR >/dev/null 2>"$work/trace"
    sed 's/^+[0-9]*\.[0-9]\{6\} //' "$work/trace" | tr -d '\r' >"$work/trace.lines"
    printf '%s\n' "open $device" purge "TX 02 56 52 03  .VR." \
        "RX 02 56 4f 52 4e 20 4c 43 2d 34 20 56 32 2e 31 30 03  .VORN LC-4 V2.10." close >"$work/trace.want"
    expect trace-of-an-exchange "cmp -s '$work/trace.want' '$work/trace.lines' && grep -c '^+[0-9]*\.[0-9]\{6\} ' '$work/trace' | grep -qx 5" \
        "$(cat "$work/trace")"
    run "$port" --trace="$work/trace.file" VR >/dev/null 2>"$work/err"
    expect trace-to-a-file "grep -q '^+[0-9.]* TX 02 56 52 03  .VR.\$' '$work/trace.file' && [ ! -s '$work/err' ]" \
        "$(cat "$work/trace.file" "$work/err")"
    sim_stop
fi

# An address that is not right says what is wrong with it, after the
# system's text, on the message's second line.
address_case() {  # NAME ADDRESS MEANING
    want "$1" || return 0
    run "$2" VR >/dev/null 2>"$work/err"
    local status=$?
    # The system's own text (each system words it its own way), then the meaning.
    address_meant=no
    case "$(sed -n 2p "$work/err" | tr -d '\r')" in ?*"$3") address_meant=yes ;; esac
    expect "$1" "[ $status = 1 ] && [ \$address_meant = yes ]" "exit $status: $(cat "$work/err")"
}
address_case unknown-scheme tcp://127.0.0.1:4000 \
    ": 'tcp://' is no scheme the link knows: it takes socket://HOST:PORT (raw TCP) and rfc2217://HOST:PORT (Telnet, RFC 2217)"
address_case bad-tcp-port socket://127.0.0.1:99999 ": the TCP port is '99999', and must be a number from 1 to 65535"

# --timeout sets the fast mode's quiet budget. The error is told when it
# runs out; the program ends once the device's answer window (5.1 s after
# the command) has passed, so that the next program on the port cannot get
# the late answer, and no later.
if want timeout; then
    start_sim --silent
    start=$(date +%s%N)
    run "$port" --timeout 300 VR >/dev/null 2>"$work/err"
    status=$?
    elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
    expect timeout "[ $status = 1 ] && [ $elapsed -ge 5000 ] && [ $elapsed -lt 7000 ] && grep -q -- '-1014' '$work/err'" \
        "exit $status after $elapsed ms: $(cat "$work/err")"
    sim_stop
fi

# The answer's bytes reach a pipe as they came: no line feed becomes CR LF.
if want answer-bytes-untranslated; then
    start_sim --answer "VR=A"$'\n'"B"
    run "$port" VR >"$work/out" 2>/dev/null
    expect answer-bytes-untranslated "[ \"\$(od -An -tx1 '$work/out' | tr -d ' \n')\" = 410a420a ]" \
        "$(od -An -tx1 "$work/out")"
    sim_stop
fi

# A write error is an error: a message, exit 1, and no further command.
if [ -w /dev/full ] && want write-errors; then
    start_sim
    run "$port" VR "LC A 0" >/dev/full 2>"$work/err"
    status=$?
    sleep 0.1
    expect write-error "[ $status = 1 ] && [ '$(frames)' = '\"VR\" ' ] && grep -qx 'vorn-cmd: write error: No space left on device' \"$work/err\"" \
        "exit $status, frames $(frames), stderr $(cat "$work/err")"
    run --help >/dev/full 2>"$work/err"
    expect help-write-error "[ $? = 1 ] && grep -q 'write error' \"$work/err\""
    if [ -z "$runner" ] && [ -z "${SIM_RUNNER:-}" ]; then
        "$SIM" --help >/dev/full 2>"$work/err"
        expect sim-help-write-error "[ $? = 1 ] && grep -q 'vorn-sim: write error' \"$work/err\""
        "$SIM" --fast 2>"$work/err"
        expect sim-unknown-option "[ $? = 2 ] && [ \"\$(cat '$work/err')\" = \"vorn-sim: unknown option --fast
Try 'vorn-sim --help'.\" ]" "$(cat "$work/err")"
    fi
    sim_stop
fi

if [ -z "$runner" ] && want long-line-bounded; then
    start_sim
    # A line of 256 MiB costs no more than one of a frame's length. (A
    # sanitizer's shadow memory does not fit such a limit.)
    if ! ldd "$CMD" 2>/dev/null | grep -q 'lib[at]san'; then
        (ulimit -v 65536; head -c 268435456 /dev/zero | tr '\0' x | run "$port" >/dev/null 2>"$work/err")
        status=$?
        expect long-line-bounded "[ $status = 1 ] && grep -q -- '-1010' \"$work/err\"" "exit $status, stderr $(head -c 200 "$work/err")"
    fi
    sim_stop
fi

if [ -z "$runner" ] && want free-after-a-dead-client; then
    start_sim
    # A client that dies holding the port leaves it free for the next one.
    run "$port" VR VR VR 2>/dev/null | head -c 1 >/dev/null
    run "$port" VR >"$work/out" 2>&1
    expect free-after-a-broken-pipe "[ \"\$(cat '$work/out')\" = 'VORN LC-4 V2.10' ]" "$(cat "$work/out")"
    mkfifo "$work/in.fifo"
    exec 5<>"$work/in.fifo"  # a writer that never writes: the client waits for commands
    VORN_PORT_DIR="$work" "$CMD" "$port" <"$work/in.fifo" >/dev/null 2>&1 &
    client=$!
    sleep 0.5
    kill -KILL $client
    wait $client 2>/dev/null
    exec 5>&-
    ok=0
    for _ in $(seq 20); do
        run "$port" VR >"$work/out" 2>&1 && { ok=1; break; }
        sleep 0.1
    done
    expect free-after-kill "[ $ok = 1 ]" "$(cat "$work/out")"
    sim_stop
    # A run of the emulator leaves no lock file behind.
    expect no-lock-files-left "[ -z \"\$(ls -A '$XDG_RUNTIME_DIR/vorn-sim' 2>/dev/null)\" ]" \
        "$(ls -A "$XDG_RUNTIME_DIR/vorn-sim")"
fi

if [ -z "$runner" ] && want log-never-blocks; then
    # A log that nobody reads holds up neither the answers nor a stop signal.
    mkfifo "$work/log.fifo"
    exec 3<>"$work/log.fifo"
    sim_start "$port_link" "$work/log.fifo" || exit 1
    for _ in $(seq 3000); do echo VR; done | run "$port" >"$work/out" 2>"$work/err"
    status=$?
    expect log-never-blocks "[ $status = 0 ] && [ \$(wc -l <'$work/out') = 3000 ]" "exit $status, $(wc -l <"$work/out") answers, $(head -c 200 "$work/err")"
    sim=${sim_pids[-1]}
    kill -TERM "$sim"
    for _ in $(seq 20); do kill -0 "$sim" 2>/dev/null || break; sleep 0.1; done
    expect stops-with-a-full-log "! kill -0 $sim 2>/dev/null" "still running 2 s after SIGTERM"
    kill -KILL "$sim" 2>/dev/null
    sim_stop
    exec 3<&-
fi

# On a terminal, control characters of an answer are shown, not obeyed.
if command -v tmux >/dev/null && [ -z "$runner" ] && want terminal-shows-controls; then
    start_sim --answer "VR=$(printf 'a\e[2Jb\rc')"
    # $SHELL runs the pane's command; a service user's login shell is nologin.
    SHELL=/bin/sh tmux -S "$work/tmux" -f /dev/null new-session -d -x 120 -y 10 \
        "VORN_PORT_DIR='$work' '$CMD' $port VR; sleep 30"
    shown=""
    for _ in $(seq 30); do
        shown=$(tmux -S "$work/tmux" capture-pane -p | sed -n 1p)
        [ -n "$shown" ] && break
        sleep 0.1
    done
    sim_stop
    if [ "$shown" = 'a\x1b[2Jb\x0dc' ]; then
        echo "ok   terminal-shows-controls"
    else
        echo "FAIL terminal-shows-controls: '$shown'"
        failures=$((failures + 1))
    fi
fi

[ "$selected" = --list ] && exit 0
[ "$cases_run" -gt 0 ] || { echo "FAIL: no case $selected here"; exit 1; }
[ "$failures" = 0 ] || { echo "$failures failed"; exit 1; }
echo "PASS"
