#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The link and the emulator against a serial peer that is not ours: pyserial.

As a device: pyserial holds one end of a socat pseudo-terminal pair and plays
the controller, checking the exact bytes each command arrives as; vorn-cmd
talks to the other end. As a client: pyserial talks to vorn-sim the way any
serial program would, and competes with the link for the port.

usage: peer_test.py   with CMD and SIM naming vorn-cmd and vorn-sim; with
CMD_RUNNER set (the Wine wrapper), CMD is the Windows build, its port lives in
Wine's device folder, and only the device cases run (Wine does not enforce
exclusive opening).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import termios
import threading
import time

try:
    import serial
except ImportError:
    print("python3-serial (pyserial) is not installed: skipped")
    sys.exit(77)

STX, ETX = b"\x02", b"\x03"
CMD = os.environ["CMD"]
SIM = os.environ.get("SIM", "")
RUNNER = [os.environ["CMD_RUNNER"]] if os.environ.get("CMD_RUNNER") else []
# A UTF-8 locale's text goes out in its encoding; under Wine in the ANSI code
# page that Wine gives the locale, Western for C.UTF-8.
ENCODING = "cp1252" if RUNNER else "utf-8"
PORT = os.environ["PEER_TEST_PORT"]  # handed out by the build
failures = []


def check(name, ok, detail):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail))
    if not ok:
        failures.append(name)


