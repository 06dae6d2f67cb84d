# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Terminal scenario "hangup" of demo_e2e.sh, which sources it with its helpers.
# The line drops at each point; the demo reports it and goes on until q.
for variant in "0" "1" "1 --hangup-mid-answer"; do
    # shellcheck disable=SC2086
    start_sim --hangup-after $variant
    printf '%s\n 10q' "$port" | VORN_PORT_DIR="$work" timeout 30 $runner "$DEMO" | tr -d '\r' >"$work/out"
    status=${PIPESTATUS[1]}
    [ "$status" = 0 ] || fail "exit code $status after a hang-up ($variant)"
    if [ "$variant" = 0 ]; then
        grep -q "^Error getting response 'VR': ++ Error -10" "$work/out" || fail "no VR error ($variant)"
    else
        grep -qx "Received response: VORN LC-4 V2.10" "$work/out" || fail "no VR answer ($variant)"
    fi
    grep -q "Error [a-z]* [a-z]* 'IY A 200': ++ Error -10" "$work/out" || fail "no IY A 200 error ($variant)"
    grep -q "Error [a-z]* [a-z]* 'LC A 0': ++ Error -10" "$work/out" || fail "no LC A 0 error ($variant)"
    grep -q "LC A 1" "$work/out" && fail "LC A 1 after a failed IY A 200 ($variant)"
    sim_stop
done
