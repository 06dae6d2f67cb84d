# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Terminal scenario "nocolor" of demo_e2e.sh, which sources it with its helpers.
start_sim
to_menu NO_COLOR=1
expect_menu_at_top
coloured | has $'\e\\[9[27]m' && fail "colours despite NO_COLOR"
keys q
expect_exit 0
