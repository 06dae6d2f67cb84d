#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the three programs (the demo, vorn-cmd and the emulator; CMake and a
# C++17 compiler are all it needs), the C library the Python package loads,
# and vorn-hub where its packages are installed; starts the emulator on a
# private port directory and runs the demo against it. Cleans up after itself.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "Building vorn-demo, vorn-cmd and vorn-sim ..."
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc 2>/dev/null || echo 2)" --target vorn-demo vorn-cmd vorn-sim vorn >/dev/null
# The hub too, where the packages it needs are there (CONTRIBUTING.md).
targets=$(cmake --build --preset linux --target help 2>/dev/null || true)
if printf '%s\n' "$targets" | grep -q ' vorn-hub$'; then
    echo "Building vorn-hub ..."
    cmake --build --preset linux -j "$(nproc 2>/dev/null || echo 2)" --target vorn-hub >/dev/null
fi

# shellcheck source=../tests/support/sim.sh
. tests/support/sim.sh
SIM=build/linux/sim/vorn-sim
dir=$(mktemp -d "${TMPDIR:-/tmp}/vorn-demo.XXXXXX")
trap 'sim_stop; rm -rf "$dir"' EXIT
sim_start "$dir/COM7" "$dir/frames.log" || exit 1

echo "The emulator is listening as port 7: type 7 at the prompt."
echo
status=0
VORN_PORT_DIR="$dir" build/linux/app/vorn-demo || status=$?
echo
echo "Frames the emulator received:"
sed -n 's/^received /  /p' "$dir/frames.log"
echo
echo "The programs are in build/linux/app and build/linux/sim; to use them by name:"
echo "  export PATH=\"$PWD/build/linux/app:$PWD/build/linux/sim:\$PATH\""
exit "$status"
