#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End to end: the real vorn-demo in a real terminal (tmux) against vorn-sim.
# usage: demo_e2e.sh SCENARIO   with DEMO and SIM naming the two programs and
# DEMO_TEST_PORT the port of the scenario.
# With DEMO_RUNNER set (the Wine wrapper), DEMO is the Windows build and the
# emulator's port appears in Wine's device folder instead of a port directory.
# Exits 77 (skipped) where tmux or a program is missing.
set -uo pipefail
# grep -q stops reading at the first match, and with pipefail the writer's
# SIGPIPE then fails the whole pipeline: read everything instead.
has() { grep "$@" >/dev/null; }

scenario=$1
: "${DEMO:?}" "${SIM:?}"
command -v tmux >/dev/null || { echo "tmux is not installed: skipped"; exit 77; }
[ -f "$SIM" ] || { echo "no emulator at $SIM: skipped"; exit 77; }
runner=${DEMO_RUNNER:-}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../support/sim.sh
. "$here/../support/sim.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-e2e.XXXXXX")
# Each scenario has a port of its own (tests/CMakeLists.txt gives it), so
# that they can run side by side.
port=${DEMO_TEST_PORT:?set DEMO_TEST_PORT to the port of the scenario}
missing=${VORN_TEST_MISSING_PORT:?set VORN_TEST_MISSING_PORT to a port nobody listens on}
esc=$'\e'
if [ -n "$runner" ]; then
    : "${WINEPREFIX:?}"
    port_link="$WINEPREFIX/dosdevices/com$port"
    device="\\\\.\\COM$port"
    missing_device="\\\\.\\COM$missing"
    missing_text="File not found."
else
    port_link="$work/COM$port"
    device="$work/COM$port"
    missing_device="$work/COM$missing"
    missing_text="No such file or directory"
fi
# The terminal server's socket, in the run's own folder: tmux leaves its
# sockets behind, and the folder goes with the run.
socket="$work/tmux"
cleanup() {
    tmux -S "$socket" kill-server 2>/dev/null
    sim_stop
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL ($scenario): $*"
    echo "--- screen ---"
    tmux -S "$socket" capture-pane -p 2>/dev/null
    echo "--- emulator log ---"
    cat "$work/sim.log" 2>/dev/null
    exit 1
}

start_sim() {
    sim_start "$port_link" "$work/sim.log" "$@" || fail "the emulator did not start"
}

# Runs the demo in a fresh terminal; its exit code lands in $work/exit and
# the terminal's settings before and after in $work/stty.before and .after.
start_demo() {
    cat >"$work/run.sh" <<EOF
echo \$\$ > "$work/shell.pid"
trap : INT QUIT
ulimit -c 0
stty -g > "$work/stty.before"
env $* VORN_PORT_DIR="$work" $runner "$DEMO"
echo \$? > "$work/exit"
stty -g > "$work/stty.after"
echo VORN-AFTER
exec sleep 600
EOF
    # tmux runs the pane's command through $SHELL, or else the login shell,
    # which for a service user such as nobody is nologin. The script's own
    # shell must be the pane's process: it traps the signals the tests send.
    SHELL=/bin/sh tmux -S "$socket" -f /dev/null new-session -d -x 200 -y 32 "exec bash $work/run.sh"
}

screen() { tmux -S "$socket" capture-pane -p -J; }
coloured() { tmux -S "$socket" capture-pane -p -e; }
row() { screen | sed -n "$(($1 + 1))p"; }
keys() { tmux -S "$socket" send-keys "$@"; }

wait_for() {  # PATTERN [SECONDS]
    local limit=$(( ${2:-5} * 10 ))
    for _ in $(seq "$limit"); do
        screen | has -F -- "$1" && return 0
        sleep 0.1
    done
    fail "waited in vain for: $1"
}

# Types the port number at the prompt. A console that is still starting up
# (Wine's, in a cold prefix) may drop what is typed, so type again until the
# number shows.
type_port() {  # NUMBER
    for _ in $(seq 8); do
        keys "$1"
        for _ in $(seq 20); do
            screen | has "open:$1\$" && { keys Enter; return 0; }
            sleep 0.1
        done
        keys BSpace BSpace BSpace
    done
    fail "the prompt never took the port number"
}

