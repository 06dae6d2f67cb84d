# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Terminal scenario "valgrind" of demo_e2e.sh, which sources it with its helpers.
command -v valgrind >/dev/null || { echo "valgrind is not installed: skipped"; exit 77; }
start_sim
printf '%s\n 10Qxq' "$port" | VORN_PORT_DIR="$work" valgrind -q --error-exitcode=99 \
    --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=all \
    --track-fds=yes --suppressions="$(dirname "${BASH_SOURCE[0]}")/valgrind.supp" "$DEMO" >"$work/out" 2>"$work/valgrind.log"
status=$?
[ "$status" = 0 ] || { cat "$work/valgrind.log"; fail "valgrind reports problems (exit $status)"; }
grep -q "Received response: LC A 0 OK" "$work/out" || fail "the session did not run"
# Every descriptor still open at exit must be one the demo was given.
awk '/Open file descriptor/ {open = $0; next} open && /inherited from parent/ {open = ""}
     open && /^==[0-9]+== *$/ {print open; bad = 1; open = ""} END {exit bad}' "$work/valgrind.log" ||
    fail "descriptors left open"
