# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Terminal scenario "utf8" of demo_e2e.sh, which sources it with its helpers.
# Text beyond ASCII shows as the characters it stands for: on Linux in a
# UTF-8 locale, on Windows in the ANSI code page (Western under Wine).
if [ -n "$runner" ]; then
    version_bytes=$(printf 'Gr\374\337e \200 caf\351') version_shown="Grüße € café"
    off_bytes=$(printf '\300\377')
else
    version_bytes="Grüße € 日本" version_shown="Grüße € 日本" off_bytes="Àÿ"
fi
start_sim --answer "VR=$version_bytes" --answer "LC A 0=$off_bytes"
to_start_key LC_ALL=C.UTF-8
screen | has -xF "Received response: $version_shown" || fail "the answer is not shown as sent"
keys x
wait_for "(q) Quit"
keys 0
wait_for "Received response: Àÿ"
keys q
expect_exit 0
