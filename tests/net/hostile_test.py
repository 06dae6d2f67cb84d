#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Hostile peers on the loopback address, as an attacker would play them:
servers against vorn-cmd (the link as a client) and clients against
vorn-sim --listen. Each case asserts the exit status and message, the time
taken against its bound, and the peak memory.

usage: hostile_test.py CASE   (CASE from CASES below; "all" runs every one)
with CMD and SIM naming vorn-cmd and vorn-sim, and RESOLVER_PRELOAD the
resolver for the names the resolver cases use."""
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

IAC, DONT, DO, WONT, WILL, SB, SE, NOP = 255, 254, 253, 252, 251, 250, 240, 241
COM_PORT = 44
STX, ETX = b"\x02", b"\x03"
CMD = os.environ.get("CMD", "")
SIM = os.environ.get("SIM", "")
failures = []


def check(name, ok, detail):
    print(("ok   " if ok else "FAIL ") + name + ": " + detail)
    if not ok:
        failures.append(name)


def subneg(body):
    return bytes([IAC, SB, COM_PORT]) + body.replace(b"\xff", b"\xff\xff") + bytes([IAC, SE])


def run_cmd(args, timeout=20, env=None):
    """vorn-cmd with ARGS: (exit status, stdout, stderr, seconds, peak KiB)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.monotonic()
        process = subprocess.Popen([CMD] + args, stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=err, env=env)
        killer = threading.Timer(timeout, process.kill)
        killer.start()
        _, status, usage = os.wait4(process.pid, 0)
        killer.cancel()
        seconds = time.monotonic() - start
        process.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return process.returncode, out.read(), err.read(), seconds, usage.ru_maxrss


class Server:
    """A TCP server on 127.0.0.1 that plays `script(connection)` for each
    client, on a thread, until closed; every socket wait is bounded."""

    def __init__(self, script, backlog=4):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(backlog)
        self.port = self.listener.getsockname()[1]
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.serve, args=(script,), daemon=True)
        self.thread.start()

    def serve(self, script):
        self.listener.settimeout(0.2)
        while not self.done.is_set():
            try:
                connection, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            connection.settimeout(0.5)
            try:
                script(connection, self.done)
            except OSError:
                pass
            finally:
                connection.close()

    def close(self):
        self.done.set()
        self.thread.join(5)
        self.listener.close()


def read_until(connection, wanted, seconds=3.0):
    got = b""
    deadline = time.monotonic() + seconds
    while wanted not in got and time.monotonic() < deadline:
        try:
            piece = connection.recv(4096)
        except socket.timeout:
            continue
        if not piece:
            break
        got += piece
    return got


def flood(connection, done, chunk, seconds=25):
    """Sends `chunk` over and over until the client goes or the test ends."""
    connection.settimeout(0.2)
    deadline = time.monotonic() + seconds
    while not done.is_set() and time.monotonic() < deadline:
        try:
            connection.sendall(chunk)
        except socket.timeout:
            continue


MIB = 1024 * 1024
MOST_KIB = 64 * 1024  # the link's peak memory, with its C++ runtime and all


def link_line_flood():
    """Agrees to the COM port option, then floods line data and never
    answers a setting: the open fails at the settings' 1 s bound."""
    def script(connection, done):
        read_until(connection, bytes([IAC, WILL, COM_PORT]))
        connection.sendall(bytes([IAC, DO, COM_PORT]))
        flood(connection, done, b"x" * 65536)
    server = Server(script)
    try:
        status, _, err, seconds, peak = run_cmd([f"rfc2217://127.0.0.1:{server.port}", "VR"])
    finally:
        server.close()
    check("link: line data flood while settings are awaited",
          status == 1 and b"++ Error -1003: " in err and seconds < 3 and peak < MOST_KIB,
          f"exit {status}, {seconds:.1f} s, {peak} KiB, stderr {err[:200]!r}")


def link_telnet_flood(name, chunk):
    def script(connection, done):
        read_until(connection, bytes([IAC, WILL, COM_PORT]))
        flood(connection, done, chunk)
    server = Server(script)
    try:
        status, _, err, seconds, peak = run_cmd([f"rfc2217://127.0.0.1:{server.port}", "VR"])
    finally:
        server.close()
    check(f"link: {name} while the option is awaited",
          status == 1 and b"++ Error -1001: " in err and b"Connection timed out" in err
          and 2.5 < seconds < 5 and peak < MOST_KIB,
          f"exit {status}, {seconds:.1f} s, {peak} KiB, stderr {err[:200]!r}")


def link_nop_flood():
    link_telnet_flood("IAC NOP flood", bytes([IAC, NOP]) * 32768)


def link_endless_subnegotiation():
    link_telnet_flood("a sub-negotiation that never ends",
                      bytes([IAC, SB, COM_PORT]) + b"\x01" * 65536)


