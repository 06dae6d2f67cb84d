#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""pyserial's RFC 2217 client against vorn-sim --listen --rfc2217: the
emulator's side of the protocol as another implementation speaks it.
SIM names the emulator, SIM_RUNNER the Wine wrapper for the Windows one. Loopback only; every wait is bounded."""
import os
import re
import subprocess
import sys
import tempfile
import time

try:
    import serial
except ImportError:
    print("no pyserial: skipped")
    sys.exit(77)


def read_frame(port):
    answer = b""
    deadline = time.monotonic() + 3
    while not answer.endswith(b"\x03") and time.monotonic() < deadline:
        answer += port.read(1)
    return answer


def main():
    with tempfile.TemporaryDirectory(prefix="vorn-pyserial-rfc2217.") as work:
        return run(work)


def run(work):
    log = os.path.join(work, "sim.log")
    runner = [os.environ["SIM_RUNNER"]] if os.environ.get("SIM_RUNNER") else []
    # Wine reads a command line in the locale's encoding, the Windows
    # emulator in its code page: in UTF-8 the bytes are the characters.
    answer = "X\xff=Y\xff".encode("utf-8" if runner else "latin-1")
    environment = dict(os.environ, LC_ALL="C.UTF-8", XDG_RUNTIME_DIR=work)
    sim = subprocess.Popen(runner + [os.environ["SIM"], "--listen", "127.0.0.1:0", "--rfc2217",
                            "--log", log, "--answer", answer],
                           stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                           env=environment)
    failures = []
    try:
        banner = sim.stdout.readline()
        port_number = re.search(r"tcp 127\.0\.0\.1:(\d+)", banner).group(1)
        url = "rfc2217://127.0.0.1:%s" % port_number
        # Opening negotiates the options and sets baud rate, data size,
        # parity, stop bits and the control lines; each must be answered.
        port = serial.serial_for_url(url, baudrate=115200, timeout=1)
        for command, expected in [(b"VR", b"VORN LC-4 V2.10"), (b"LC A 1", b"LC A 1 OK"),
                                  ("X\xff".encode("latin-1"), "Y\xff".encode("latin-1"))]:
            port.reset_input_buffer()  # PURGE-DATA, which waits for its answer
            port.write(b"\x02" + command + b"\x03")
            answer = read_frame(port)
            if answer != b"\x02" + expected + b"\x03":
                failures.append("%r answered %r" % (command, answer))
        port.baudrate = 9600  # a change while open is answered too
        # One client at a time: a second one is turned away, not left waiting.
        try:
            serial.serial_for_url(url, baudrate=115200, timeout=1).close()
            failures.append("a second client was let in")
        except (serial.SerialException, OSError):
            pass
        port.close()
        # The next client negotiates afresh.
        port = serial.serial_for_url(url, baudrate=115200, timeout=1)
        port.write(b"\x02VR\x03")
        if read_frame(port) != b"\x02VORN LC-4 V2.10\x03":
            failures.append("the second session got no answer")
        port.close()
    except Exception as error:  # pylint: disable=broad-except
        failures.append("%s: %s" % (type(error).__name__, error))
    finally:
        sim.terminate()
        sim.wait(timeout=5)
    with open(log, encoding="latin-1") as text:
        frames = re.findall(r'^received "(.*)"$', text.read(), re.M)
    if frames != ["VR", "LC A 1", "X\\xff", "VR"]:
        failures.append("the emulator received %r" % frames)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
