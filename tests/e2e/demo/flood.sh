# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Terminal scenario "flood" of demo_e2e.sh, which sources it with its helpers.
# A paste of a megabyte of Esc bytes, and one of an escape sequence that never
# ends, only redraw the menu: the demo goes on, and q ends it.
start_sim
to_menu
head -c 1048576 /dev/zero | tr '\0' '\033' >"$work/escapes"
{ printf '\033['; head -c 1048576 /dev/zero | tr '\0' '0'; } >"$work/sequence"
for paste in escapes sequence; do
    tmux -S "$socket" load-buffer "$work/$paste"
    tmux -S "$socket" paste-buffer -d
done
sleep 1
keys Escape
sleep 0.2
[ -s "$work/exit" ] && fail "the demo ended during the paste"
[ "$(frames)" = '"VR" ' ] || fail "the paste sent: $(frames | cut -c1-200)"
keys 0
wait_for "Received response: LC A 0 OK" 30
keys q
expect_exit 0
expect_terminal_restored
