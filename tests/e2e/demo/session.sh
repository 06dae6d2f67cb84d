# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Terminal scenario "session" of demo_e2e.sh, which sources it with its helpers.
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
