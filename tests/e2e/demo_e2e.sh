#!/usr/bin/env bash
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
# shellcheck source=../../tools/lib/sim.sh
. "$(dirname "$0")/../../tools/lib/sim.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-e2e.XXXXXX")
# Each scenario has a port of its own (tests/CMakeLists.txt gives it), so
# that they can run side by side.
port=${DEMO_TEST_PORT:?set DEMO_TEST_PORT to the port of the scenario}
missing=33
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
socket="vorn-e2e-$$"
cleanup() {
    tmux -L "$socket" kill-server 2>/dev/null
    sim_stop
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL ($scenario): $*"
    echo "--- screen ---"
    tmux -L "$socket" capture-pane -p 2>/dev/null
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
    SHELL=/bin/sh tmux -L "$socket" -f /dev/null new-session -d -x 200 -y 32 "exec bash $work/run.sh"
}

screen() { tmux -L "$socket" capture-pane -p -J; }
coloured() { tmux -L "$socket" capture-pane -p -e; }
row() { screen | sed -n "$(($1 + 1))p"; }
keys() { tmux -L "$socket" send-keys "$@"; }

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

# Starts the demo (with VAR=value settings, if any), types the port number
# and waits for the start key prompt; to_menu goes on to the menu.
to_start_key() {
    start_demo "$@"
    wait_for "please enter the desired COM-Port number to open:"
    type_port $port
    wait_for "Press key to start!" 9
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

case "$scenario" in
session)
    start_sim
    to_start_key
    coloured | has "${esc}\\[92m.*Successfully opened serial interface: COM$port" ||
        fail "the success line is not bright green"
    screen | has -x "Received response: VORN LC-4 V2.10" || fail "no version answer"
    keys x
    wait_for "(q) Quit the sample program"
    expect_menu_at_top
    coloured | sed -n 1p | has $'\e\\[97m' || fail "the menu is not bright white"
    keys 1
    wait_for "Received response: LC A 1 OK"
    expect_menu_at_top
    expect_row 12 ""
    expect_row 13 "Received response: IY A 200 OK"
    expect_row 14 "Received response: LC A 1 OK"
    keys 0
    wait_for "Received response: LC A 0 OK"
    expect_row 12 "Received response: LC A 0 OK"
    screen | has "IY A 200" && fail "the screen was not cleared for the action"
    # Q is not q, and other keys only redraw the menu over itself.
    keys Q 5
    sleep 0.5
    expect_menu_at_top
    expect_row 12 "Received response: LC A 0 OK"
    # Keys typed ahead are not lost.
    keys 1 0
    wait_frames 7
    wait_for "Received response: LC A 0 OK"
    [ "$(frames)" = '"VR" "IY A 200" "LC A 1" "LC A 0" "IY A 200" "LC A 1" "LC A 0" ' ] ||
        fail "frames sent: $(frames)"
    keys q
    expect_exit 0
    [ -z "$(screen | grep -v VORN-AFTER | tr -d '[:space:]')" ] || fail "the screen was not cleared at q"
    expect_terminal_restored
    ;;
silent)
    start_sim --silent
    to_start_key
    screen | has -F "Error getting response 'VR': ++ Error -1014: Incomplete or no response from VORN on $device" ||
        fail "no -1014 text for VR"
    screen | has -x 'response=""Received response: ' || fail "no empty answer after the error"
    keys x
    wait_for "(q) Quit"
    start=$(date +%s%N)
    keys 1
    wait_for "Error getting response 'IY A 200': ++ Error -1014" 10
    elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
    [ "$elapsed" -ge 4500 ] && [ "$elapsed" -le 8000 ] || fail "the answer window took $elapsed ms"
    sleep 0.3
    [ "$(frames)" = '"VR" "IY A 200" ' ] || fail "frames sent: $(frames)"
    keys q
    expect_exit 0
    ;;
noport)
    start_demo
    wait_for "please enter"
    type_port $missing
    wait_for "$missing_text"
    screen | has -x "please enter the desired COM-Port number to open:$missing" || fail "prompt"
    screen | has -E "^Error occurred opening serial interface: ?$" || fail "no open error"
    screen | has -xF "++ Error -1001: Couldn't open port $missing_device" || fail "no -1001 text"
    expect_exit 0
    ;;
nocolor)
    start_sim
    to_menu NO_COLOR=1
    expect_menu_at_top
    coloured | has $'\e\\[9[27]m' && fail "colours despite NO_COLOR"
    keys q
    expect_exit 0
    ;;
piped)
    start_sim
    printf '%s\n 10Qxq' "$port" | VORN_PORT_DIR="$work" $runner "$DEMO" | tr -d '\r' >"$work/out"
    status=${PIPESTATUS[1]}
    [ "$status" = 0 ] || fail "exit code $status"
    grep -q $'\e' "$work/out" && fail "escape sequences in piped output"
    grep -qx "Received response: LC A 0 OK" "$work/out" || fail "no answer in piped output"
    [ "$(grep -c "(q) Quit the sample program" "$work/out")" = 5 ] || fail "menu count"
    # End of input ends the program as q would, wherever it comes.
    printf '%s\n' "$port" | VORN_PORT_DIR="$work" timeout 10 $runner "$DEMO" >/dev/null ||
        fail "end of input at the start key"
    printf '%s\n 1' "$port" | VORN_PORT_DIR="$work" timeout 10 $runner "$DEMO" >/dev/null ||
        fail "end of input in the menu"
    ;;
