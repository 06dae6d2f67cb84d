# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Terminal scenario "typeahead" of demo_e2e.sh, which sources it with its helpers.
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
