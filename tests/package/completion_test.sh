#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion, loaded in bash and asked as bash asks it: options,
# the ports vorn-cmd --list gives and the port directory's COMn, the
# emulator's flags from its --help.
# usage: completion_test.sh BUILD_DIR WORK_DIR
set -uo pipefail
build=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work/bin" "$work/ports" "$work/sys/class/tty" "$work/dev"
ln -s "$build/app/vorn-cmd" "$work/bin/vorn-cmd"
ln -s "$build/app/vorn-demo" "$work/bin/vorn-demo"
ln -s "$build/sim/vorn-sim" "$work/bin/vorn-sim"
[ -x "$build/hub/vorn-hub" ] && ln -s "$build/hub/vorn-hub" "$work/bin/vorn-hub"
ln -s /dev/null "$work/ports/COM7"
failures=0
# WORDS...: what the completion offers for the last word.
complete_words() {
    PATH="$work/bin:$PATH" VORN_PORT_DIR="$work/ports" VORN_SYSFS_ROOT="$work/sys" \
        VORN_DEV_ROOT="$work/dev" bash -c '
        . "$1"; shift
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        func=$(complete -p "$1" | sed "s/.*-F \([^ ]*\) .*/\1/")
        "$func"; [ ${#COMPREPLY[@]} = 0 ] || printf "%s\n" "${COMPREPLY[@]}"' _ "$here/../../doc/completion/vorn" "$@" | sort | tr '\n' ' '
}
expect() {  # NAME GOT WANTED
    if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: '$2', expected '$3'"; failures=$((failures + 1)); fi
}
expect cmd-options "$(complete_words vorn-cmd --f)" "--find --fixed "
expect cmd-ports "$(complete_words vorn-cmd '')" "7 COM7 rfc2217:// socket:// "
expect cmd-address "$(complete_words vorn-cmd rf)" "rfc2217:// "
expect cmd-no-ports-after-the-port "$(complete_words vorn-cmd 7 '')" ""
expect cmd-timeout-value "$(complete_words vorn-cmd --timeout '')" ""
expect cmd-all-options "$(complete_words vorn-cmd --)" \
    "--find --fixed --help --list --tail-wait --timeout --trace --trace= --version "
expect demo-options "$(complete_words vorn-demo --)" "--help --trace --trace= --version "
expect demo-trace-file "$(complete_words vorn-demo --trace=/dev/nul)" "--trace=/dev/null "
expect demo-ports "$(complete_words vorn-demo C)" "COM7 "
expect sim-flags "$(complete_words vorn-sim --split)" "--split --split-pause --split-random "
expect sim-short-help "$(complete_words vorn-sim -h)" "-h "
if [ -x "$build/hub/vorn-hub" ]; then
    expect hub-options "$(complete_words vorn-hub --mq)" "--mqtt --mqtt-keepalive "
    expect hub-all-options "$(complete_words vorn-hub --)" \
        "--config --controller --fixed --help --http --mqtt --mqtt-keepalive --name --timeout --token-file --version "
    expect hub-config-file "$(complete_words vorn-hub --config /dev/nul)" "/dev/null "
    expect hub-controller-port "$(complete_words vorn-hub --controller lamp=C)" "lamp=COM7 "
    expect hub-no-value "$(complete_words vorn-hub --http '')" ""
fi
[ -n "$(complete_words vorn-sim --hang)" ] || { echo "FAIL sim-hangup: none"; failures=$((failures + 1)); }
[ "$failures" = 0 ] || { echo "$failures failed"; exit 1; }
echo PASS
