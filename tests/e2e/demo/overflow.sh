# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Terminal scenario "overflow" of demo_e2e.sh, which sources it with its helpers.
# A stack overflow at the first key wait still gives the terminal back.
: "${OVERFLOW_PRELOAD:?}"
start_sim
to_start_key "LD_PRELOAD=$OVERFLOW_PRELOAD"
expect_exit $((128 + $(kill -l SEGV)))
expect_terminal_restored
