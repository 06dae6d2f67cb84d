# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Terminal scenario "dumb" of demo_e2e.sh, which sources it with its helpers.
# A terminal that takes no escape sequences gets none.
start_sim
first_socket=$socket
for term in dumb "" unset; do
    : >"$work/raw"
    if [ "$term" = unset ]; then setting="-u TERM"; else setting="TERM=$term"; fi
    rm -f "$work/exit"
    tmux -S "$socket" kill-server 2>/dev/null
    # A server of its own each time: one started at once on the old socket
    # may meet the old one still ending.
    socket="$first_socket-${term:-empty}"
    start_demo "$setting"
    tmux -S "$socket" pipe-pane -o "cat >>'$work/raw'"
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
