# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Terminal scenario "sigterm, sighup, sigquit, sigpipe, sigusr1 and sigalrm" of demo_e2e.sh, which sources it with its helpers.
# Each ends the demo as its default would, with the terminal as found.
start_sim
to_menu
demo_pid=$(pgrep -P "$(cat "$work/shell.pid")" -n)
[ -n "$demo_pid" ] || fail "no demo process"
signal=$(echo "${scenario#sig}" | tr '[:lower:]' '[:upper:]')
expected=$((128 + $(kill -l "$signal")))
if [ "$signal" = QUIT ]; then keys 'C-\'; else kill -s "$signal" "$demo_pid"; fi
expect_exit "$expected"
expect_terminal_restored
