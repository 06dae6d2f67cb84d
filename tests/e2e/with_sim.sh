#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command while vorn-sim listens at a given port.
# usage: with_sim.sh PORT [SIM OPTIONS...] -- COMMAND...   (SIM names the emulator)
# PORT is the path of the link, or wine:comN for port N of Wine's $WINEPREFIX.
set -uo pipefail
: "${SIM:?}"
[ -f "$SIM" ] || { echo "no emulator at $SIM: skipped"; exit 77; }
# shellcheck source=../support/sim.sh
. "$(dirname "$0")/../support/sim.sh"
port=$1
shift
options=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    options+=("$1")
    shift
done
shift
log=$(mktemp "${TMPDIR:-/tmp}/vorn-sim-log.XXXXXX")
trap 'sim_stop; rm -f "$log"' EXIT
sim_start "$port" "$log" "${options[@]}" || exit 1
"$@"
status=$?
if [ "$status" != 0 ]; then
    echo "--- emulator log ---"
    cat "$log"
fi
exit "$status"
