# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Terminal scenario "argument" of demo_e2e.sh, which sources it with its helpers.
# With a port on its command line the demo asks for none: a number, a port
# name and a device path each open the emulator's port.
start_sim
for name in "$port" "COM$port" "$device"; do
    printf ' 10q' | VORN_PORT_DIR="$work" $runner "$DEMO" "$name" | tr -d '\r' >"$work/out"
    status=${PIPESTATUS[1]}
    [ "$status" = 0 ] || fail "exit code $status with $name"
    grep -q "please enter" "$work/out" && fail "the prompt came though $name was given"
    grep -qx "Received response: LC A 0 OK" "$work/out" || fail "no answer with $name: $(cat "$work/out")"
done
VORN_PORT_DIR="$work" $runner "$DEMO" --version | tr -d '\r' | has -x "vorn-demo [0-9.]*" || fail "--version"
VORN_PORT_DIR="$work" $runner "$DEMO" --bogus 2>"$work/err"
[ $? = 2 ] || fail "an unknown option is no usage error"
[ "$(tr -d '\r' <"$work/err")" = "vorn-demo: unknown option --bogus
Try 'vorn-demo --help'." ] || fail "unknown option: $(cat "$work/err")"
# --trace=FILE, and --trace with standard error sent to a file: the bytes of
# the session go there, the screen stays clean.
for how in file stderr; do
    rm -f "$work/trace"
    if [ $how = file ]; then
        printf ' 0q' | VORN_PORT_DIR="$work" $runner "$DEMO" --trace="$work/trace" "$port" | tr -d '\r' >"$work/out"
    else
        printf ' 0q' | VORN_PORT_DIR="$work" $runner "$DEMO" --trace "$port" 2>"$work/trace" | tr -d '\r' >"$work/out"
    fi
    has -x "Received response: LC A 0 OK" "$work/out" || fail "no answer with --trace ($how)"
    has -E '^\+[0-9]+\.[0-9]{6} TX 02 4c 43 20 41 20 30 03  \.LC A 0\.' "$work/trace" || fail "no trace ($how): $(cat "$work/trace")"
    has "TX\|RX" "$work/out" && fail "the trace is on the screen ($how)"
done
# Where standard error is the terminal, a bare --trace is refused before anything opens.
if [ -z "$runner" ] && command -v script >/dev/null; then
    script -qec "VORN_PORT_DIR='$work' '$DEMO' --trace $port </dev/null" /dev/null | tr -d '\r' >"$work/out"
    [ "${PIPESTATUS[0]}" = 2 ] || fail "a bare --trace onto the terminal is no usage error"
    has "vorn-demo: --trace without =FILE writes to standard error, which is the terminal here" "$work/out" ||
        fail "bare --trace onto the terminal: $(cat "$work/out")"
fi
