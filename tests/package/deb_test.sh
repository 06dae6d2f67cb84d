#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the .deb packages of a Linux build and checks them as a distribution
# would: what each holds, its Depends, lintian (no error or warning), an
# install into a dpkg root of the test's own and a clean removal from it; then
# runs the demo from the unpacked packages against the emulator from there,
# and builds a consumer against the development package.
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
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
multiarch=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
shared=$(sed -n 's/^BUILD_SHARED_LIBS:[A-Z]*=//p' "$build/CMakeCache.txt")
tools=$(find "$work/out" -maxdepth 1 -name 'vorn-tools_*.deb' -print -quit)
dev=$(find "$work/out" -maxdepth 1 -name 'libvornlink-dev_*.deb' -print -quit)
lib=$(find "$work/out" -maxdepth 1 -name 'libvornlink[0-9]*_*.deb' -print -quit)
clib=$(find "$work/out" -maxdepth 1 -name 'libvorn[0-9]*_*.deb' -print -quit)
python=$(find "$work/out" -maxdepth 1 -name 'python3-vorn_*.deb' -print -quit)
hub=$(find "$work/out" -maxdepth 1 -name 'vorn-hub_*.deb' -print -quit)
[ -n "$tools" ] && [ -n "$dev" ] && [ -n "$clib" ] && [ -n "$python" ] ||
    fail "no vorn-tools, libvornlink-dev, libvorn or python3-vorn package: $(ls "$work/out")"
debs=("$tools" "$dev" "$clib" "$python")
if [ -x "$build/hub/vorn-hub" ]; then
    [ -n "$hub" ] || fail "vorn-hub is built, and no vorn-hub package made"
    debs+=("$hub")
fi
if [ "$shared" = ON ]; then
    [ -n "$lib" ] || fail "a shared build makes no library package"
    debs+=("$lib")
else
    [ -z "$lib" ] || fail "a static build makes a library package"
fi

contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }
has_all() {  # DEB PATH...
    local deb=$1 path
    shift
    contents "$deb" >"$work/contents"
    for path in "$@"; do
        grep -qxF "$path" "$work/contents" || fail "$(basename "$deb") lacks $path"
    done
}
for deb in "${debs[@]}"; do
    name=$(dpkg-deb -f "$deb" Package)
    echo "$(basename "$deb"): $(stat -c %s "$deb") bytes, $(contents "$deb" | grep -vc '/$') files"
    has_all "$deb" "/usr/share/doc/$name/copyright" "/usr/share/doc/$name/changelog.gz"
done
has_all "$tools" /usr/bin/vorn-demo /usr/bin/vorn-cmd /usr/bin/vorn-sim \
    /usr/share/man/man1/vorn-demo.1.gz /usr/share/man/man1/vorn-cmd.1.gz /usr/share/man/man1/vorn-sim.1.gz \
    /usr/share/bash-completion/completions/vorn-cmd /usr/share/bash-completion/completions/vorn-demo \
    /usr/share/bash-completion/completions/vorn-sim
has_all "$clib" "/usr/$multiarch/libvorn.so.${version%%.*}" "/usr/$multiarch/libvorn.so.$version"
if [ -n "$hub" ]; then
    has_all "$hub" /usr/bin/vorn-hub /lib/systemd/system/vorn-hub.service \
        /usr/lib/sysusers.d/vorn-hub.conf /etc/vorn/hub.toml \
        /usr/share/man/man1/vorn-hub.1.gz /usr/share/doc/vorn-hub/examples/hub.toml
    contents "$tools" | grep -q 'vorn-hub' && fail "the tools package holds the hub"
fi
has_all "$python" /usr/lib/python3/dist-packages/vorn/__init__.py \
    /usr/lib/python3/dist-packages/vorn/py.typed /usr/lib/python3/dist-packages/vorn/testing.py
case "$(dpkg-deb -f "$python" Depends)" in "python3, libvorn${version%%.*} (= $version)") ;; *)
    fail "python3-vorn Depends: $(dpkg-deb -f "$python" Depends)" ;;
