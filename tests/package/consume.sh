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
# An emulator of this run's goes with it, however it ends.
sim=
trap '[ -z "$sim" ] || kill "$sim" 2>/dev/null || true' EXIT

for program in vorn-demo vorn-cmd vorn-sim; do
    [ -x "$prefix/bin/$program" ] || fail "$program is not in bin/"
done
libdir=$(dirname "$(find "$prefix" -name vornlink.pc -print -quit)")/..
[ -d "$libdir" ] || fail "no vornlink.pc"

echo "--- CMake: find_package(vornlink), vorn::link"
cmake -S "$here/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer" || fail "the CMake consumer"
[ -x "$work/cmake/c-consumer" ] || fail "the CMake consumer of vorn::c"

echo "--- pkg-config: g++ \$(pkg-config --cflags --libs vornlink)"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion vornlink)" = "$(sed -n 's/^#define VORN_VERSION "\(.*\)"/\1/p' \
    "$prefix/include/vorn/version.h")" ] || fail "pkg-config and version.h disagree"
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/pc-consumer" "$here/consumer/main.cpp" $(pkg-config --cflags --libs vornlink)
LD_LIBRARY_PATH="$libdir" "$work/pc-consumer" || fail "the pkg-config consumer"

echo "--- a program with a global CString of its own (as MFC has) includes every header"
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -Werror -o "$work/own-cstring" "$here/consumer/own_cstring.cpp" \
    $(pkg-config --cflags --libs vornlink) || fail "a global CString of the program's own clashes"
LD_LIBRARY_PATH="$libdir" "$work/own-cstring" || fail "the program with its own CString"

echo "--- an error nobody catches ends the program with its message"
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/uncaught" "$here/consumer/uncaught.cpp" $(pkg-config --cflags --libs vornlink)
LD_LIBRARY_PATH="$libdir" "$work/uncaught" 2>"$work/uncaught.err" && fail "an uncaught error ended in success"
grep -qF "what():  ++ Error -1008: Cannot do a SendCmd, Device  not opened" "$work/uncaught.err" ||
    fail "the uncaught error said: $(cat "$work/uncaught.err")"

echo "--- the README's example builds as it stands, by the README's pkg-config line, and asks the emulator"
sed -n '/^<!-- the example, built by tests\/package\/consume.sh -->$/,/^```$/p' "$here/../../README.md" |
    sed '1,2d;$d' >"$work/example.cpp"
[ "$(wc -l <"$work/example.cpp")" -gt 10 ] || fail "no example found in the README"
build_line=$(sed -n '/^<!-- the pkg-config line, run by tests\/package\/consume.sh -->$/,/^```$/p' \
    "$here/../../README.md" | sed '1,2d;$d')
case "$build_line" in "g++ -std=c++17 app.cpp "*/opt/vorn/*) ;; *) fail "no pkg-config line in the README: $build_line" ;; esac
# The README's prefix is this one, its app.cpp the example; no PKG_CONFIG_PATH but the line's own.
build_line=${build_line//\/opt\/vorn/$prefix}
build_line=${build_line/app.cpp/-Wall -Wextra -Werror -o '$work/example' '$work/example.cpp'}
(unset PKG_CONFIG_PATH && eval "$build_line") || fail "the README's example does not build by: $build_line"
LD_LIBRARY_PATH="$libdir" "$prefix/bin/vorn-sim" --link "$work/ports/COM3" --log /dev/null >"$work/sim.out" 2>&1 &
sim=$!
for _ in $(seq 50); do [ -L "$work/ports/COM3" ] && break; sleep 0.1; done
example_output=$(LD_LIBRARY_PATH="$libdir" "$work/example")
kill "$sim"
wait "$sim" 2>/dev/null
[ "$example_output" = "VORN LC-4 V2.10" ] || fail "the README's example printed '$example_output'"

echo "--- the C interface's library exports vorn_ functions only, in its version node"
outside=$(nm -D --defined-only "$libdir/libvorn.so.1" | awk '$3 !~ /^vorn_.*@@VORN_1$/ && $3 != "VORN_1" { print $3 }')
[ -z "$outside" ] || fail "libvorn.so.1 exports more than its vorn_ functions in VORN_1: $outside"
[ "$(readelf -d "$libdir/libvorn.so.1" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')" = libvorn.so.1 ] ||
    fail "libvorn's SONAME"

echo "--- C99: cc -Wall -Wextra -Werror \$(pkg-config --cflags --libs vorn) against the emulator"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$work/c-consumer" "$here/consumer/c_consumer.c" \
    $(pkg-config --cflags --libs vorn) || fail "the C consumer does not build"
LD_LIBRARY_PATH="$libdir" "$prefix/bin/vorn-sim" --link "$work/ports/COM4" --log /dev/null >"$work/sim.out" 2>&1 &
sim=$!
for _ in $(seq 50); do [ -L "$work/ports/COM4" ] && break; sleep 0.1; done
c_output=$(LD_LIBRARY_PATH="$libdir" "$work/c-consumer" 4 "$work/ports/COM5") ||
    fail "the C consumer: $c_output"
[ "$(head -n 1 <<<"$c_output")" = "VORN LC-4 V2.10" ] || fail "the C consumer printed '$c_output'"
echo "--- the README's C line: the program finds libvorn.so.1 by its run path"
c_line=$(sed -n '/^<!-- the C line, run by tests\/package\/consume.sh -->$/,/^```$/p' \
    "$here/../../README.md" | sed '1,2d;$d')
case "$c_line" in "cc app.c "*/opt/vorn/*) ;; *) fail "no C line in the README: $c_line" ;; esac
# A /usr package's libvorn finds a shared libvornlink in the system's folder
# alone, which a test's unpacked root is not: nothing to learn there.
if readelf -d "$libdir/libvorn.so.1" | grep -q 'NEEDED.*libvornlink' &&
    ! readelf -d "$libdir/libvorn.so.1" | grep -q RUNPATH; then
    echo "(skipped here: this libvorn.so.1 is a /usr package's)"
else
    c_line=${c_line//\/opt\/vorn/$prefix}
    c_line=${c_line/app.c/-std=c99 -o '$work/c-readme' '$here/consumer/c_consumer.c'}
    (unset PKG_CONFIG_PATH && eval "$c_line") || fail "the README's C line does not build: $c_line"
    c_output=$(env -u LD_LIBRARY_PATH "$work/c-readme" 4 "$work/ports/COM5" 2>&1) ||
        fail "the C program built by the README's line: $c_output"
    [ "$(head -n 1 <<<"$c_output")" = "VORN LC-4 V2.10" ] || fail "the README's C program printed '$c_output'"
fi

echo "--- Python: the installed package loads the installed library; the README's example runs"
python_dir=$(find "$prefix" -type d -path '*/dist-packages/vorn' -print -quit)
[ -n "$python_dir" ] || fail "no Python package installed"
sed -n '/^<!-- the Python example, run by tests\/package\/consume.sh -->$/,/^```$/p' "$here/../../README.md" |
    sed '1,2d;$d' >"$work/example.py"
[ "$(wc -l <"$work/example.py")" -gt 3 ] || fail "no Python example found in the README"
python_output=$(cd "$work" && env -u VORN_LIBRARY PYTHONPATH="$(dirname "$python_dir")" \
    VORN_PORT_DIR="$work/ports" /usr/bin/python3 -B example.py 4) || fail "the README's Python example"
[ "$python_output" = "VORN LC-4 V2.10" ] || fail "the README's Python example printed '$python_output'"
kill "$sim"
wait "$sim" 2>/dev/null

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
