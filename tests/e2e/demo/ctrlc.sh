# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Terminal scenario "ctrlc" of demo_e2e.sh, which sources it with its helpers.
start_sim
to_menu
keys C-c
expect_exit 130
expect_terminal_restored