def wait_for(predicate, seconds=5.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


def read_frame(port, seconds, given_up=None):
    """Bytes up to and including the first ETX, or what came before the time
    ran out or `given_up` was set."""
    got = b""
    deadline = time.monotonic() + seconds
    while not got.endswith(ETX) and time.monotonic() < deadline:
        if given_up is not None and given_up.is_set():
            break
        got += port.read(1)
    return got


class PtyPair:
    """Two pseudo-terminals wired to each other by socat, a null-modem line."""

    def __init__(self, ours, theirs):
        self.links = (ours, theirs)
        self.process = subprocess.Popen(
            ["socat", f"pty,raw,echo=0,link={ours}", f"pty,raw,echo=0,link={theirs}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: all(os.path.islink(p) for p in self.links)):
            raise RuntimeError("socat made no pseudo-terminal pair")

    def close(self):
        end(self.process)


def end(process):
    """Ends a process the test started within a bound: asked, then killed."""
    process.terminate()
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(5)


def device_cases(work):
    """pyserial answers as the controller; each row: vorn-cmd's arguments
    and locale, the frame the device must receive, its answer in pieces, and
    what vorn-cmd must print and end with."""
    rows = [
        ("frames-exactly", ["VR"], "C.UTF-8", STX + b"VR" + ETX,
         [STX + b"VORN", b" pyserial", ETX], 0, b"VORN pyserial\n", b""),
        ("fixed-schedule", ["--fixed", "LC A 1"], "C.UTF-8", STX + b"LC A 1" + ETX,
         [STX + b"LC A 1 OK" + ETX], 0, b"LC A 1 OK\n", b""),
        ("non-ascii-command-whole", ["café"], "C.UTF-8", STX + "café".encode(ENCODING) + ETX,
         [STX + "Grüße".encode(ENCODING) + ETX], 0, "Grüße\n".encode(ENCODING), b""),
        ("plain-locale-every-byte", ["VR"], "C", STX + b"VR" + ETX,
         [STX + b"Gr\xfc\xdfe \x80\xff" + ETX], 0, b"Gr\xfc\xdfe \x80\xff\n", b""),
        ("answer-not-a-frame", ["VR"], "C.UTF-8", STX + b"VR" + ETX,
         [b"\nVR OK" + ETX], 1, b"", b"++ Error -1014: Incomplete or no response from VORN on "),
        # A line whose last owner left software flow control on: XON and
        # XOFF are bytes of the answer all the same.
        ("xon-xoff-left-on", ["VR"], "C", STX + b"VR" + ETX,
         [STX + b"A\x13B\x11C" + ETX], 0, b"A\x13B\x11C\n", b""),
    ]
    for name, arguments, locale, expected_frame, pieces, status, out, err in rows:
        *options, command = arguments
        ours = our_end(work)
        pair = PtyPair(ours, f"{work}/device")
        if name == "xon-xoff-left-on":
            leave_flow_control_on(ours)
        received = []
        ready, client_done = threading.Event(), threading.Event()

        def device():
            # pyserial empties the input when it opens: it must be there first.
            with serial.Serial(f"{work}/device", 115200, timeout=0.05) as line:
                ready.set()
                # A Windows program under Wine may take seconds to start on a busy machine.
                received.append(read_frame(line, 20.0, client_done))
                for piece in pieces:
                    line.write(piece)
                    line.flush()
                    time.sleep(0.03)
                # A closed end would hang up the line before the answer is read.
                client_done.wait(30)

        thread = threading.Thread(target=device)
        thread.start()
        ready.wait(5)
        env = dict(os.environ, VORN_PORT_DIR=work, LC_ALL=locale)
        try:
            result = subprocess.run([*RUNNER, CMD, *options, PORT, command], env=env,
                                    capture_output=True, timeout=20)
        finally:
            client_done.set()
            thread.join()
            pair.close()
        problems = []
        if received != [expected_frame]:
            problems.append(f"device got {received!r}, expected {expected_frame!r}")
        if result.returncode != status:
            problems.append(f"exit {result.returncode}, expected {status}")
        if RUNNER:
            result.stdout = result.stdout.replace(b"\r\n", b"\n")
        if result.stdout != out:
            problems.append(f"stdout {result.stdout!r}, expected {out!r}")
        if not result.stderr.startswith(err) or (not err and result.stderr):
            problems.append(f"stderr {result.stderr!r}, expected {err!r}...")
        check("device " + name, not problems, "; ".join(problems))


def leave_flow_control_on(path):
    """Sets software flow control on the terminal, as a program that had
    the port before would have left it."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        attributes = termios.tcgetattr(fd)
        attributes[0] |= termios.IXON | termios.IXOFF
        termios.tcsetattr(fd, termios.TCSANOW, attributes)
    finally:
        os.close(fd)


def our_end(work):
    if RUNNER:
        ours = f"{os.environ['WINEPREFIX']}/dosdevices/com{PORT}"
        if os.path.lexists(ours):
            os.unlink(ours)
        return ours
    return f"{work}/COM{PORT}"


class TailDevice:
    """pyserial as a device that sends more after each answer's ETX (a line
    end, or the frame again), `delay_ms` later."""

    def __init__(self, work, tail, delay_ms):
        self.pair = PtyPair(our_end(work), f"{work}/device")
        self.ready, self.client_done = threading.Event(), threading.Event()
        self.thread = threading.Thread(target=self.serve, args=(work, tail, delay_ms))
        self.thread.start()
        self.ready.wait(5)

    def serve(self, work, tail, delay_ms):
        with serial.Serial(f"{work}/device", 115200, timeout=0.05) as line:
            self.ready.set()
            for i in range(3):
                if not read_frame(line, 20.0, self.client_done).endswith(ETX):
                    return
                answer = STX + b"A%d" % i + ETX
                more = answer if tail is None else tail
                if not delay_ms:
                    # At once: in the same write, as firmware sends it. (Two
                    # writes would go through the pair's relay as two, and a
                    # busy machine can hold the second back for longer than
                    # the line's window: that is a late tail, tested below.)
                    line.write(answer + more)
                    line.flush()
                    continue
                line.write(answer)
                # (A flush waits on a pseudo-terminal until the far end has read.)
                line.flush()
                time.sleep(delay_ms / 1000)
                line.write(more)
                line.flush()
            self.client_done.wait(30)

    def close(self):
        self.client_done.set()
        self.thread.join()
        self.pair.close()


TAILS = [("line-end", b"\r\n"), ("frame-again", None)]


def tail_cases(work):
    """Every command gets its own answer, in both receive modes: a tail that
    follows at once needs no setting, a later one --tail-wait."""
    env = dict(os.environ, VORN_PORT_DIR=work)
    for tail_name, tail in TAILS:
        for delay_ms in [0, 5, 20, 80]:
            for options in [[], ["--fixed"]]:
                wait = ["--tail-wait", "100"] if delay_ms else []
                device = TailDevice(work, tail, delay_ms)
                try:
                    result = subprocess.run(
                        [*RUNNER, CMD, *options, *wait, PORT, "VR", "VR", "VR"],
                        env=env, capture_output=True, timeout=40)
                finally:
                    device.close()
                out = result.stdout.replace(b"\r\n", b"\n")
                check(f"tail {tail_name} after {delay_ms} ms {' '.join(options + wait) or 'fast'}",
                      result.returncode == 0 and out == b"A0\nA1\nA2\n" and not result.stderr,
                      f"exit {result.returncode}, stdout {out!r}, stderr {result.stderr!r}")


def late_tail_told_cases(work):
    """Without --tail-wait, a tail later than the link watches for is seen at
    a purge: the fast mode refuses the command with -1015 and names the
    setting, rather than risk a shifted answer. The commands come on
    standard input, slower than the tails: the first look after the first
    answer, made only when the second command comes, takes what waits for a
    tail sent at once, so the third command is the one refused; no answer
    is shifted on the way."""
    env = dict(os.environ, VORN_PORT_DIR=work)
    for tail_name, tail in TAILS:
        device = TailDevice(work, tail, 20)
        try:
            client = subprocess.Popen([*RUNNER, CMD, PORT], env=env, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            for _ in range(3):
                client.stdin.write(b"VR\n")
                client.stdin.flush()
                time.sleep(0.3 if RUNNER else 0.15)
            out, err = client.communicate(timeout=40)
        except BrokenPipeError:
            out, err = client.communicate(timeout=40)
        finally:
            device.close()
        out = out.replace(b"\r\n", b"\n")
        check(f"late tail {tail_name} told without --tail-wait",
              client.returncode == 1 and out == b"A0\nA1\n" and b"++ Error -1015: " in err
              and b"--tail-wait" in err,
              f"exit {client.returncode}, stdout {out!r}, stderr {err!r}")


def client_cases(work):
    port = f"{work}/COM{PORT}"
    log = open(f"{work}/sim.log", "w")
    sim = subprocess.Popen([SIM, "--link", port], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=log)
    try:
        if not wait_for(lambda: os.path.islink(port)):
            check("client emulator starts", False, "no link at " + port)
            return
        env = dict(os.environ, VORN_PORT_DIR=work)

        with serial.Serial(port, 115200, timeout=0.05, exclusive=True) as line:
            line.write(STX + b"VR" + ETX)
            answer = read_frame(line, 3.0)
            time.sleep(0.2)
            rest = line.read(64)
            check("client gets one answer frame and no echo",
                  answer == STX + b"VORN LC-4 V2.10" + ETX and rest == b"",
                  f"answer {answer!r}, then {rest!r}")

            busy = subprocess.run([CMD, PORT, "VR"], env=env, capture_output=True, timeout=20)
            check("link refused while pyserial holds the port",
                  busy.returncode == 1 and b"-1001" in busy.stderr
                  and b"Device or resource busy" in busy.stderr,
                  f"exit {busy.returncode}, stderr {busy.stderr!r}")

        free = subprocess.run([CMD, PORT, "VR"], env=env, capture_output=True, timeout=20)
        check("link opens once pyserial let go",
              free.returncode == 0 and free.stdout == b"VORN LC-4 V2.10\n",
              f"exit {free.returncode}, stdout {free.stdout!r}, stderr {free.stderr!r}")

        # The link holds the port while it waits for commands on its input.
        holder = subprocess.Popen([CMD, PORT], env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        holder.stdin.write(b"VR\n")
        holder.stdin.flush()
        first = holder.stdout.readline()
        try:
            serial.Serial(port, 115200, exclusive=True).close()
            exclusive_refused = False
        except serial.SerialException:
            exclusive_refused = True
        # Without asking for exclusivity only root gets past the terminal's
        # exclusive mode.
        try:
            serial.Serial(port, 115200).close()
            plain_opened = True
        except serial.SerialException:
            plain_opened = False
        out, err = holder.communicate(b"LC A 0\n", timeout=20)
        check("pyserial refused while the link holds the port",
              first == b"VORN LC-4 V2.10\n" and exclusive_refused
              and plain_opened == (os.geteuid() == 0)
              and holder.returncode == 0 and out == b"LC A 0 OK\n",
              f"first {first!r}, exclusive refused {exclusive_refused}, plain opened "
              f"{plain_opened} as uid {os.geteuid()}, exit {holder.returncode}, "
              f"out {out!r}, err {err!r}")
    finally:
        end(sim)
        log.close()


def main():
    if shutil.which("socat") is None:
        print("socat is not installed: skipped")
        return 77
    work = tempfile.mkdtemp(prefix="vorn-peer.")
    try:
        device_cases(work)
        tail_cases(work)
        late_tail_told_cases(work)
        if not RUNNER:
            client_cases(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"{len(failures)} failed")
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