ctrlc)
    start_sim
    to_menu
    keys C-c
    expect_exit 130
    expect_terminal_restored
    ;;
hangup)
    # The line drops at each point; the demo reports it and goes on until q.
    for variant in "0" "1" "1 --hangup-mid-answer"; do
        # shellcheck disable=SC2086
        start_sim --hangup-after $variant
        printf '%s\n 10q' "$port" | VORN_PORT_DIR="$work" timeout 30 $runner "$DEMO" | tr -d '\r' >"$work/out"
        status=${PIPESTATUS[1]}
        [ "$status" = 0 ] || fail "exit code $status after a hang-up ($variant)"
        if [ "$variant" = 0 ]; then
            grep -q "^Error getting response 'VR': ++ Error -10" "$work/out" || fail "no VR error ($variant)"
        else
            grep -qx "Received response: VORN LC-4 V2.10" "$work/out" || fail "no VR answer ($variant)"
        fi
        grep -q "Error [a-z]* [a-z]* 'IY A 200': ++ Error -10" "$work/out" || fail "no IY A 200 error ($variant)"
        grep -q "Error [a-z]* [a-z]* 'LC A 0': ++ Error -10" "$work/out" || fail "no LC A 0 error ($variant)"
        grep -q "LC A 1" "$work/out" && fail "LC A 1 after a failed IY A 200 ($variant)"
        sim_stop
    done
    ;;
sigterm | sighup | sigquit | sigpipe | sigusr1 | sigalrm)
    # Each ends the demo as its default would, with the terminal as found.
    start_sim
    to_menu
    demo_pid=$(pgrep -P "$(cat "$work/shell.pid")" -n)
    [ -n "$demo_pid" ] || fail "no demo process"
    signal=$(echo "${scenario#sig}" | tr '[:lower:]' '[:upper:]')
    expected=$((128 + $(kill -l "$signal")))
    if [ "$signal" = QUIT ]; then keys 'C-\'; else kill -s "$signal" "$demo_pid"; fi
    expect_exit "$expected"
    expect_terminal_restored
    ;;
eof)
    # End of input at the prompt (Ctrl-D) opens port 1 and ends only the prompt.
    start_sim
    start_demo
    wait_for "please enter"
    keys C-d
    wait_for "Press key to start!"
    sleep 0.3
    [ -s "$work/exit" ] && fail "the demo ended at the start key"
    keys x
    wait_for "(q) Quit the sample program"
    keys 0
    wait_for "Received response: LC A 0 OK"
    keys q
    expect_exit 0
    expect_terminal_restored
    ;;
keys)
    # Every key that is not a plain 0, 1 or q only redraws the menu.
    start_sim
    to_menu
    for key in F1 F2 F3 F4 F5 F6 F7 F8 F9 F10 F11 F12 Up Down Left Right Home End PPage NPage \
        IC DC C-Right S-Up M-0 M-1 M-q M-F10 Escape; do
        keys "$key"
        sleep 0.12
    done
    keys -l "é"
    sleep 0.12
    keys -l "€"
    sleep 0.5
    [ -s "$work/exit" ] && fail "a key that is no menu key ended the demo"
    [ "$(frames)" = '"VR" ' ] || fail "keys that are no menu keys sent: $(frames)"
    expect_menu_at_top
    keys 0
    wait_for "Received response: LC A 0 OK"
    [ "$(frames)" = '"VR" "LC A 0" ' ] || fail "frames sent: $(frames)"
    keys q
    expect_exit 0
    expect_terminal_restored
    ;;
typeahead)
    # Keys typed while an answer is awaited are not shown, and act afterwards in order.
    start_sim --delay 1500
    to_menu
    keys 1
    sleep 0.2
    keys x 0
    sleep 0.5
    screen | has "x0" && fail "keys typed during the action show on the screen"
    screen | has "^x" && fail "keys typed during the action show on the screen"
    wait_frames 4 10
    wait_for "Received response: LC A 0 OK" 10
    [ "$(frames)" = '"VR" "IY A 200" "LC A 1" "LC A 0" ' ] || fail "frames sent: $(frames)"
    keys q
    expect_exit 0
    ;;
ctrlz)
    # Ctrl-Z gives the terminal back as found; after SIGCONT the keys work again.
    start_sim
    to_menu
    tty=$(tmux -L "$socket" display -p '#{pane_tty}')
    keys C-z
    sleep 0.5
    [ "$(stty -g <"$tty")" = "$(cat "$work/stty.before")" ] ||
        fail "the terminal is not as found while the demo is stopped"
    kill -CONT -- "-$(ps -o pgid= "$(cat "$work/shell.pid")" | tr -d ' ')"
    sleep 0.5
    stty -a <"$tty" | has -- "-icanon" || fail "no one-key mode after SIGCONT"
    stty -a <"$tty" | has -- "-echo " || fail "echo is on after SIGCONT"
    wait_for "(q) Quit the sample program"
    keys 0
    wait_for "Received response: LC A 0 OK"
    keys q
    expect_exit 0
    expect_terminal_restored
    ;;
