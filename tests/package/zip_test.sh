#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the .zip of the Windows build, checks what it holds, unpacks it and
# runs a session of its vorn-demo.exe against its vorn-sim.exe under Wine,
# over a socat null-modem pair.
# usage: zip_test.sh BUILD_DIR WORK_DIR   (with WINEPREFIX and SIM_RUNNER set)
set -uo pipefail
build=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G ZIP -B "$work/out" >/dev/null) || fail "cpack"
zip=$(find "$work/out" -maxdepth 1 -name 'vorn-*.zip' -print -quit)
[ -n "$zip" ] || fail "no .zip made"
echo "$(basename "$zip"): $(stat -c %s "$zip") bytes"
(cd "$work" && cmake -E tar xf "$zip") || fail "unpacking"
top="$work/$(basename "$zip" .zip)"
for path in bin/vorn-demo.exe bin/vorn-cmd.exe bin/vorn-sim.exe bin/vorn-hub.exe hub.toml \
    lib/libvornlink.a README.txt \
    doc/vorn-demo.txt doc/vorn-cmd.txt doc/vorn-sim.txt \
    include/vorn/serio.h include/vorn/version.h lib/cmake/vornlink/vornlinkConfig.cmake \
    lib/pkgconfig/vornlink.pc LICENSE.txt include/vorn/trace.h include/vorn/ports.h \
    bin/vorn.dll lib/libvorn.dll.a include/vorn/vorn.h lib/pkgconfig/vorn.pc \
    python/vorn/__init__.py python/vorn/_native.py python/vorn/testing.py python/vorn/py.typed \
    python/vorn/_installed.py; do
    [ -f "$top/$path" ] || fail "the package lacks $path"
done

# The manuals read as plain text: no formatting bytes left, Windows line ends.
for page in vorn-demo vorn-cmd vorn-sim; do
    text="$top/doc/$page.txt"
    grep -q "^NAME" "$text" || fail "$page.txt has no NAME section"
    LC_ALL=C grep -q $'[\x08\x1b]' "$text" && fail "$page.txt holds formatting bytes"
    [ "$(grep -c $'\r$' "$text")" = "$(wc -l <"$text")" ] || fail "$page.txt has lines without CR LF"
done
grep -q "null-modem" "$top/README.txt" || fail "README.txt says nothing of the null-modem pair"
grep -q "vorn-hub.exe --controller" "$top/README.txt" || fail "README.txt says nothing of the hub"
# The hub needs only the system's DLLs.
objdump=$(command -v x86_64-w64-mingw32-objdump || true)
if [ -n "$objdump" ]; then
    needed=$("$objdump" -p "$top/bin/vorn-hub.exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort)
    for dll in $needed; do
        case $dll in
            advapi32.dll | kernel32.dll | msvcrt.dll | mswsock.dll | ws2_32.dll) ;;
            *) fail "vorn-hub.exe needs $dll" ;;
        esac
    done
fi

# A Windows program with a CString of its own (as MFC and ATL have) builds
# against the unpacked library and runs.
mingw=$(command -v x86_64-w64-mingw32-g++-posix || command -v x86_64-w64-mingw32-g++)
if [ -n "$mingw" ]; then
    "$mingw" -std=c++17 -Wall -Wextra -Werror -static -o "$work/own-cstring.exe" \
        "$here/consumer/own_cstring.cpp" -I"$top/include" -L"$top/lib" -lvornlink -lws2_32 ||
        fail "a global CString of the program's own clashes"
    "$SIM_RUNNER" "$work/own-cstring.exe" || fail "the program with its own CString"
fi

SIM="$top/bin/vorn-sim.exe"
# shellcheck source=../support/sim.sh
. "$here/../support/sim.sh"
trap sim_stop EXIT
port=${ZIP_TEST_PORT:?set ZIP_TEST_PORT to the port of the test}
sim_start "wine:com$port" "$work/sim.log" || fail "the unpacked emulator"
printf '%s\r\n 10q' "$port" | "$SIM_RUNNER" "$top/bin/vorn-demo.exe" | tr -d '\r' >"$work/demo.out" ||
    fail "the unpacked demo failed"
grep -qx "Received response: LC A 0 OK" "$work/demo.out" || fail "no answer: $(cat "$work/demo.out")"
grep -qx "Received response: IY A 200 OK" "$work/demo.out" || fail "no answer to IY A 200"
# A C program against the unpacked vorn.dll and its import library.
if [ -n "$mingw" ]; then
    "${mingw%++*}cc${mingw##*++}" -std=c99 -Wall -Wextra -Werror -o "$work/c-consumer.exe" \
        "$here/consumer/c_consumer.c" -I"$top/include" -L"$top/lib" -lvorn ||
        fail "a C program does not build against vorn.dll"
    cp "$top/bin/vorn.dll" "$work/"
    c_output=$("$SIM_RUNNER" "$work/c-consumer.exe" "$port" 99 | tr -d '\r')
    [ "$(head -n 1 <<<"$c_output")" = "VORN LC-4 V2.10" ] || fail "the C program printed '$c_output'"
fi
grep -q '"../../bin/vorn.dll"' "$top/python/vorn/_installed.py" ||
    fail "the Python package does not know where vorn.dll is: $(cat "$top/python/vorn/_installed.py")"
echo "PASS"
