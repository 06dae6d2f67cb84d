#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's first steps, run as they stand: in a folder whose build/linux
# is this build, with a home of the test's own.
# usage: readme_test.sh   with BUILD naming the build folder.
set -uo pipefail
: "${BUILD:?}"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-readme.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

sed -n '/^<!-- the first steps, run by tests\/e2e\/readme_test.sh -->$/,/^```$/p' \
    "$here/../../README.md" | sed '1,2d;$d' >"$work/steps.sh"
[ "$(wc -l <"$work/steps.sh")" -gt 4 ] || fail "no first steps found in the README"
mkdir -p "$work/checkout/build" "$work/home"
ln -s "$BUILD" "$work/checkout/build/linux"
out=$(cd "$work/checkout" && HOME="$work/home" timeout 60 bash -e "$work/steps.sh" </dev/null 2>&1)
status=$?
echo "$out"
[ "$status" = 0 ] || fail "the first steps ended with status $status"
[ "$(printf '%s\n' "$out" | grep -c '^VORN LC-4 V2.10$')" = 2 ] || fail "not two answers to VR"
printf '%s\n' "$out" | grep -q "^LC A 1 OK$" || fail "no answer to LC A 1"
printf '%s\n' "$out" | grep -q "Received response: VORN LC-4 V2.10" || fail "the demo did not ask"
[ ! -e "$work/home/ports/COM7" ] || fail "the emulator's port is left"

# Python from the build tree, with the emulator the first steps start.
python_line=$(sed -n '/^<!-- Python from the build tree, run by tests\/e2e\/readme_test.sh -->$/,/^```$/p' \
    "$here/../../README.md" | sed '1,2d;$d')
[ -n "$python_line" ] || fail "no Python line found in the README"
ln -s "$here/../../python" "$work/checkout/python"
if grep -q '^CMAKE_CXX_FLAGS:[A-Z]*=.*-fsanitize' "$BUILD/CMakeCache.txt"; then
    # Python cannot load a library built with a sanitizer unless its runtime comes first.
    echo "the README's Python line: not run on a sanitizer build"
else
    out=$(cd "$work/checkout" && HOME="$work/home" timeout 60 bash -e -c "
        export PATH=\"\$PWD/build/linux/sim:/usr/bin:/bin\" VORN_PORT_DIR=\"\$HOME/ports\"
        vorn-sim --port 7 --log /dev/null >/dev/null 2>&1 </dev/null & sim=\$!
        trap 'kill \$sim 2>/dev/null' EXIT
        sleep 0.5
        $python_line" </dev/null 2>&1)
    [ "$out" = "VORN LC-4 V2.10" ] || fail "the README's Python line printed: $out"
fi
# The hub on the emulator, on ports of the test's own, where the hub is built.
if [ -x "$BUILD/hub/vorn-hub" ] && command -v curl >/dev/null; then
    hub_block=$(sed -n '/^<!-- the hub on the emulator, run by tests\/e2e\/readme_test.sh -->$/,/^```$/p' \
        "$here/../../README.md" | sed '1,2d;$d')
    [ -n "$hub_block" ] || fail "no hub block found in the README"
    free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
    raw=$(free_port)
    http=$(free_port)
    hub_block=${hub_block//127.0.0.1:4001/127.0.0.1:$raw}
    hub_block=${hub_block//127.0.0.1:8080/127.0.0.1:$http}
    out=$(cd "$work/checkout" && HOME="$work/home" timeout 60 bash -e -c "$hub_block" </dev/null 2>&1)
    status=$?
    echo "$out"
    [ "$status" = 0 ] || fail "the hub block ended with status $status"
    printf '%s\n' "$out" | grep -qx "VORN LC-4 V2.10" || fail "no raw answer in the hub block"
    printf '%s\n' "$out" | grep -q '"answer":"LC A 1 OK"' || fail "no HTTP answer in the hub block"
    printf '%s\n' "$out" | grep -q '"state":"online"' || fail "no state in the hub block"
    printf '%s\n' "$out" | grep -q '"answers":\["LC A 0 OK"\]' || fail "no action's answer in the hub block"
    printf '%s\n' "$out" | grep -q '"action":"off"' || fail "no record in the hub block"
    printf '%s\n' "$out" | grep -qx 'vorn_asks_total{controller="lamp"} 3' || fail "no metrics in the hub block"
    printf '%s\n' "$out" | grep -q '^<title>' || fail "no page in the hub block"
    for _ in $(seq 30); do pgrep -f "vorn-hub --controller lamp=7@127.0.0.1:$raw" >/dev/null || break; sleep 0.1; done
    ! pgrep -f "vorn-hub --controller lamp=7@127.0.0.1:$raw" >/dev/null || fail "the hub block left its hub running"
else
    echo "the README's hub block: no vorn-hub built or no curl, not run"
fi
echo "PASS"
