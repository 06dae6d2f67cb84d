# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Terminal scenario "ctrlz" of demo_e2e.sh, which sources it with its helpers.
# Ctrl-Z gives the terminal back as found; after SIGCONT the demo draws its
# menu anew and the keys work again; from a shell's job control, `fg` brings
# it back over what the shell wrote meanwhile.
start_sim
to_menu
keys 0
wait_for "Received response: LC A 0 OK"
tty=$(tmux -S "$socket" display -p '#{pane_tty}')
keys C-z
sleep 0.5
[ "$(stty -g <"$tty")" = "$(cat "$work/stty.before")" ] ||
    fail "the terminal is not as found while the demo is stopped"
kill -CONT -- "-$(ps -o pgid= "$(cat "$work/shell.pid")" | tr -d ' ')"
# Only a redraw takes the last answer off the screen.
wait_gone "no redraw after SIGCONT" -F "Received response"
expect_menu_at_top
stty -a <"$tty" | has -- "-icanon" || fail "no one-key mode after SIGCONT"
stty -a <"$tty" | has -- "-echo " || fail "echo is on after SIGCONT"
keys 0
wait_for "Received response: LC A 0 OK"
keys q
expect_exit 0
expect_terminal_restored
tmux -S "$socket" kill-server
# A server of its own: one started at once on the old socket may meet the
# old one still ending.
socket="$socket-fg"

# The same from an interactive shell: Ctrl-Z, the shell's "Stopped", then
# fg. The demo is the shell's own job, so that the shell tells it stopped
# only once it has given the terminal back.
SHELL=/bin/sh tmux -S "$socket" -f /dev/null new-session -d -x 200 -y 32 \
    "env PS1='vorn-shell\$ ' VORN_PORT_DIR='$work' bash --norc --noprofile -i"
wait_for "vorn-shell\$"
keys "$runner $DEMO" Enter
port_to_start_key
keys x
wait_for "(q) Quit the sample program"
keys C-z
wait_for "Stopped"
keys fg Enter
wait_gone "fg left the shell's lines on the screen" -E "Stopped|vorn-shell"
expect_menu_at_top
keys 0
wait_for "Received response: LC A 0 OK"
keys q
wait_for "vorn-shell\$"
