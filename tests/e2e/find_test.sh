#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# vorn-cmd --list and --find on a machine of the test's own making: a sysfs
# and /dev tree with three emulators behind USB adapters (one with a stable
# by-id name), a silent device, a port another program holds, an 8250 port
# without a UART and the system console. The held port and the console
# receive nothing. Never looks at this machine's own ports.
# usage: find_test.sh   with CMD and SIM naming the two programs.
set -uo pipefail
: "${CMD:?}" "${SIM:?}"
command -v socat >/dev/null || { echo "socat is not installed: skipped"; exit 77; }
# shellcheck source=../support/sim.sh
. "$(dirname "$0")/../support/sim.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-find.XXXXXX")
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
pids=()
cleanup() {
    sim_stop
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
    exec 5>&- 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
expect() {
    if eval "$2"; then echo "ok   $1"; else echo "FAIL $1: ${3:-}"; failures=$((failures + 1)); fi
}

sys=$work/sys dev=$work/dev
mkdir -p "$sys/class/tty" "$sys/bus/drivers/ftdi_sio" "$sys/bus/drivers/cdc_acm" \
    "$sys/bus/drivers/serial8250" "$dev/serial/by-id" "$work/ports"
export VORN_SYSFS_ROOT=$sys VORN_DEV_ROOT=$dev VORN_PORT_DIR=$work/ports
# TTY DRIVER [VENDOR PRODUCT SERIAL]: a tty with its device; USB ones with the USB device above.
tty() {
    local name=$1 driver=$2 device=$sys/devices/$1
    if [ $# -gt 2 ]; then
        device=$sys/devices/usb1/$name/$name:1.0
        mkdir -p "$device"
        echo "$3" >"$sys/devices/usb1/$name/idVendor"
        echo "$4" >"$sys/devices/usb1/$name/idProduct"
        echo "$5" >"$sys/devices/usb1/$name/serial"
        echo "Maker" >"$sys/devices/usb1/$name/manufacturer"
        echo "Adapter $name" >"$sys/devices/usb1/$name/product"
    fi
    mkdir -p "$device" "$sys/class/tty/$name"
    ln -s "$device" "$sys/class/tty/$name/device"
    ln -s "$sys/bus/drivers/$driver" "$device/driver"
}
tty ttyUSB0 ftdi_sio 0403 6001 A1
tty ttyUSB1 ftdi_sio 0403 6001 A2
tty ttyACM0 cdc_acm 2341 0043 C3
tty ttyUSB2 ftdi_sio 0403 6001 H4
tty ttyACM1 cdc_acm 2341 0043 S5
tty ttyS0 serial8250
echo 0 >"$sys/class/tty/ttyS0/type"   # no UART behind it
tty ttyS1 serial8250
echo 4 >"$sys/class/tty/ttyS1/type"
mkdir -p "$sys/class/tty/console"
echo "tty0 ttyS1" >"$sys/class/tty/console/active"

for name in ttyUSB0 ttyUSB1 ttyACM0; do
    sim_start "$dev/$name" "$work/$name.log" || exit 1
done
ln -s ../../ttyUSB0 "$dev/serial/by-id/usb-Maker_Adapter_A1-if00-port0"
sim_start "$dev/ttyUSB2" "$work/ttyUSB2.log" || exit 1
# A device that takes bytes and never answers, and the console: what each receives.
for name in ttyACM1 ttyS1; do
    socat -u "pty,raw,echo=0,link=$dev/$name" "OPEN:$work/$name.bytes,creat,append" &
    pids+=($!)
done
for _ in $(seq 50); do [ -L "$dev/ttyACM1" ] && [ -L "$dev/ttyS1" ] && break; sleep 0.1; done
# The held port: a link holds it while it waits for commands that never come.
mkfifo "$work/in.fifo"
exec 5<>"$work/in.fifo"
"$CMD" "$dev/ttyUSB2" <"$work/in.fifo" >/dev/null 2>&1 &
pids+=($!)
sleep 0.3
ln -s "$dev/ttyUSB1" "$work/ports/COM4"

"$CMD" --list >"$work/list"
by_id=$dev/serial/by-id/usb-Maker_Adapter_A1-if00-port0
expect list-usb-with-stable-name "grep -qxF \"$by_id	$dev/ttyUSB0	ftdi_sio	0403:6001	A1	Maker Adapter ttyUSB0\" '$work/list'" "$(cat "$work/list")"
expect list-cdc-acm "grep -qxF \"$dev/ttyACM0	$dev/ttyACM0	cdc_acm	2341:0043	C3	Maker Adapter ttyACM0\" '$work/list'"
expect list-leaves-out-8250-without-uart "! grep -q ttyS0 '$work/list'"
expect list-port-directory-links "grep -qxF \"COM4	$work/ports/COM4	link			-> $dev/ttyUSB1\" '$work/list'"
expect list-counts "[ \$(wc -l <'$work/list') = 7 ]" "$(wc -l <"$work/list") lines"

start=$(date +%s%N)
"$CMD" --find >"$work/found" 2>"$work/err"
status=$?
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
sleep 0.3
answer="VORN LC-4 V2.10"
expect find-exit "[ $status = 0 ]" "exit $status"
expect find-answers "[ \"\$(cat '$work/found')\" = \"$dev/ttyACM0	$answer
$by_id	$answer
$dev/ttyUSB1	$answer\" ]" "$(cat "$work/found")"
expect find-asks-a-port-once "grep -qxF 'vorn-cmd: not asked: COM4: the same port as $dev/ttyUSB1' '$work/err'" "$(cat "$work/err")"
expect find-says-what-it-left "grep -qxF 'vorn-cmd: not asked: $dev/ttyUSB2: held by another program' '$work/err' && grep -qxF 'vorn-cmd: not asked: $dev/ttyS1: the system console' '$work/err'" "$(cat "$work/err")"
expect find-console-untouched "[ ! -s '$work/ttyS1.bytes' ]" "$(od -c "$work/ttyS1.bytes")"
expect find-held-untouched "! grep -q '^received' '$work/ttyUSB2.log'" "$(cat "$work/ttyUSB2.log")"
expect find-asks-the-silent-one "[ \"\$(od -An -tx1 '$work/ttyACM1.bytes' | tr -d ' \\n')\" = 02565203 ]" "$(od -An -tx1 "$work/ttyACM1.bytes")"
# All at once: the silent ports cost one wait, not one each.
expect find-in-one-wait "[ $elapsed -lt 2000 ]" "took $elapsed ms"
echo "--find took $elapsed ms for $(wc -l <"$work/list") ports"

# No answer anywhere: exit 1.
sim_stop
"$CMD" --find --timeout 100 >"$work/found" 2>/dev/null
expect find-none "[ $? = 1 ] && [ ! -s '$work/found' ]"

[ "$failures" = 0 ] || { echo "$failures failed"; exit 1; }
echo PASS
