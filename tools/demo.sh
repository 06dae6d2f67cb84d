#!/usr/bin/env bash
# Builds the demo and the emulator, starts the emulator on a private port
# directory and runs the demo against it. Cleans up after itself.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "Building vorn-demo and vorn-sim ..."
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc 2>/dev/null || echo 2)" --target vorn-demo vorn-sim >/dev/null

dir=$(mktemp -d "${TMPDIR:-/tmp}/vorn-demo.XXXXXX")
VORN_PORT_DIR="$dir" build/linux/sim/vorn-sim --port 7 --log "$dir/frames.log" >/dev/null &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in $(seq 50); do
    [ -L "$dir/COM7" ] && break
    sleep 0.1
done
[ -L "$dir/COM7" ] || { echo "the emulator did not start" >&2; exit 1; }

echo "The emulator is listening as port 7: type 7 at the prompt."
echo
status=0
VORN_PORT_DIR="$dir" build/linux/app/vorn-demo || status=$?
echo
echo "Frames the emulator received:"
sed -n 's/^received /  /p' "$dir/frames.log"
exit "$status"
