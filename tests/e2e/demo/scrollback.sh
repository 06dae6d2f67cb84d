# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Terminal scenario "scrollback" of demo_e2e.sh, which sources it with its helpers.
# Each clear blanks the whole buffer, the terminal's history too.
start_sim
to_menu
for key in 1 0 1; do
    keys "$key"
    sleep 0.4
done
wait_frames 6
[ "$(tmux -S "$socket" display -p '#{history_size}')" = 0 ] ||
    fail "the scrollback holds $(tmux -S "$socket" display -p '#{history_size}') lines"
# What an action prints below the menu is in bright white, the colour in force.
[ "$(foreground_before "Received response: IY A 200 OK")" = 97 ] ||
    fail "the answers are not bright white"
keys q
expect_exit 0
