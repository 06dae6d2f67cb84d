# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Terminal scenario "noport" of demo_e2e.sh, which sources it with its helpers.
start_demo
wait_for "please enter"
type_port $missing
wait_for "$missing_text"
screen | has -x "please enter the desired COM-Port number to open:$missing" || fail "prompt"
screen | has -E "^Error occurred opening serial interface: ?$" || fail "no open error"
screen | has -xF "++ Error -1001: Couldn't open port $missing_device" || fail "no -1001 text"
expect_exit 0
