#!/usr/bin/env bash
# vorn-cmd against vorn-sim: a table of invocations, each checked for its exit
# status, standard output, standard error and the frames the emulator got.
# usage: cmd_e2e.sh   with CMD and SIM naming the two programs; with
# CMD_RUNNER set (the Wine wrapper), CMD is the Windows build and the port
# lives in Wine's device folder.
set -uo pipefail
: "${CMD:?}" "${SIM:?}"
[ -f "$SIM" ] || { echo "no emulator at $SIM: skipped"; exit 77; }
runner=${CMD_RUNNER:-}
# shellcheck source=../../tools/lib/sim.sh
. "$(dirname "$0")/../../tools/lib/sim.sh"
port=${CMD_TEST_PORT:?set CMD_TEST_PORT to the port of the test}
missing=${VORN_TEST_MISSING_PORT:?set VORN_TEST_MISSING_PORT to a port nobody listens on}

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-cmd-e2e.XXXXXX")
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
trap 'sim_stop; tmux -L "vorn-cmd-$$" kill-server 2>/dev/null; rm -rf "$work"' EXIT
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
check port-not-a-number - "" 2 '' "vorn-cmd: PORT must be a whole number, not 'x'" '' -- x VR
check unknown-option - "" 2 '' "vorn-cmd: unknown option --fast" '' -- --fast "$port" VR
check version - "" 0 "vorn-cmd $(sed -n 's/^project(vorn VERSION \([0-9.]*\).*/\1/p' \
    "$(dirname "$0")/../../CMakeLists.txt")" "" '' -- --version

# On a terminal, control characters of an answer are shown, not obeyed.
if command -v tmux >/dev/null && [ -z "$runner" ]; then
    start_sim --answer "VR=$(printf 'a\e[2Jb\rc')"
    # $SHELL runs the pane's command; a service user's login shell is nologin.
    SHELL=/bin/sh tmux -L "vorn-cmd-$$" -f /dev/null new-session -d -x 120 -y 10 \
        "VORN_PORT_DIR='$work' '$CMD' $port VR; sleep 30"
    shown=""
    for _ in $(seq 30); do
        shown=$(tmux -L "vorn-cmd-$$" capture-pane -p | sed -n 1p)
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

[ "$failures" = 0 ] || { echo "$failures failed"; exit 1; }
echo "PASS"
