# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Terminal scenario "keys" of demo_e2e.sh, which sources it with its helpers.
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
