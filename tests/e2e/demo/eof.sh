# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Terminal scenario "eof" of demo_e2e.sh, which sources it with its helpers.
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