def link_slow_purge_answers():
    """Answers each purge after 190 ms, and each command with its frame and
    a CR LF 20 ms later: every answer is the command's own, each command
    within its bounds."""
    def script(connection, done):
        read_until(connection, bytes([IAC, WILL, COM_PORT]))
        connection.sendall(bytes([IAC, DO, COM_PORT]))
        read_until(connection, subneg(b"\x02\x08"))
        connection.sendall(subneg(b"\x65\x00\x01\xc2\x00") + subneg(b"\x66\x08"))
        pending = b""
        number = 0
        tails = []
        try:
            while not done.is_set():
                got = read_until(connection, ETX, 1.0)
                if not got:
                    return
                pending += got
                while ETX in pending:
                    _, pending = pending.split(ETX, 1)
                    time.sleep(0.19)
                    connection.sendall(subneg(b"\x70\x03") + STX + b"A%d" % number + ETX)
                    number += 1
                    tail = threading.Timer(0.02, connection.sendall, args=(b"\r\n",))
                    tail.start()
                    tails.append(tail)
        finally:
            for tail in tails:
                tail.join()
    server = Server(script)
    try:
        status, out, err, seconds, peak = run_cmd(
            [f"rfc2217://127.0.0.1:{server.port}", "VR", "VR", "VR"])
    finally:
        server.close()
    check("link: purges answered late, a CR LF after each answer",
          status == 0 and out == b"A0\nA1\nA2\n" and seconds < 3,
          f"exit {status}, {seconds:.1f} s, stdout {out!r}, stderr {err[:300]!r}")