# Until what matches grep's ARGUMENTS is off the screen, or fails with WHY.
wait_gone() {  # WHY ARGUMENTS...
    local why=$1
    shift
    for _ in $(seq 50); do
        screen | has "$@" || return 0
        sleep 0.1
    done
    fail "$why"
}

# At the demo's prompt: types the port number and waits for the start key
# prompt.
port_to_start_key() {
    wait_for "please enter the desired COM-Port number to open:"
    type_port $port
    wait_for "Press key to start!" 9
}

# Starts the demo (with VAR=value settings, if any), types the port number
# and waits for the start key prompt; to_menu goes on to the menu.
to_start_key() {
    start_demo "$@"
    port_to_start_key
}

to_menu() {
    to_start_key "$@"
    keys x
    wait_for "(q) Quit the sample program"
}

wait_exit() {
    for _ in $(seq 50); do [ -s "$work/exit" ] && return; sleep 0.1; done
    fail "the demo did not end"
}

expect_exit() {
    wait_exit
    [ "$(cat "$work/exit")" = "$1" ] || fail "exit code $(cat "$work/exit"), expected $1"
}

# The terminal as found: same settings, and text after the demo in the
# terminal's own colours.
expect_terminal_restored() {
    cmp -s "$work/stty.before" "$work/stty.after" || fail "terminal settings not restored"
    wait_for VORN-AFTER
    # The last attribute change before the marker is what it is drawn in.
    local last
    last=$(coloured | tr '\n' ' ' | sed 's/VORN-AFTER.*//' | grep -o "${esc}\\[[0-9;]*m" | tail -n 1)
    echo "$last" | has -E "[[;](3|4|9|10)[0-7][;m]" && fail "colours left in force: $(echo "$last" | cat -v)"
    return 0
}

# The foreground colour code in force where TEXT is drawn (tmux writes only
# the changes of attributes): 39 for the terminal's own.
foreground_before() {  # TEXT
    coloured | tr '\n' ' ' | sed "s/$1.*//" | grep -o "${esc}\\[[0-9;]*m" |
        awk '{ gsub(/^\033\[|m$/, ""); n = split($0, p, ";"); if (n == 0) fg = 39
               for (i = 1; i <= n; i++) if (p[i] == "" || p[i] == 0 || p[i] == 39) fg = 39;
                   else if ((p[i] >= 30 && p[i] <= 37) || (p[i] >= 90 && p[i] <= 97)) fg = p[i] }
             END { print (fg == "" ? 39 : fg) }'
}

expect_row() {  # ROW TEXT
    [ "$(row "$1")" = "$2" ] || fail "row $1 is '$(row "$1")', expected '$2'"
}

expect_menu_at_top() {
    local plus="+++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++"
    expect_row 0 "$plus"
    expect_row 1 "+   Sample program for interfacing the VORN light controller    +"
    expect_row 2 "$plus"
    expect_row 3 ""
    expect_row 4 ""
    expect_row 5 "Please press the key for the desired function"
    expect_row 6 ""
    expect_row 7 "(0) Switch illumination off"
    expect_row 8 "(1) Switch illumination on"
    expect_row 9 "(q) Quit the sample program"
    expect_row 10 ""
}

frames() { sed -n 's/^received //p' "$work/sim.log" | tr '\n' ' '; }

wait_frames() {  # COUNT [SECONDS]: until the emulator has answered that many frames
    for _ in $(seq $(( ${2:-5} * 10 ))); do
        [ "$(grep -c '^answered ' "$work/sim.log")" -ge "$1" ] && return 0
        sleep 0.1
    done
    fail "the emulator answered $(grep -c '^answered ' "$work/sim.log") frames, expected $1"
}

# The scenario: tests/e2e/demo/SCENARIO.sh, the signal scenarios share one.
case "$scenario" in
sig*) script=signal ;;
*) script=$scenario ;;
esac
[ -f "$here/demo/$script.sh" ] || { echo "unknown scenario $scenario"; exit 2; }
# shellcheck source=/dev/null
. "$here/demo/$script.sh"
echo "PASS ($scenario)"
