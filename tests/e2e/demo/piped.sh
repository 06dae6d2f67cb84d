# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Terminal scenario "piped" of demo_e2e.sh, which sources it with its helpers.
start_sim
printf '%s\n 10Qxq' "$port" | VORN_PORT_DIR="$work" $runner "$DEMO" | tr -d '\r' >"$work/out"
status=${PIPESTATUS[1]}
[ "$status" = 0 ] || fail "exit code $status"
grep -q $'\e' "$work/out" && fail "escape sequences in piped output"
grep -qx "Received response: LC A 0 OK" "$work/out" || fail "no answer in piped output"
# A screen that cannot be written is a failure, though every command went out.
if [ -z "$runner" ] && [ -w /dev/full ]; then
    printf '%s\n 10q' "$port" | VORN_PORT_DIR="$work" "$DEMO" >/dev/full 2>"$work/err"
    status=${PIPESTATUS[1]}
    [ "$status" = 1 ] || fail "exit code $status with a full disk"
    grep -qx "vorn-demo: write error: No space left on device" "$work/err" || fail "no write error: $(cat "$work/err")"
fi
[ "$(grep -c "(q) Quit the sample program" "$work/out")" = 5 ] || fail "menu count"
# End of input ends the program as q would, wherever it comes.
printf '%s\n' "$port" | VORN_PORT_DIR="$work" timeout 10 $runner "$DEMO" >/dev/null ||
    fail "end of input at the start key"
printf '%s\n 1' "$port" | VORN_PORT_DIR="$work" timeout 10 $runner "$DEMO" >/dev/null ||
    fail "end of input in the menu"
