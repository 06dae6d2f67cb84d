#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds vorn with a shared link library, installs it and uses it; then
# packs it for /usr and checks the packages, the library's among them.
# usage: shared_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1
work=$2
rm -rf "$work"
cmake -S "$source_dir" -B "$work/build" -DBUILD_SHARED_LIBS=ON -DVORN_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$work/build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
library=$(find "$work/prefix" -name 'libvornlink.so.*.*' -print -quit)
[ -n "$library" ] || { echo "FAIL: no versioned libvornlink.so"; exit 1; }
soname=$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
echo "library $(basename "$library"), soname $soname"
[ "$soname" = "libvornlink.so.$(sed -n 's/^#define VORN_VERSION_MAJOR //p' \
    "$work/prefix/include/vorn/version.h")" ] || { echo "FAIL: soname $soname"; exit 1; }
libraries=$(ldd "$work/prefix/bin/vorn-demo")
case "$libraries" in *"libvornlink.so."*" => $work/prefix/"*) ;; *)
    echo "FAIL: the installed vorn-demo does not find its library"; echo "$libraries"; exit 1 ;;
esac
bash "$(dirname "$0")/exported_symbols.sh" "$library" "$work/prefix/include"
bash "$(dirname "$0")/consume.sh" "$work/prefix" "$work/consume"
# Built for /usr, as a distribution builds it, the packages include the
# library's own: the programs find it in the system's folder, with no RPATH.
cmake "$work/build" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$work/build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
DESTDIR="$work/staged" cmake --install "$work/build" >/dev/null
if readelf -d "$work/staged/usr/bin/vorn-demo" | grep -q 'R.*PATH'; then
    echo "FAIL: a program built for /usr carries an RPATH"; exit 1
fi
exec bash "$(dirname "$0")/deb_test.sh" "$work/build" "$work/deb"
