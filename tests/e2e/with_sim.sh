#!/usr/bin/env bash
# Runs a command while vorn-sim listens at a given link.
# usage: with_sim.sh LINK [SIM OPTIONS...] -- COMMAND...   (SIM names the emulator)
# LINK wine:comN is port N in the device folder of Wine's $WINEPREFIX.
set -uo pipefail
: "${SIM:?}"
[ -x "$SIM" ] || { echo "no emulator at $SIM: skipped"; exit 77; }
link=$1
if [ "${link#wine:}" != "$link" ]; then
    : "${WINEPREFIX:?set WINEPREFIX (ctest --preset windows does)}"
    link="$WINEPREFIX/dosdevices/${link#wine:}"
fi
shift
options=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    options+=("$1")
    shift
done
shift
log=$(mktemp "${TMPDIR:-/tmp}/vorn-sim-log.XXXXXX")
"$SIM" --link "$link" --log "$log" "${options[@]}" >/dev/null &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; rm -f "$log"' EXIT
for _ in $(seq 50); do [ -L "$link" ] && break; sleep 0.1; done
"$@"
status=$?
if [ "$status" != 0 ]; then
    echo "--- emulator log ---"
    cat "$log"
fi
exit "$status"