esac
has_all "$dev" /usr/include/vorn/vorn.h "/usr/$multiarch/libvorn.so" "/usr/$multiarch/pkgconfig/vorn.pc"
has_all "$dev" /usr/include/vorn/serio.h /usr/include/vorn/vornio.h /usr/include/vorn/error.h \
    /usr/include/vorn/text.h /usr/include/vorn/version.h /usr/include/vorn/trace.h /usr/include/vorn/ports.h \
    "/usr/$multiarch/cmake/vornlink/vornlinkConfig.cmake" "/usr/$multiarch/cmake/vornlink/vornlinkTargets.cmake" \
    "/usr/$multiarch/pkgconfig/vornlink.pc"
if [ "$shared" = ON ]; then
    has_all "$lib" "/usr/$multiarch/libvornlink.so.${version%%.*}" "/usr/$multiarch/libvornlink.so.$version"
    has_all "$dev" "/usr/$multiarch/libvornlink.so"
    contents "$tools" | grep -q 'libvornlink' && fail "the tools package holds the library"
    case "$(dpkg-deb -f "$tools" Depends)" in *"libvornlink${version%%.*} (>= $version)"*) ;; *)
        fail "vorn-tools does not depend on the library: $(dpkg-deb -f "$tools" Depends)" ;;
    esac
    [ "$(dpkg-deb -f "$dev" Depends)" = "libvornlink${version%%.*} (= $version), libvorn${version%%.*} (= $version)" ] ||
        fail "libvornlink-dev Depends: $(dpkg-deb -f "$dev" Depends)"
else
    has_all "$dev" "/usr/$multiarch/libvornlink.a"
fi
# The port interface is the library's own business.
contents "$dev" | grep -q '/serial_port\.h$' && fail "the package installs the private port interface"
depends=$(dpkg-deb -f "$tools" Depends)
echo "vorn-tools Depends: $depends"
# The programs carry the C++ runtime in them where the link library is static.
static_runtime=$(sed -n 's/^VORN_STATIC_RUNTIME:[A-Z]*=//p' "$build/CMakeCache.txt")
if [ "$static_runtime" = ON ] && [ "$shared" != ON ]; then
    case "$depends" in *libc6*) ;; *) fail "Depends not filled from the libraries: $depends" ;; esac
    case "$depends" in *libstdc++6*) fail "the programs need the shared C++ runtime: $depends" ;; esac
else
    case "$depends" in *libc6*libstdc++6*) ;; *) fail "Depends not filled from the libraries: $depends" ;; esac
fi
# The README's install line names every package of ours that the ones it
# names depend on, so that apt finds them all (in the default build: with
# shared C++ libraries the README adds libvornlink1 in its own words).
readme=$(dirname "$0")/../../README.md
named=$(sed -n '/^<!-- the install line, checked by tests\/package\/deb_test.sh -->$/,/^```$/p' "$readme" |
    grep -o '/\([a-z0-9.+-]*\)_\*\.deb' | sed 's|^/||; s|_\*\.deb$||')
[ -n "$named" ] || fail "no install line found in the README"
if [ "$shared" != ON ]; then
    for package in $named; do
        deb=$(find "$work/out" -maxdepth 1 -name "${package}_*.deb" -print -quit)
        [ -n "$deb" ] || fail "the README installs $package, which the build does not make"
        for need in $(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | sed 's/(.*//; s/ //g' |
            grep -E '^(vorn|libvorn|python3-vorn)'); do
            echo "$named" | grep -qx "$need" || fail "the README's install line lacks $need, which $package needs"
        done
    done