dumb)
    # A terminal that takes no escape sequences gets none.
    start_sim
    for term in dumb "" unset; do
        : >"$work/raw"
        if [ "$term" = unset ]; then setting="-u TERM"; else setting="TERM=$term"; fi
        rm -f "$work/exit"
        tmux -L "$socket" kill-server 2>/dev/null
        start_demo "$setting"
        tmux -L "$socket" pipe-pane -o "cat >>'$work/raw'"
        wait_for "please enter"
        type_port $port
        wait_for "Press key to start!" 9
        keys x
        wait_for "(q) Quit the sample program"
        keys 1
        wait_for "Received response: LC A 1 OK"
        keys q
        expect_exit 0
        grep -q $'\e' "$work/raw" && fail "escape sequences with TERM '$term'"
    done
    ;;
scrollback)
    # Each clear blanks the whole buffer, the terminal's history too.
    start_sim
    to_menu
    for key in 1 0 1; do
        keys "$key"
        sleep 0.4
    done
    wait_frames 6
    [ "$(tmux -L "$socket" display -p '#{history_size}')" = 0 ] ||
        fail "the scrollback holds $(tmux -L "$socket" display -p '#{history_size}') lines"
    # What an action prints below the menu is in bright white, the colour in force.
    [ "$(foreground_before "Received response: IY A 200 OK")" = 97 ] ||
        fail "the answers are not bright white"
    keys q
    expect_exit 0
    ;;
controls)
    # An answer full of terminal controls is shown, not obeyed.
    answer=$'\e[2J\e[31mred\e]0;hijacked\a\e[?25l\rX'
    start_sim --answer "VR=$answer"
    title=$(tmux -L "$socket" display -p '#{pane_title}' 2>/dev/null)
    to_start_key
    screen | has -F "Successfully opened serial interface: COM$port" || fail "the screen was cleared"
    screen | has -F "please enter the desired COM-Port number to open:$port" || fail "the prompt is gone"
    screen | has -xF 'Received response: \x1b[2J\x1b[31mred\x1b]0;hijacked\x07\x1b[?25l\x0dX' ||
        fail "the answer is not shown visibly"
    [ "$(tmux -L "$socket" display -p '#{cursor_flag}')" = 1 ] || fail "the cursor was hidden"
    [ "$(tmux -L "$socket" display -p '#{pane_title}')" != hijacked ] || fail "the title was changed"
    keys x
    wait_for "(q) Quit"
    keys q
    expect_exit 0
    # Through a pipe the answer arrives byte for byte.
    printf '%s\n q' "$port" | VORN_PORT_DIR="$work" $runner "$DEMO" >"$work/out"
    grep -qF "Received response: $answer" "$work/out" || fail "the piped answer was changed"
    ;;
utf8)
    # Text beyond ASCII shows as the characters it stands for: on Linux in a
    # UTF-8 locale, on Windows in the ANSI code page (Western under Wine).
    if [ -n "$runner" ]; then
        version_bytes=$(printf 'Gr\374\337e \200 caf\351') version_shown="Grüße € café"
        off_bytes=$(printf '\300\377')
    else
        version_bytes="Grüße € 日本" version_shown="Grüße € 日本" off_bytes="Àÿ"
    fi
    start_sim --answer "VR=$version_bytes" --answer "LC A 0=$off_bytes"
    to_start_key LC_ALL=C.UTF-8
    screen | has -xF "Received response: $version_shown" || fail "the answer is not shown as sent"
    keys x
    wait_for "(q) Quit"
    keys 0
    wait_for "Received response: Àÿ"
    keys q
    expect_exit 0
    ;;
valgrind)
    command -v valgrind >/dev/null || { echo "valgrind is not installed: skipped"; exit 77; }
    start_sim
    printf '%s\n 10Qxq' "$port" | VORN_PORT_DIR="$work" valgrind -q --error-exitcode=99 \
        --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=all \
        --track-fds=yes "$DEMO" >"$work/out" 2>"$work/valgrind.log"
    status=$?
    [ "$status" = 0 ] || { cat "$work/valgrind.log"; fail "valgrind reports problems (exit $status)"; }
    grep -q "Received response: LC A 0 OK" "$work/out" || fail "the session did not run"
    # Every descriptor still open at exit must be one the demo was given.
    awk '/Open file descriptor/ {open = $0; next} open && /inherited from parent/ {open = ""}
         open && /^==[0-9]+== *$/ {print open; bad = 1; open = ""} END {exit bad}' "$work/valgrind.log" ||
        fail "descriptors left open"
    ;;
*)
    echo "unknown scenario $scenario"
    exit 2
    ;;
esac
echo "PASS ($scenario)"
