# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Terminal scenario "silent" of demo_e2e.sh, which sources it with its helpers.
start_sim --silent
to_start_key
screen | has -F "Error getting response 'VR': ++ Error -1014: Incomplete or no response from VORN on $device" ||
    fail "no -1014 text for VR"
screen | has -x 'response=""Received response: ' || fail "no empty answer after the error"
keys x
wait_for "(q) Quit"
# IY A 200 first waits out what is left of VR's answer, owed to the line
# for 5.1 s after VR gave up, then its own 5.1 s window.
start=$(date +%s%N)
keys 1
wait_for "Error getting response 'IY A 200': ++ Error -1014" 15
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$elapsed" -ge 4500 ] && [ "$elapsed" -le 12500 ] || fail "the answer window took $elapsed ms"
sleep 0.3
[ "$(frames)" = '"VR" "IY A 200" ' ] || fail "frames sent: $(frames)"
keys q
expect_exit 0