fi
for deb in "${debs[@]}"; do
    for field in Description Section Maintainer; do
        [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "$(basename "$deb") has no $field"
    done
done

if command -v lintian >/dev/null; then
    # Warnings fail as errors do; what lintian only reports for information
    # (an unstripped static library, whose symbols are its users') does not.
    # Its caches in the test's own folder: it leaves them behind in TMPDIR.
    TMPDIR="$work" lintian --fail-on error,warning -I "${debs[@]}" 2>&1 | grep -v '^running with root' | tee "$work/lintian"
    [ "${PIPESTATUS[0]}" = 0 ] || fail "lintian"
else
    echo "(no lintian: the packages are not checked by it)"
fi

# Installed into a dpkg root of the test's own, and removed again.
admin="$work/dpkg-root/var/lib/dpkg"
mkdir -p "$admin/updates" "$admin/info" "$admin/triggers"
touch "$admin/status" "$admin/available"
# dpkg checks for ldconfig and start-stop-daemon on its PATH, which for a
# user is Debian's default, without the sbin folders they live in.
dpkg_root() {
    PATH="$PATH:/usr/sbin:/sbin" dpkg --root="$work/dpkg-root" --admindir="$admin" --force-not-root --force-depends \
        --force-script-chrootless --no-triggers --log=/dev/null "$@"
}
dpkg_root -i "${debs[@]}" >"$work/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$work/dpkg.log")"
[ -x "$work/dpkg-root/usr/bin/vorn-cmd" ] || fail "nothing installed"
# The Python package is byte-compiled at install, and its byte code goes with it.
ls "$work/dpkg-root/usr/lib/python3/dist-packages/vorn/__pycache__/"__init__.*.pyc >/dev/null 2>&1 ||
    fail "python3-vorn is not byte-compiled at install"
# The hub's maintainer scripts, into the scratch root (DPKG_ROOT): its user,
# its service enabled, its configuration a conffile.
if [ -n "$hub" ]; then
    hub_package=$(dpkg-deb -f "$hub" Package)
    dpkg_root -s "$hub_package" | grep -q '^ /etc/vorn/hub.toml ' || fail "hub.toml is no conffile"
    [ -L "$work/dpkg-root/etc/systemd/system/multi-user.target.wants/vorn-hub.service" ] ||
        fail "the service is not enabled on install: $(cat "$work/dpkg.log")"
    if command -v systemd-sysusers >/dev/null; then
        grep -q '^vorn-hub:' "$work/dpkg-root/etc/passwd" || fail "no user vorn-hub made"
        grep -q '^dialout:.*vorn-hub' "$work/dpkg-root/etc/group" || fail "vorn-hub is not in dialout"
    else
        echo "(no systemd-sysusers: the hub's user is not checked)"
    fi
    dpkg_root -r "$hub_package" >>"$work/dpkg.log" 2>&1 || fail "dpkg -r: $(cat "$work/dpkg.log")"
    [ -f "$work/dpkg-root/etc/vorn/hub.toml" ] || fail "a removal took the admin's configuration"
    [ ! -e "$work/dpkg-root/etc/systemd/system/multi-user.target.wants/vorn-hub.service" ] ||
        fail "the service is still enabled after removal"
fi
dpkg_root -P "$(dpkg-deb -f "$python" Package)" "$(dpkg-deb -f "$tools" Package)" \
    "$(dpkg-deb -f "$dev" Package)" "$(dpkg-deb -f "$clib" Package)" \
    ${lib:+"$(dpkg-deb -f "$lib" Package)"} ${hub:+"$(dpkg-deb -f "$hub" Package)"} \
    >>"$work/dpkg.log" 2>&1 || fail "dpkg -P: $(cat "$work/dpkg.log")"
# What stays after a purge: the hub's user, as Debian's system users stay.
left=$(find "$work/dpkg-root" -path "$admin" -prune -o -type f \
    ! -regex '.*/etc/\(passwd\|group\|shadow\|gshadow\|\.pwd\.lock\)-?' -print)
[ -z "$left" ] || fail "left after purge: $left"

for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$work/root"; done
root="$work/root/usr"
if command -v man >/dev/null; then
    for page in vorn-demo vorn-cmd vorn-sim ${hub:+vorn-hub}; do
        man -l "$root/share/man/man1/$page.1.gz" >/dev/null 2>&1 || fail "$page.1 does not format"
    done
fi

