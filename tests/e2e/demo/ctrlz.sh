# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Terminal scenario "ctrlz" of demo_e2e.sh, which sources it with its helpers.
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
