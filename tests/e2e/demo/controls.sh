# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Terminal scenario "controls" of demo_e2e.sh, which sources it with its helpers.
# An answer full of terminal controls is shown, not obeyed.
answer=$'\e[2J\e[31mred\e]0;hijacked\a\e[?25l\rX'
start_sim --answer "VR=$answer"
to_start_key
screen | has -F "Successfully opened serial interface: COM$port" || fail "the screen was cleared"
screen | has -F "please enter the desired COM-Port number to open:$port" || fail "the prompt is gone"
screen | has -xF 'Received response: \x1b[2J\x1b[31mred\x1b]0;hijacked\x07\x1b[?25l\x0dX' ||
    fail "the answer is not shown visibly"
[ "$(tmux -S "$socket" display -p '#{cursor_flag}')" = 1 ] || fail "the cursor was hidden"
[ "$(tmux -S "$socket" display -p '#{pane_title}')" != hijacked ] || fail "the title was changed"
keys x
wait_for "(q) Quit"
keys q
expect_exit 0
# Through a pipe the answer arrives byte for byte.
printf '%s\n q' "$port" | VORN_PORT_DIR="$work" $runner "$DEMO" >"$work/out"
grep -qF "Received response: $answer" "$work/out" || fail "the piped answer was changed"