# The unpacked demo against the unpacked emulator, a whole piped session.
mkdir -p "$work/ports"
export VORN_PORT_DIR="$work/ports"
export LD_LIBRARY_PATH="$root/$multiarch"
SIM="$root/bin/vorn-sim"
# shellcheck source=../support/sim.sh
. "$here/../support/sim.sh"
trap sim_stop EXIT
sim_start "$work/ports/COM7" "$work/sim.log" || fail "the unpacked emulator"
printf '7\n 10q' | "$root/bin/vorn-demo" >"$work/demo.out" || fail "the unpacked demo failed"
grep -qx "Received response: LC A 0 OK" "$work/demo.out" || fail "no answer: $(cat "$work/demo.out")"
[ "$("$root/bin/vorn-cmd" 7 "LC A 1")" = "LC A 1 OK" ] || fail "the unpacked vorn-cmd"
# The unpacked Python package finds the unpacked library by where it was put.
[ "$(env -u VORN_LIBRARY PYTHONPATH="$root/lib/python3/dist-packages" /usr/bin/python3 -B -c \
    'import vorn; print(vorn.Link("7").ask("LC A 0"))')" = "LC A 0 OK" ] || fail "the unpacked Python package"
sim_stop
CONSUME_LIBRARY_PATH="$root/$multiarch" bash "$here/consume.sh" "$root" "$work/consume" ||
    fail "the unpacked library"

# The unpacked hub tells each broken file with its line, and a SIGHUP that
# reads a broken file keeps it running: the exceptions of the shared TOML
# library are caught, with the one C++ runtime.
if [ -n "$hub" ]; then
    config="$work/hub.toml"
    for broken in 'x = [' 'oops = "abc' '// comment' '= 1'; do
        printf '[[controller]]\nname = "lamp"\nport = "7"\n%s\n' "$broken" >"$config"
        code=0
        said=$("$root/bin/vorn-hub" --config "$config" 2>&1 </dev/null) || code=$?
        [ "$code" = 2 ] && [[ $said == *"$config:4:"* ]] ||
            fail "the unpacked hub on '$broken': exit $code, $said"
    done
    printf '[[controller]]\nname = "lamp"\nport = "7"\n' >"$config"
    "$root/bin/vorn-hub" --config "$config" </dev/null >/dev/null 2>"$work/hub.log" &
    hub_pid=$!
    for _ in $(seq 50); do grep -q "vorn-hub: ready" "$work/hub.log" && break; sleep 0.1; done
    printf 'x = [\n' >>"$config"
    kill -HUP "$hub_pid"
    for _ in $(seq 50); do grep -q "kept as it was" "$work/hub.log" && break; sleep 0.1; done
    kill -0 "$hub_pid" 2>/dev/null && grep -q "$config:4:" "$work/hub.log" ||
        fail "the unpacked hub at SIGHUP with a broken file: $(cat "$work/hub.log")"
    kill -TERM "$hub_pid"
    wait "$hub_pid" || fail "the unpacked hub did not stop cleanly"
fi

# The unpacked unit as systemd reads it, and how exposed it leaves the host.
if [ -n "$hub" ] && command -v systemd-analyze >/dev/null; then
    unit="$work/root/lib/systemd/system/vorn-hub.service"
    mkdir -p "$work/unit"
    sed "s|^ExecStart=/usr/bin/vorn-hub|ExecStart=$root/bin/vorn-hub|" "$unit" >"$work/unit/vorn-hub.service" ||
        fail "no unit unpacked at $unit"
    systemd-analyze verify --man=no "$work/unit/vorn-hub.service" >"$work/verify" 2>&1 ||
        fail "systemd-analyze verify: $(cat "$work/verify")"
    systemd-analyze security --offline=true --threshold=25 "$work/unit/vorn-hub.service" \
        >"$work/security" 2>&1 || fail "the unit's exposure is above 2.5: $(tail -1 "$work/security")"
    tail -1 "$work/security"
else
    echo "(no systemd-analyze: the unit is not checked by it)"
fi
