#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the .deb of a Linux build, checks what it holds, unpacks it into a
# scratch folder and runs the demo from there against the emulator from there.
# usage: deb_test.sh BUILD_DIR WORK_DIR
set -uo pipefail
build=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
command -v dpkg-deb >/dev/null || { echo "dpkg-deb is not installed: skipped"; exit 77; }
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null) || fail "cpack"
deb=$(find "$work/out" -maxdepth 1 -name 'vorn_*.deb' -print -quit)
[ -n "$deb" ] || fail "no .deb made"
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
for path in /usr/bin/vorn-demo /usr/bin/vorn-cmd /usr/bin/vorn-sim \
    /usr/lib/libvornlink.a /usr/include/vorn/serio.h /usr/include/vorn/vornio.h \
    /usr/include/vorn/error.h /usr/include/vorn/text.h /usr/include/vorn/version.h /usr/lib/cmake/vornlink/vornlinkConfig.cmake \
    /usr/lib/cmake/vornlink/vornlinkConfigVersion.cmake /usr/lib/cmake/vornlink/vornlinkTargets.cmake \
    /usr/lib/pkgconfig/vornlink.pc /usr/share/man/man1/vorn-demo.1 /usr/share/man/man1/vorn-cmd.1 \
    /usr/share/man/man1/vorn-sim.1 /usr/share/doc/vorn/copyright /usr/include/vorn/trace.h \
    /usr/include/vorn/ports.h /usr/share/bash-completion/completions/vorn-cmd; do
    grep -qxF "$path" "$work/contents" || fail "the package lacks $path"
done
# The port interface is the library's own business.
if grep -q '^/usr/include/vorn/serial_port\.h$' "$work/contents"; then
    fail "the package installs the private port interface"
fi
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
case "$depends" in *libc6*libstdc++6*) ;; *) fail "Depends not filled from the libraries: $depends" ;; esac

dpkg-deb -x "$deb" "$work/root"
root="$work/root/usr"
if command -v man >/dev/null; then
    for page in vorn-demo vorn-cmd vorn-sim; do
        man -l "$root/share/man/man1/$page.1" >/dev/null 2>&1 || fail "$page.1 does not format"
    done
fi

# The unpacked demo against the unpacked emulator, a whole piped session.
mkdir -p "$work/ports"
export VORN_PORT_DIR="$work/ports"
SIM="$root/bin/vorn-sim"
# shellcheck source=../../tools/lib/sim.sh
. "$here/../../tools/lib/sim.sh"
trap sim_stop EXIT
sim_start "$work/ports/COM7" "$work/sim.log" || fail "the unpacked emulator"
printf '7\n 10q' | "$root/bin/vorn-demo" >"$work/demo.out" || fail "the unpacked demo failed"
grep -qx "Received response: LC A 0 OK" "$work/demo.out" || fail "no answer: $(cat "$work/demo.out")"
[ "$("$root/bin/vorn-cmd" 7 "LC A 1")" = "LC A 1 OK" ] || fail "the unpacked vorn-cmd"
sim_stop
bash "$here/consume.sh" "$root" "$work/consume" || fail "the unpacked library"
