# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Terminal scenario "ctrlc" of demo_e2e.sh, which sources it with its helpers.
# Ctrl-C after an answer: the terminal as found, and the cursor below the
# answers, so that the shell's next lines overwrite none of them.
start_sim
to_menu
keys 1
wait_for "Received response: LC A 1 OK"
keys C-c
if [ -z "$runner" ]; then
    expect_exit 130
else
    wait_exit  # Wine gives a console program ended by Ctrl-C an exit code of its own
fi
expect_terminal_restored
answer_row=$(screen | grep -n -F "Received response: LC A 1 OK" | cut -d: -f1)
after_row=$(screen | grep -n -F VORN-AFTER | cut -d: -f1)
[ -n "$answer_row" ] || fail "the answer was overwritten: $(screen)"
[ "$after_row" -gt "$answer_row" ] || fail "the shell wrote on row $after_row, above the answer on row $answer_row"
