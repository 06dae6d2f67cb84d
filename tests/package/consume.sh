#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Uses an installed vorn as another project would: a CMake project with
# find_package(vornlink), a plain g++ build with pkg-config, and the
# installed programs themselves.
# usage: consume.sh PREFIX WORK_DIR
set -euo pipefail
prefix=$(cd "$1" && pwd)
work=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work/ports"
export VORN_PORT_DIR="$work/ports"
fail() { echo "FAIL: $*"; exit 1; }

for program in vorn-demo vorn-cmd vorn-sim; do
    [ -x "$prefix/bin/$program" ] || fail "$program is not in bin/"
done
libdir=$(dirname "$(find "$prefix" -name vornlink.pc -print -quit)")/..
[ -d "$libdir" ] || fail "no vornlink.pc"

echo "--- CMake: find_package(vornlink), vorn::link"
cmake -S "$here/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer" || fail "the CMake consumer"

echo "--- pkg-config: g++ \$(pkg-config --cflags --libs vornlink)"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion vornlink)" = "$(sed -n 's/^#define VORN_VERSION "\(.*\)"/\1/p' \
    "$prefix/include/vorn/version.h")" ] || fail "pkg-config and version.h disagree"
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/pc-consumer" "$here/consumer/main.cpp" $(pkg-config --cflags --libs vornlink)
LD_LIBRARY_PATH="$libdir" "$work/pc-consumer" || fail "the pkg-config consumer"

echo "--- a shared object of the consumer's own links the library in"
# shellcheck disable=SC2046
g++ -std=c++17 -shared -fPIC -o "$work/libplugin.so" -x c++ - $(pkg-config --cflags --libs vornlink) <<'CODE' ||
#include <vorn/serio.h>
extern "C" int PluginOpen() { CVORNSerio link; return link.Open(L"COM0"); }
CODE
    fail "the library cannot be linked into a shared object"

# Programs packed for /usr find a shared library in the system's folder
# only: unpacked elsewhere, they are told where it is (CONSUME_LIBRARY_PATH).
echo "--- the installed programs run from where they are"
run_installed() {
    if [ -n "${CONSUME_LIBRARY_PATH:-}" ]; then
        LD_LIBRARY_PATH=$CONSUME_LIBRARY_PATH "$@"
    else
        env -u LD_LIBRARY_PATH "$@"
    fi
}
run_installed "$prefix/bin/vorn-cmd" --version
run_installed "$prefix/bin/vorn-sim" --version
demo_output=$(echo 1 | run_installed "$prefix/bin/vorn-demo")
case "$demo_output" in *"Couldn't open port"*) ;; *) fail "vorn-demo did not run" ;; esac
echo "PASS"