def full_backlog_listener():
    """A listener whose queue is full: a connection to it is never made."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    fillers = []
    for _ in range(4):
        filler = socket.socket()
        filler.setblocking(False)
        try:
            filler.connect(listener.getsockname())
        except BlockingIOError:
            pass
        fillers.append(filler)
    time.sleep(0.2)
    return listener, fillers


def resolver_env(**extra):
    preload = os.environ.get("RESOLVER_PRELOAD", "")
    return dict(os.environ, LD_PRELOAD=preload, **extra)


def link_dual_stack():
    """A name whose first address drops what is sent to it: the next one
    still gets its share of the time and answers."""
    black_hole, fillers = full_backlog_listener()

    def script(connection, done):
        if read_until(connection, ETX):
            connection.sendall(STX + b"VORN" + ETX)
    server = Server(script)
    env = resolver_env(VORN_TEST_ADDRESSES="127.0.0.1:%d,127.0.0.1:%d" % (
        black_hole.getsockname()[1], server.port))
    try:
        status, out, err, seconds, _ = run_cmd(["socket://dual.vorn-test:1", "VR"], env=env)
    finally:
        server.close()
        black_hole.close()
        for filler in fillers:
            filler.close()
    check("link: a first address that drops packets leaves time for the next",
          status == 0 and out == b"VORN\n" and 1.0 < seconds < 3,
          f"exit {status}, {seconds:.1f} s, stdout {out!r}, stderr {err[:200]!r}")


def link_silent_resolver():
    status, _, err, seconds, _ = run_cmd(["socket://slow.vorn-test:4000", "VR"],
                                         env=resolver_env())
    check("link: a resolver that never answers, within the open's bound",
          status == 1 and b"++ Error -1001: " in err and b"Connection timed out" in err
          and b"the name 'slow.vorn-test' was not looked up within 3 s" in err
          and 2.5 < seconds < 4.5,
          f"exit {status}, {seconds:.1f} s, stderr {err[:200]!r}")


class Emulator:
    def __init__(self, work, *options, limit_files=None):
        self.log = os.path.join(work, "sim.log")

        def limit():
            if limit_files is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit_files, limit_files))
        self.process = subprocess.Popen(
            [SIM, "--listen", "127.0.0.1:0", "--log", self.log, *options],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True, preexec_fn=limit, env=dict(os.environ, XDG_RUNTIME_DIR=work))
        banner = self.process.stdout.readline()
        found = re.search(r"127\.0\.0\.1:(\d+)", banner)
        if found is None:
            self.process.wait(5)
            raise RuntimeError("the emulator did not start")
        self.port = int(found.group(1))

    def status(self, field):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return -1

    def cpu_seconds(self):
        with open(f"/proc/{self.process.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def connect(self):
        connection = socket.create_connection(("127.0.0.1", self.port), timeout=2)
        connection.settimeout(0.5)
        return connection

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None


def send_unread(connection, chunk, times, seconds=10):
    """Sends `chunk` up to `times` times within `seconds`, reading nothing,
    until the peer takes no more for 2 s; the bytes sent."""
    connection.settimeout(2)
    sent = 0
    deadline = time.monotonic() + seconds
    while sent < times * len(chunk) and time.monotonic() < deadline:
        try:
            connection.sendall(chunk)
        except socket.timeout:
            break  # the peer takes no more
        sent += len(chunk)
    return sent


def answers_one(emulator):
    """A fresh client gets its answer and nothing else."""
    with emulator.connect() as client:
        client.sendall(STX + b"VR" + ETX)
        got = read_until(client, ETX, 2.0)
        return got.endswith(b"VORN LC-4 V2.10" + ETX)


def sim_flood(work, name, chunk):
    """A client that never reads floods requests that each want a reply:
    the emulator stops reading while its replies wait, and stays small."""
    emulator = Emulator(work, "--rfc2217")
    sent = 0
    try:
        with emulator.connect() as client:
            sent = send_unread(client, chunk, 200 * MIB // len(chunk))
            peak = emulator.status("VmHWM")
        time.sleep(0.3)
        after = emulator.status("VmRSS")
        served = answers_one(emulator)
    finally:
        emulator.stop()
    check(f"emulator: {name} from a client that never reads",
          peak < 32 * 1024 and after < 32 * 1024 and served,
          f"sent {sent // MIB} MiB, peak {peak} KiB, after {after} KiB, served {served}")


def sim_option_flood(work):
    sim_flood(work, "IAC DO 99 flood", bytes([IAC, DO, 99]) * 21845)


def sim_subnegotiation_flood(work):
    sim_flood(work, "sub-negotiation flood", subneg(b"\x01\x00\x00\x25\x80") * 6000)


def sim_next_client_gets_nothing_stale(work):
    emulator = Emulator(work)
    try:
        with emulator.connect() as greedy:
            send_unread(greedy, (STX + b"VR" + ETX) * 500, 200)
        time.sleep(0.2)
        with emulator.connect() as client:
            stale = read_until(client, ETX, 0.5)
            client.sendall(STX + b"VR" + ETX)
            answer = read_until(client, ETX, 2.0)
    finally:
        emulator.stop()
    check("emulator: nothing of one client's reaches the next",
          stale == b"" and answer == STX + b"VORN LC-4 V2.10" + ETX,
          f"stale {stale[:60]!r}, answer {answer[:60]!r}")


def sim_accept_fails(work):
    """No descriptor to spare for a client: the emulator backs off rather
    than spin, and a stop signal still ends it."""
    # The fewest descriptors it starts with (a sanitizer's runtime takes
    # some): none is then left for a client.
    emulator = None
    for limit in range(5, 32):
        try:
            emulator = Emulator(work, limit_files=limit)
            break
        except RuntimeError:
            continue
    clients = []
    try:
        for _ in range(3):
            try:
                clients.append(socket.create_connection(("127.0.0.1", emulator.port), timeout=1))
            except OSError:
                pass
        time.sleep(0.2)
        before = emulator.cpu_seconds()
        time.sleep(1.0)
        spent = emulator.cpu_seconds() - before
    finally:
        start = time.monotonic()
        status = emulator.stop()
        stopped = time.monotonic() - start
        for client in clients:
            client.close()
    check("emulator: a failing accept backs off and the stop signal works",
          spent < 0.3 and status is not None and stopped < 2,
          f"{spent:.2f} CPU-s in 1 s, exit {status} after {stopped:.1f} s")


def sim_log_bound(work):
    emulator = Emulator(work)
    try:
        with emulator.connect() as greedy:
            send_unread(greedy, (STX + b"VR" + ETX) * 1000, 120)
            # Until the emulator has been through all of it (the log stands
            # still), with the connection open: closing it unread resets it.
            size, deadline = -1, time.monotonic() + 20
            while time.monotonic() < deadline and os.path.getsize(emulator.log) != size:
                size = os.path.getsize(emulator.log)
                time.sleep(0.5)
        time.sleep(0.2)
    finally:
        emulator.stop()
    with open(emulator.log, errors="replace") as log:
        lines = log.read().splitlines()
    summaries = [line for line in lines if "more lines like" in line]
    check("emulator: the log is bounded, with what it dropped said",
          len(lines) <= 3 * 10000 + 100 and summaries,
          f"{len(lines)} lines, summaries {summaries[:3]}")


CASES = {
    "link-line-flood": link_line_flood,
    "link-nop-flood": link_nop_flood,
    "link-endless-subnegotiation": link_endless_subnegotiation,
    "link-slow-purge-answers": link_slow_purge_answers,
    "link-dual-stack": link_dual_stack,
    "link-silent-resolver": link_silent_resolver,
    "sim-option-flood": sim_option_flood,
    "sim-subnegotiation-flood": sim_subnegotiation_flood,
    "sim-next-client": sim_next_client_gets_nothing_stale,
    "sim-accept-fails": sim_accept_fails,
    "sim-log-bound": sim_log_bound,
}


def main():
    names = list(CASES) if sys.argv[1:] == ["all"] else sys.argv[1:]
    with tempfile.TemporaryDirectory(prefix="vorn-hostile.") as work:
        for name in names:
            case = CASES[name]
            if name.startswith("sim-"):
                case(work)
            else:
                case()
    if failures:
        print(f"{len(failures)} failed")
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
