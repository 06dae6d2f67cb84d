#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""vorn-hub as an attacker on the LAN, a careless operator and an admin try
it: its files, its addresses, its bounds and its stop. One case a run:
hub_face_test.py CASE. SIM and HUB name the programs. Each case works in a
folder of its own on loopback, and every process it starts is ended within
a bound. The clients are Python's own http.client, sockets and
websocket-client, none of the hub's making."""
import gzip
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from hub_case import HubCase, peak_kb  # noqa: E402
from processes import Process  # noqa: E402
import test_threads  # noqa: E402

STX, ETX = b"\x02", b"\x03"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Case(HubCase):
    def received(self, sim):
        with open(sim.log, errors="replace") as f:
            return f.read().count("received ")


def request(port, method, path, body=None, headers=None, timeout=10):
    """(status, headers, body) of one request on a connection of its own."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def ask(port, name, command, extra=None):
    headers = {"Content-Type": "application/json"}
    headers.update(extra or {})
    return request(port, "POST", "/api/v1/controllers/%s/ask" % name,
                   json.dumps({"command": command}), headers)


def cpu_seconds(pid):
    """The CPU time a process has used, user and system."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def raw_ask(port, command, timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout) as s:
        s.sendall(STX + command + ETX)
        answer = b""
        while not answer.endswith(ETX):
            piece = s.recv(4096)
            if not piece:
                break
            answer += piece
        return answer


def timed(work):
    start = time.monotonic()
    result = work()
    return time.monotonic() - start, result


def case_broken_config(case):
    """A file that is no TOML is told with its line and exit 2; at SIGHUP it
    is told and the hub serves on as it was."""
    case.sim(1)
    path = os.path.join(case.work, "hub.toml")
    for broken in ["x = [", 'oops = "abc', "// comment", "= 1"]:
        with open(path, "w") as f:
            f.write('[[controller]]\nname = "lamp"\nport = "%s"\n%s\n' % (case.port(1), broken))
        run = subprocess.run([os.environ["HUB"], "--config", path], env=case.env,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
        said = run.stderr.decode(errors="replace")
        case.that(run.returncode == 2 and (path + ":4") in said,
                  "%r: exit 2 with the file and line (%d: %s)" % (broken, run.returncode,
                                                                  said.strip()[:120]))
    raw = free_port()
    with open(path, "w") as f:
        f.write('[[controller]]\nname = "lamp"\nport = "%s"\nlisten = "127.0.0.1:%d"\n'
                % (case.port(1), raw))
    hub = case.hub("--config", path)
    with open(path, "a") as f:
        f.write("x = [\n")
    mark = hub.mark()
    hub.proc.send_signal(signal.SIGHUP)
    case.that(hub.wait_for("the configuration is kept as it was", 5, mark),
              "SIGHUP with a broken file: told, kept")
    case.that(hub.proc.poll() is None and raw_ask(raw, b"VR") == STX + b"VORN LC-4 V2.10" + ETX,
              "the hub serves on after it")


def case_second_hub(case):
    """A second hub on an address in use exits 1 and says so; the first serves on."""
    case.sim(1)
    http_port, raw = free_port(), free_port()
    first = case.hub("--http", "127.0.0.1:%d" % http_port,
                     "--controller", "lamp=%s@127.0.0.1:%d" % (case.port(1), raw))
    for args in (["--http", "127.0.0.1:%d" % http_port, "--controller", "other=" + case.port(2)],
                 ["--controller", "other=%s@127.0.0.1:%d" % (case.port(2), raw)]):
        run = subprocess.run([os.environ["HUB"]] + args, env=case.env, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=10)
        said = run.stderr.decode(errors="replace")
        case.that(run.returncode == 1 and "in use" in said and "vorn-hub: ready" not in said,
                  "%s: exit 1, in use (%d: %s)" % (args[1], run.returncode, said.strip()[-160:]))
    served = sum(ask(http_port, "lamp", "VR")[0] == 200 for _ in range(20))
    case.that(served == 20, "the first hub answered all 20 asks (%d)" % served)
    # Connections the hub closes as it stops linger on its ports (TIME_WAIT):
    # a restart binds them all the same.
    held = [socket.create_connection(("127.0.0.1", p)) for p in (http_port, raw)]
    raw_ask(raw, b"VR")
    case.that(first.end() == 0, "the first hub stops")
    for s in held:
        s.close()
    second = case.hub("--http", "127.0.0.1:%d" % http_port,
                      "--controller", "lamp=%s@127.0.0.1:%d" % (case.port(1), raw), ready=False)
    case.that(second.wait_for("vorn-hub: ready", 10) and "in use" not in second.said,
              "a hub started right after it on the same addresses serves: %s"
              % second.said.strip()[-160:])


def case_foreign_requests(case):
    """Another site's page, a foreign Host, a body that is not JSON: refused,
    and nothing reaches the device."""
    sim = case.sim(1)
    port = free_port()
    case.hub("--http", "127.0.0.1:%d" % port, "--controller", "lamp=" + case.port(1))
    here = "127.0.0.1:%d" % port
    body = json.dumps({"command": "LC A 1"})
    for name, method, path, headers, status in [
            ("another site's page", "POST", "/api/v1/controllers/lamp/ask",
             {"Origin": "http://evil.example", "Content-Type": "application/json"}, 403),
            ("a no-cors form post", "POST", "/api/v1/controllers/lamp/ask",
             {"Origin": "http://evil.example", "Content-Type": "text/plain"}, 403),
            ("text/plain from no page", "POST", "/api/v1/controllers/lamp/ask",
             {"Content-Type": "text/plain"}, 415),
            ("no Content-Type", "POST", "/api/v1/controllers/lamp/ask", {}, 415),
            ("a rebound name", "POST", "/api/v1/controllers/lamp/ask",
             {"Host": "evil.example", "Content-Type": "application/json"}, 421),
            ("the list for a rebound name", "GET", "/api/v1/controllers",
             {"Host": "evil.example:%d" % port}, 421),
            ("another port in Host", "GET", "/api/v1/controllers", {"Host": "127.0.0.1:1"}, 421),
            ("an origin of another port", "GET", "/api/v1/controllers",
             {"Origin": "http://127.0.0.1:1"}, 403),
            ("a gzip body", "POST", "/api/v1/controllers/lamp/ask",
             {"Content-Type": "application/json", "Content-Encoding": "gzip"}, 415),
            ("a wrong method", "DELETE", "/api/v1/controllers", {}, 405),
            ("the page's own origin", "GET", "/api/v1/controllers", {"Origin": "http://" + here},
             200),
            ("localhost", "GET", "/api/v1/controllers", {"Host": "localhost:%d" % port}, 200)]:
        sent = gzip.compress(body.encode()) if "Content-Encoding" in headers else body
        status_got, got_headers, answer = request(
            port, method, path, sent if method == "POST" else None, headers)
        case.that(status_got == status and "Date" in got_headers and
                  not any(k.lower().startswith("access-control") for k in got_headers),
                  "%s: %d, Date, no CORS (%d %s)" % (name, status, status_got, answer[:100]))
        if status == 405:
            case.that(got_headers.get("Allow") == "GET", "405 says Allow: GET")
    time.sleep(0.2)
    case.that(case.received(sim) == 0, "no command reached the device (%d)" % case.received(sim))
    status, _, answer = ask(port, "lamp", "LC A 1", {"Origin": "http://" + here})
    case.that(status == 200 and b"LC A 1 OK" in answer, "the hub's own page asks")


def case_live(case):
    """The live states over a WebSocket: every controller at once, each change
    as it comes; a page of another site, or without the token, gets none."""
    try:
        import websocket
    except ImportError:
        print("no websocket-client (apt-get install python3-websocket): skipped")
        sys.exit(77)
    sim = case.sim(1)
    port = free_port()
    token = os.path.join(case.work, "token")
    with open(token, "w") as f:
        f.write("s3cret\n")
    os.chmod(token, 0o600)
    hub = case.hub("--http", "127.0.0.1:%d" % port, "--token-file", token,
                   "--controller", "lamp=" + case.port(1), "--controller", "dark=" + case.port(9))
    hub.wait_for("lamp: online", 3)
    url = "ws://127.0.0.1:%d/api/v1/live" % port
    here = "http://127.0.0.1:%d" % port
    try:
        websocket.create_connection(url, origin="http://evil.example", timeout=5)
        case.that(False, "another site's page is refused the live states")
    except websocket.WebSocketBadStatusException as refused:
        case.that(refused.status_code == 403, "another site's page: 403 (%s)" % refused)
    wrong = websocket.create_connection(url, origin=here, timeout=5)
    wrong.send(json.dumps({"token": "guess"}))
    told = json.loads(wrong.recv())
    case.that(told.get("type") == "refused", "a wrong token is refused: %s" % told)
    wrong.close()
    pages = []
    for _ in range(7):  # more than a browser's six connections per host
        page = websocket.create_connection(url, origin=here, timeout=5)
        page.send(json.dumps({"token": "s3cret"}))
        pages.append(page)
    first = [json.loads(page.recv()) for page in pages]
    states = {c["name"]: c["state"] for c in first[-1].get("controllers", [])}
    case.that(all(f.get("type") == "controllers" for f in first) and
              states == {"dark": "offline", "lamp": "online"},
              "seven pages each get every controller at once: %s" % states)
    sim.end()

    def next_state(page):
        for _ in range(10):  # a keep-alive may come first
            message = json.loads(page.recv())
            if message.get("type") != "keepalive":
                return message
        return {}
    told = [next_state(page) for page in pages]
    case.that(all(t.get("type") == "state" and t["controller"]["name"] == "lamp" and
                  t["controller"]["port"] == case.port(1) and
                  t["controller"]["state"] == "offline" and
                  "-1012" in (t["controller"]["reason"] or "") for t in told),
              "each page hears that lamp went offline, and why: %s" % told[0])
    start = time.monotonic()
    code = hub.end()
    took = time.monotonic() - start
    case.that(code == 0 and took < 1.5, "seven open pages delay no stop (%.2f s)" % took)
    for page in pages:
        page.close()


def case_silent_controller(case):
    """40 asks waiting on a silent controller delay only its own askers."""
    case.sim(1, "--silent")
    case.sim(2)
    port = free_port()
    hub = case.hub("--http", "127.0.0.1:%d" % port, "--controller", "mute=" + case.port(1),
                   "--controller", "lamp=" + case.port(2))
    waiting = []
    for _ in range(40):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        connection.request("POST", "/api/v1/controllers/mute/ask", json.dumps({"command": "VR"}),
                           {"Content-Type": "application/json"})
        waiting.append(connection)
    time.sleep(0.5)
    for name, work in [("/metrics", lambda: request(port, "GET", "/metrics")),
                       ("the page", lambda: request(port, "GET", "/")),
                       ("the list", lambda: request(port, "GET", "/api/v1/controllers")),
                       ("another controller", lambda: ask(port, "lamp", "VR"))]:
        took, (status, _, _) = timed(work)
        # The goal is 100 ms; the bound is wide for a loaded machine.
        case.that(status == 200 and took < 0.5, "%s in %.1f ms" % (name, took * 1000))
    for connection in waiting:
        connection.close()
    hub.end()


def case_slowloris(case):
    """64 slowloris and 300 idle connections hold nothing others need, and
    SIGTERM ends the hub within a second with all of them open."""
    case.sim(1)
    port, raw = free_port(), free_port()
    hub = case.hub("--http", "127.0.0.1:%d" % port,
                   "--controller", "lamp=%s@127.0.0.1:%d" % (case.port(1), raw))
    slow = [socket.create_connection(("127.0.0.1", port)) for _ in range(64)]
    idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(300)]
    for s in slow:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    for name, work, ok in [
            ("an ask", lambda: ask(port, "lamp", "VR"), lambda r: r[0] == 200),
            ("/metrics", lambda: request(port, "GET", "/metrics"), lambda r: r[0] == 200),
            ("a raw client", lambda: raw_ask(raw, b"VR"), lambda r: r.endswith(ETX))]:
        took, result = timed(work)
        case.that(ok(result) and took < 0.5, "%s in %.1f ms" % (name, took * 1000))
    # The head is due within 10 s of the connection: the slow ones are cut off.
    deadline = time.monotonic() + 15
    for s in slow:
        s.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            while s.recv(4096):
                pass
        except OSError:
            pass
    case.that(time.monotonic() < deadline, "every slowloris connection was cut off")
    again = [socket.create_connection(("127.0.0.1", port)) for _ in range(64)]
    for s in again:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    start = time.monotonic()
    hub.proc.send_signal(signal.SIGTERM)
    try:
        code = hub.proc.wait(5)
    except subprocess.TimeoutExpired:
        code = None
    took = time.monotonic() - start
    case.that(code == 0 and took < 1.0, "SIGTERM ended it in %.2f s (exit %s)" % (took, code))
    for s in slow + idle + again:
        s.close()


def case_big_bodies(case):
    """A chunked body that never ends, headers by the megabyte: refused, and
    the hub stays small."""
    case.sim(1)
    port = free_port()
    hub = case.hub("--http", "127.0.0.1:%d" % port, "--controller", "lamp=" + case.port(1))

    def chunked(total):
        with socket.create_connection(("127.0.0.1", port), 10) as s:
            s.sendall(b"POST /api/v1/controllers/lamp/ask HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                      b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                      % port)
            chunk = b"%x\r\n%s\r\n" % (65536, b" " * 65536)
            sent = 0
            try:
                while sent < total:
                    s.sendall(chunk)
                    sent += 65536
            except OSError:
                pass
            return s.recv(4096)

    def headers(total):
        with socket.create_connection(("127.0.0.1", port), 10) as s:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port)
            line = b"X-Junk: " + b"j" * 8000 + b"\r\n"
            sent = 0
            try:
                while sent < total:
                    s.sendall(line)
                    sent += len(line)
            except OSError:
                pass
            return s.recv(4096)

    got = chunked(16 << 20)
    case.that(got.startswith(b"HTTP/1.1 413"), "a 16 MiB chunked body: 413 (%r)" % got[:40])
    bomb = gzip.compress(b" " * (64 << 20))
    status, _, _ = request(port, "POST", "/api/v1/controllers/lamp/ask", bomb,
                           {"Content-Type": "application/json", "Content-Encoding": "gzip"})
    case.that(status in (413, 415), "a gzip body inflating to 64 MiB: %d" % status)
    got = headers(10 << 20)
    case.that(got.startswith(b"HTTP/1.1 431"), "10 MB of headers: 431 (%r)" % got[:40])
    many = b"".join(b"X-F%d: 1\r\n" % i for i in range(101))
    with socket.create_connection(("127.0.0.1", port), 10) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n" % (port, many))
        got = s.recv(4096)
    case.that(got.startswith(b"HTTP/1.1 431"), "more than 100 fields: 431 (%r)" % got[:40])
    with socket.create_connection(("127.0.0.1", port), 10) as s:
        s.sendall(b"POST /api/v1/controllers/lamp/ask HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                  b"Content-Type: application/json\r\nContent-Length: 16\r\n"
                  b"Content-Length: 17\r\n\r\n{\"command\":\"VR\"}" % port)
        got = s.recv(4096)
    case.that(got.startswith(b"HTTP/1.1 400"), "two Content-Lengths: 400 (%r)" % got[:40])
    with socket.create_connection(("127.0.0.1", port), 10) as s:
        s.sendall(b"POST /api/v1/controllers/lamp/ask HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                  b"Content-Type: application/json\r\nContent-Length: 99999\r\n"
                  b"Expect: 100-continue\r\n\r\n" % port)
        got = s.recv(4096)
    case.that(got.startswith(b"HTTP/1.1 413"), "no 100 Continue before a 413 (%r)" % got[:40])
    with socket.create_connection(("127.0.0.1", port), 10) as s:
        s.sendall(b"GET /nowhere HTTP/1.1\r\nHost: evil.example\r\n\r\n")
        got = s.recv(4096)
        start = time.monotonic()
        try:
            while time.monotonic() - start < 5:  # a byte now and then, to hold it open
                s.sendall(b"x")
                time.sleep(0.2)
        except OSError:
            pass
        case.that(got.startswith(b"HTTP/1.1 421") and time.monotonic() - start < 2.5,
                  "a refused client that goes on sending is closed after its linger (%.1f s)"
                  % (time.monotonic() - start))
    peak = peak_kb(hub.proc.pid)
    # AddressSanitizer keeps what is freed in a quarantine of its own, up to 256 MB.
    bound = (320 if os.environ.get("SANITIZED") else 64) * 1024
    case.that(0 < peak < bound, "its memory peaked at %d kB" % peak)
    case.that(ask(port, "lamp", "VR")[0] == 200, "and it answers on")


def case_keepalive(case):
    """Asks on a kept-alive connection cost no Nagle delay; pipelined ones are
    answered in order."""
    case.sim(1, "--answer", "A=first", "--answer", "B=second", "--answer", "C=third")
    port = free_port()
    case.hub("--http", "127.0.0.1:%d" % port, "--controller", "lamp=" + case.port(1))
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    body = json.dumps({"command": "VR"})
    start = time.monotonic()
    for _ in range(100):
        connection.request("POST", "/api/v1/controllers/lamp/ask", body,
                           {"Content-Type": "application/json"})
        response = connection.getresponse()
        response.read()
    each = (time.monotonic() - start) / 100
    connection.close()
    # 40 ms a request is Nagle meeting delayed acks; an ask on a pty is a fraction of that.
    case.that(each < 0.02, "100 kept-alive asks, %.2f ms each" % (each * 1000))
    pipelined = b"".join(
        b"POST /api/v1/controllers/lamp/ask HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
        b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
        % (port, len(b'{"command":"X"}'), b'{"command":"%s"}' % c) for c in (b"A", b"B", b"C"))
    with socket.create_connection(("127.0.0.1", port), 10) as s:
        s.sendall(pipelined)
        got = b""
        deadline = time.monotonic() + 10
        while got.count(b"HTTP/1.1 200") < 3 or not got.endswith(b"}\n"):
            if time.monotonic() > deadline:
                break
            piece = s.recv(65536)
            if not piece:
                break
            got += piece
    order = [w for w in (b"first", b"second", b"third") if w in got]
    case.that(order == [b"first", b"second", b"third"] and
              got.find(b"first") < got.find(b"second") < got.find(b"third"),
              "three pipelined asks answered in order: %r" % got[-200:])


def case_gone_clients(case):
    """Clients that go before their ask is sent are not served; one that only
    shuts down its sending side gets every answer it asked for."""
    sim = case.sim(1, "--delay", "300")
    port, raw = free_port(), free_port()
    case.hub("--http", "127.0.0.1:%d" % port,
             "--controller", "lamp=%s@127.0.0.1:%d" % (case.port(1), raw))
    body = json.dumps({"command": "VR"}).encode()
    for _ in range(10):
        with socket.create_connection(("127.0.0.1", port), 5) as s:
            s.sendall(b"POST /api/v1/controllers/lamp/ask HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                      b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                      % (port, len(body), body))
    time.sleep(4)
    # The first may be under way as the others go; the rest never reach the device.
    case.that(case.received(sim) <= 1, "of 10 clients that closed, %d were sent"
              % case.received(sim))
    before = case.received(sim)
    with socket.create_connection(("127.0.0.1", raw), 10) as s:
        s.sendall(STX + b"VR" + ETX + STX + b"LC A 1" + ETX)
        s.shutdown(socket.SHUT_WR)
        got = b""
        while True:
            piece = s.recv(4096)
            if not piece:
                break
            got += piece
    case.that(got == STX + b"VORN LC-4 V2.10" + ETX + STX + b"LC A 1 OK" + ETX,
              "a raw client that half-closed got both answers: %r" % got)
    with socket.create_connection(("127.0.0.1", raw), 10) as s:
        s.sendall((STX + b"LC A 0" + ETX) * 5)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    time.sleep(2)
    sent = case.received(sim) - before - 2
    case.that(sent <= 1, "a raw client reset: %d of its 5 asks were sent" % sent)


def case_unread_stderr(case):
    """A standard error nobody reads never stops the hub."""
    case.sim(1)
    port, raw = free_port(), free_port()
    hub = subprocess.Popen([os.environ["HUB"], "--http", "127.0.0.1:%d" % port, "--controller",
                            "lamp=%s@127.0.0.1:%d" % (case.port(1), raw)], env=case.env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                break
            except OSError:
                time.sleep(0.05)
        # Each junk client is two lines of the log: 3000 of them fill the pipe many times.
        for _ in range(3000):
            with socket.create_connection(("127.0.0.1", raw), 5) as s:
                s.sendall(b"\x16\x03\x01junk\r\n\r\n")
        took, result = timed(lambda: ask(port, "lamp", "VR"))
        case.that(result[0] == 200 and took < 1, "after 3000 junk connections it answers in "
                  "%.1f ms" % (took * 1000))
        took, answer = timed(lambda: raw_ask(raw, b"VR"))
        case.that(answer.endswith(ETX) and took < 1, "and so does its raw face, in %.1f ms"
                  % (took * 1000))
        start = time.monotonic()
        hub.send_signal(signal.SIGTERM)
        code = hub.wait(5)
        case.that(time.monotonic() - start < 2 and code == 0,
                  "and stops on SIGTERM in %.2f s (exit %s)" % (time.monotonic() - start, code))
    finally:
        if hub.poll() is None:
            hub.kill()
            hub.wait(3)
        hub.stderr.close()


def case_sighup(case):
    """SIGHUP keeps the listeners that did not change, and a new address that
    cannot be had is told while the running configuration serves on."""
    case.sim(1)
    case.sim(2)
    raw, taken, http_port = free_port(), free_port(), free_port()
    path = os.path.join(case.work, "hub.toml")

    def write(second_listen):
        with open(path, "w") as f:
            f.write('[http]\nlisten = "127.0.0.1:%d"\n'
                    '[[controller]]\nname = "lamp"\nport = "%s"\nlisten = "127.0.0.1:%d"\n'
                    '[[controller]]\nname = "two"\nport = "%s"\nlisten = "127.0.0.1:%d"\n'
                    % (http_port, case.port(1), raw, case.port(2), second_listen))

    write(free_port())
    hub = case.hub("--config", path)
    refused = []
    going = threading.Event()

    def knock():
        while not going.is_set():
            try:
                socket.create_connection(("127.0.0.1", raw), 2).close()
            except ConnectionRefusedError:
                refused.append(1)
            except OSError:
                pass
            time.sleep(0.002)

    knocking = threading.Thread(target=knock)
    knocking.start()
    try:
        mark = hub.mark()
        hub.proc.send_signal(signal.SIGHUP)
        case.that(hub.wait_for("vorn-hub: ready", 5, mark), "SIGHUP: ready again")
    finally:
        going.set()
        knocking.join(5)
    case.that(not refused, "no connection was refused while it read its file again (%d)"
              % len(refused))
    holder = socket.socket()
    holder.bind(("127.0.0.1", taken))
    holder.listen(1)
    write(taken)
    mark = hub.mark()
    hub.proc.send_signal(signal.SIGHUP)
    case.that(hub.wait_for("the configuration is kept as it was", 5, mark) and
              "in use" in hub.said[mark:],
              "an address in use is told, the configuration kept: %s" % hub.said[mark:][-200:])
    case.that(hub.proc.poll() is None and raw_ask(raw, b"VR").endswith(ETX) and
              ask(http_port, "lamp", "VR")[0] == 200, "and it serves on")
    holder.close()


def closed_within(s, seconds):
    """Whether the far side closed the socket within `seconds`."""
    s.settimeout(seconds)
    try:
        while True:
            if not s.recv(4096):
                return True
    except socket.timeout:
        return False
    except OSError:
        return True


def case_limits(case):
    """The bounds of [limits] and the names of [http] names, from the file."""
    case.sim(1)
    port, raw = free_port(), free_port()
    path = os.path.join(case.work, "hub.toml")
    with open(path, "w") as f:
        f.write('[http]\nlisten = "127.0.0.1:%d"\nnames = ["cell-7.example"]\n'
                '[limits]\nconnections = 8\nkeepalive_seconds = 1\nraw_idle_seconds = 1\n'
                'head_seconds = 1\n'
                '[[controller]]\nname = "lamp"\nport = "%s"\nlisten = "127.0.0.1:%d"\n'
                % (port, case.port(1), raw))
    hub = case.hub("--config", path)
    status, _, _ = request(port, "GET", "/api/v1/controllers",
                           headers={"Host": "cell-7.example:%d" % port})
    case.that(status == 200, "a name of [http] names is the hub's (%d)" % status)
    silent = socket.create_connection(("127.0.0.1", port))
    start = time.monotonic()
    case.that(closed_within(silent, 3) and time.monotonic() - start < 2.5,
              "a connection that sends no head is closed after head_seconds (%.1f s)"
              % (time.monotonic() - start))
    kept = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    kept.request("GET", "/metrics")
    kept.getresponse().read()
    start = time.monotonic()
    case.that(closed_within(kept.sock, 3) and time.monotonic() - start < 2.5,
              "a kept-alive connection idle past keepalive_seconds is closed (%.1f s)"
              % (time.monotonic() - start))
    client = socket.create_connection(("127.0.0.1", raw))
    start, spent = time.monotonic(), cpu_seconds(hub.proc.pid)
    case.that(closed_within(client, 3) and time.monotonic() - start < 2.5,
              "a raw client idle past raw_idle_seconds is closed (%.1f s)"
              % (time.monotonic() - start))
    spent = cpu_seconds(hub.proc.pid) - spent
    case.that(spent < 0.3, "its idle time cost the hub %.2f s of CPU" % spent)
    idle = []
    for _ in range(8):
        idle.append(socket.create_connection(("127.0.0.1", port)))
        time.sleep(0.02)
    status, _, _ = request(port, "GET", "/metrics")
    case.that(status == 200, "a ninth connection to a face of 8 is served (%d)" % status)
    case.that(closed_within(idle[0], 0.5), "the one idle the longest made room")
    case.that(not closed_within(idle[-1], 0.2), "the newest idle one stays")
    idle_raw = []
    for _ in range(8):
        idle_raw.append(socket.create_connection(("127.0.0.1", raw)))
        time.sleep(0.02)
    case.that(raw_ask(raw, b"VR").endswith(ETX), "so is a ninth raw client")
    case.that(closed_within(idle_raw[0], 0.5), "for which the raw client idle the longest went")
    for s in idle + idle_raw + [silent, client]:
        s.close()


def case_tokenless_loops(case):
    """Clients without the token asking as fast as they can lock out none
    that has it."""
    case.sim(1)
    port = free_port()
    token = os.path.join(case.work, "token")
    with open(token, "w") as f:
        f.write("s3cret\n")
    os.chmod(token, 0o600)
    case.hub("--http", "127.0.0.1:%d" % port, "--token-file", token,
             "--controller", "lamp=" + case.port(1))
    going = threading.Event()
    refused = []

    def loop():
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        while not going.is_set():
            connection.request("GET", "/api/v1/controllers")
            response = connection.getresponse()
            response.read()
            refused.append(response.status)

    loops = [threading.Thread(target=loop) for _ in range(24)]
    test_threads.start_all(loops, going)
    slowest = 0
    try:
        for _ in range(20):
            took, (status, _, _) = timed(
                lambda: ask(port, "lamp", "VR", {"Authorization": "Bearer s3cret"}))
            slowest = max(slowest, took if status == 200 else 99)
    finally:
        going.set()
        for t in loops:
            t.join(10)
    case.that(slowest < 0.5, "20 asks with the token beside 24 loops without it, the slowest "
              "in %.1f ms" % (slowest * 1000))
    case.that(refused and set(refused) == {401}, "every loop's request was refused: %d"
              % len(refused))


def case_descriptor_limit(case):
    """At the descriptor limit accepting pauses, and never spins."""
    import resource
    if os.environ.get("SANITIZED"):
        # A sanitizer checks memory through a pipe of its own, which a
        # process at its descriptor limit cannot have: it would report faults
        # that are not there.
        print("a sanitizer cannot work at the descriptor limit: skipped")
        sys.exit(77)
    case.sim(1)
    port = free_port()
    hub = Process([os.environ["HUB"], "--http", "127.0.0.1:%d" % port,
                   "--controller", "lamp=" + case.port(1)], case.env,
                  preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48)))
    case.processes.append(hub)
    case.that(hub.wait_for("vorn-hub: ready", 10), "it starts with 48 descriptors")
    many = []
    for _ in range(80):
        many.append(socket.create_connection(("127.0.0.1", port)))

    before = cpu_seconds(hub.proc.pid)
    time.sleep(2)
    spent = cpu_seconds(hub.proc.pid) - before
    case.that(spent < 0.3, "with the backlog full it used %.2f s of CPU in 2 s" % spent)
    case.that(hub.wait_for("accepting pauses", 1), "it says accepting pauses")
    for s in many:
        s.close()
    time.sleep(1.5)
    status, _, _ = ask(port, "lamp", "VR")
    case.that(status == 200, "once they are gone it serves again (%d)" % status)
    case.that(hub.wait_for("accepting again", 1) and
              hub.said.count("accepting again") == 1 and
              hub.said.find("accepting pauses") < hub.said.find("accepting again"),
              "and says so once, after the pause and not before")


def case_offline_words(case):
    """A port named as vorn-cmd names it; a controller that cannot be opened
    is told at once, with its reason and when it is tried again; a raw
    client of an offline controller hears so at once; a file without
    controllers is a hub waiting to be configured."""
    sim = case.sim(7)
    gone_raw, lamp_raw = free_port(), free_port()
    hub = case.hub("--controller", "lamp=7@127.0.0.1:%d" % lamp_raw,
                   "--controller", "gone=9@127.0.0.1:%d" % gone_raw)
    case.that(raw_ask(lamp_raw, b"VR") == STX + b"VORN LC-4 V2.10" + ETX,
              "--controller lamp=7 opens COM7 of the port folder")
    case.that(hub.wait_for("gone: cannot open COM9 (try 1): ", 3) and
              hub.wait_for("trying again in 1 s", 1) and
              "No such file or directory" in hub.said,
              "the first failed open is told with its reason: %s" % hub.said[-300:])
    case.that(hub.wait_for("gone: cannot open COM9 (try 2): ", 4) and
              hub.wait_for("trying again in 2 s", 1), "and each retry's back-off")
    with socket.create_connection(("127.0.0.1", gone_raw), 5) as s:
        start = time.monotonic()
        case.that(closed_within(s, 2) and time.monotonic() - start < 1,
                  "a raw client of an offline controller is closed at once (%.2f s)"
                  % (time.monotonic() - start))
    case.that(hub.wait_for("gone: refusing raw clients while it is offline", 1),
              "and told in the log")
    client = socket.create_connection(("127.0.0.1", lamp_raw), 5)
    client.sendall(STX + b"VR" + ETX)
    client.recv(64)
    mark = hub.mark()
    sim.end()
    start = time.monotonic()
    case.that(closed_within(client, 5) and time.monotonic() - start < 3,
              "a raw client is closed as its controller goes offline (%.2f s)"
              % (time.monotonic() - start))
    case.that(hub.wait_for("lamp: offline: closed its 1 raw clients", 2, mark),
              "told: %s" % hub.said[mark:][-200:])
    client.close()
    path = os.path.join(case.work, "empty.toml")
    with open(path, "w") as f:
        f.write("# nothing here yet\n")
    empty = case.hub("--config", path)
    case.that("no controllers configured: edit " + path in empty.said,
              "a file without controllers: the hub starts and says what to do")
    run = subprocess.run([os.environ["HUB"], "--config", os.path.join(case.work, "none.toml")],
                         env=case.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
    case.that(run.returncode == 2 and b"none.toml: No such file or directory" in run.stderr,
              "a --config that is not there says why: %r" % run.stderr[-120:])


def case_service_user(case):
    """The token file as the README has an admin make it, for the service's
    own user: that user's, mode 600, read by the hub running as that user.
    As root the user is nobody; as a user, that user."""
    import pwd
    case.sim(1)
    port = free_port()
    token = os.path.join(case.work, "hub.token")
    user = pwd.getpwnam("nobody") if os.getuid() == 0 else pwd.getpwuid(os.getuid())
    os.chmod(case.work, 0o755)
    os.chmod(case.dev, 0o777)
    subprocess.run(["install", "-o", str(user.pw_uid), "-g", str(user.pw_gid), "-m", "600",
                    "/dev/null", token], check=True, timeout=10)
    with open(token, "w") as f:  # keeps its owner and mode
        f.write("s3cret-of-the-service\n")
    # The emulator's terminal, which the service's user opens as it would a
    # port of its group dialout.
    if os.getuid() == 0:
        os.chmod(os.path.realpath(case.port(1)), 0o666)

    def become():
        if os.getuid() == 0:
            os.setgid(user.pw_gid)
            os.setgroups([])
            os.setuid(user.pw_uid)

    hub = Process([os.environ["HUB"], "--http", "0.0.0.0:%d" % port, "--token-file", token,
                   "--controller", "lamp=" + case.port(1)], case.env, preexec=become)
    case.processes.append(hub)
    case.that(hub.wait_for("vorn-hub: ready", 10), "the hub as %s reads its token file: %s"
              % (user.pw_name, hub.said[-200:]))
    status, _, answer = ask(port, "lamp", "VR", {"Authorization": "Bearer s3cret-of-the-service"})
    case.that(status == 200, "and asks with it (%d %s)" % (status, answer[:80]))
    case.that("s3cret" not in hub.said, "the token is never logged")


def received_commands(sim):
    with open(sim.log, errors="replace") as f:
        return [line.split('"', 1)[1].rsplit('"', 1)[0] for line in f.read().splitlines()
                if line.startswith('received "')]


def post_json(port, path, body, headers=None):
    all_headers = {"Content-Type": "application/json"}
    all_headers.update(headers or {})
    status, _, answer = request(port, "POST", path, json.dumps(body), all_headers, timeout=30)
    return status, json.loads(answer)


def case_actions(case):
    """An action's commands reach the device with nothing of another asker's
    between them, whatever else asks at once on the raw face and HTTP; the
    first that fails ends it, and says which."""
    sim = case.sim(1, "--delay", "20")
    port, raw = free_port(), free_port()
    config = os.path.join(case.work, "hub.toml")
    with open(config, "w") as f:
        f.write('[actions]\nbroken = ["VR", "%s", "LC A 1"]\nthree = ["LC A 1", "VR", "LC A 0"]\n'
                % ("X" * 300))
    hub = case.hub("--config", config, "--http", "127.0.0.1:%d" % port,
                   "--controller", "lamp=%s@127.0.0.1:%d" % (case.port(1), raw))
    hub.wait_for("lamp: online", 3)
    results = []
    lock = threading.Lock()

    def keep(result):
        with lock:
            results.append(result)

    def http_actions(action, times):
        for _ in range(times):
            keep(post_json(port, "/api/v1/controllers/lamp/actions/" + action, {}))

    def http_units(times):
        for _ in range(times):
            keep(post_json(port, "/api/v1/controllers/lamp/ask",
                           {"commands": ["IY A 200", "LC A 1"]}))

    def raw_asks(times):
        with socket.create_connection(("127.0.0.1", raw), 30) as s:
            s.sendall((STX + b"VR" + ETX) * times)
            answer = b""
            while answer.count(ETX) < times:
                piece = s.recv(4096)
                if not piece:
                    break
                answer += piece
            keep((200 if answer.count(ETX) == times else 0, {}))

    def http_asks(times):
        for _ in range(times):
            keep(post_json(port, "/api/v1/controllers/lamp/ask", {"command": "LC A 0"}))

    workers = [threading.Thread(target=http_actions, args=("on", 8)),
               threading.Thread(target=http_actions, args=("three", 6)),
               threading.Thread(target=http_units, args=(6,)),
               threading.Thread(target=raw_asks, args=(16,)),
               threading.Thread(target=raw_asks, args=(16,)),
               threading.Thread(target=http_asks, args=(16,))]
    test_threads.start_all(workers)
    for worker in workers:
        worker.join(60)
    case.that(len(results) == 8 + 6 + 6 + 2 + 16 and all(status == 200 for status, _ in results),
              "every ask and action of every face is answered: %r" %
              [r for r in results if r[0] != 200][:3])
    got = received_commands(sim)
    whole = all(got[i + 1:i + 2] == ["LC A 1"] for i, command in enumerate(got)
                if command == "IY A 200")
    units = [i for i, command in enumerate(got) if command == "IY A 200"]
    threes = sum(1 for i in range(len(got) - 2) if got[i:i + 3] == ["LC A 1", "VR", "LC A 0"])
    case.that(whole and len(units) == 8 + 6 and threes >= 6,
              "each unit reached the device whole, in its order (%d units, %d of three)"
              % (len(units), threes))
    case.that(len(got) == 8 * 2 + 6 * 3 + 6 * 2 + 32 + 16,
              "and nothing was sent twice: %d commands" % len(got))
    before = len(got)
    status, body = post_json(port, "/api/v1/controllers/lamp/actions/broken", {})
    case.that(status == 400 and body.get("done") == 1 and body["error"]["code"] == -1010 and
              body.get("answers") == ["VORN LC-4 V2.10"],
              "a failing step ends the action and says which: %d %s" % (status, body))
    case.that(received_commands(sim)[before:] == ["VR"], "what came after it was not sent")
    status, body = post_json(port, "/api/v1/controllers/lamp/actions/nothing", {})
    case.that(status == 404 and "no action is named 'nothing'" in body["error"]["message"],
              "an action not configured is 404: %s" % body)
    status, body = post_json(port, "/api/v1/controllers/lamp/actions/on", {"timeout_ms": 0})
    case.that(status == 400, "a bad time-out in an action's body is 400")
    hub.end()


def case_names(case):
    """Each token names who asks, in the record and in the last action; an
    ask without one is the face and the peer."""
    sim = case.sim(1)
    port, raw = free_port(), free_port()
    tokens = os.path.join(case.work, "tokens")
    with open(tokens, "w") as f:
        f.write("# one line for each person or program\nanna t-anna\nline-7 t-line\n")
    os.chmod(tokens, 0o600)
    hub = case.hub("--http", "127.0.0.1:%d" % port, "--token-file", tokens,
                   "--controller", "lamp=%s@127.0.0.1:%d" % (case.port(1), raw))
    hub.wait_for("lamp: online", 3)
    anna = {"Authorization": "Bearer t-anna"}
    status, body = post_json(port, "/api/v1/controllers/lamp/actions/on", {}, anna)
    case.that(status == 200 and body["answers"] == ["IY A 200 OK", "LC A 1 OK"],
              "anna's On is answered: %s" % body)
    status, _ = post_json(port, "/api/v1/controllers/lamp/ask", {"command": "VR"},
                          {"Authorization": "bearer t-line"})
    case.that(status == 200, "line-7 asks")
    with socket.create_connection(("127.0.0.1", raw), 10) as s:
        s.sendall(STX + b"LC A 0" + ETX)
        s.recv(100)
        raw_peer = "raw 127.0.0.1:%d" % s.getsockname()[1]
    status, _ = post_json(port, "/api/v1/controllers/lamp/ask", {"command": "VR"},
                          {"Authorization": "Bearer t-nobody"})
    case.that(status == 401, "a token of nobody's is refused")
    status, _, body = request(port, "GET", "/api/v1/log?controller=lamp&limit=10", headers=anna)
    entries = json.loads(body)["entries"] if status == 200 else []
    case.that([(e["by"], e["face"], e["action"]) for e in entries] ==
              [("anna", "http", "on"), ("line-7", "http", None), (raw_peer, "raw", None)],
              "the record names each: %r" % [(e["by"], e["face"]) for e in entries])
    case.that(all(e["at"].endswith("Z") and e["controller"] == "lamp" for e in entries) and
              entries[0]["commands"] == ["IY A 200", "LC A 1"] and entries[0]["done"] == 2,
              "with the time, the controller, the commands and what was done")
    status, _, body = request(port, "GET", "/api/v1/controllers/lamp", headers=anna)
    lamp = json.loads(body)
    case.that(status == 200 and lamp["last_action"]["name"] == "on" and
              lamp["last_action"]["by"] == "anna" and lamp["last_action"]["code"] == 0,
              "the last action is anna's On: %s" % lamp.get("last_action"))
    case.that(lamp["light"] == "off" and lamp["light_by"] == raw_peer and
              lamp["state"] == "online" and lamp["since"].endswith("Z") and lamp["reason"] is None,
              "the light is as the raw client last set it: %s" % lamp)
    sim.end()
    hub.wait_for("lamp: offline", 5)
    status, _, body = request(port, "GET", "/api/v1/controllers/lamp", headers=anna)
    lamp = json.loads(body)
    case.that(lamp["state"] == "offline" and "-1012" in lamp["reason"] and
              lamp["light"] == "unknown", "offline, with why, and the light unknown: %s" % lamp)
    status, _, _ = request(port, "GET", "/api/v1/controllers/nobody", headers=anna)
    case.that(status == 404, "a controller of no such name is 404")
    case.that("t-anna" not in hub.said and "t-line" not in hub.said, "no token is logged")
    hub.end()


def case_record_bound(case):
    """The record keeps the last 1000 in memory, and its file stays within
    its bound, moved aside once past it."""
    sim = case.sim(1)
    port, raw = free_port(), free_port()
    record = os.path.join(case.work, "record.jsonl")
    config = os.path.join(case.work, "hub.toml")
    with open(config, "w") as f:
        f.write('[record]\nfile = "%s"\nfile_bytes = 65536\n' % record)
    hub = case.hub("--config", config, "--http", "127.0.0.1:%d" % port,
                   "--controller", "lamp=%s@127.0.0.1:%d" % (case.port(1), raw))
    hub.wait_for("lamp: online", 3)
    asks = 1100
    with socket.create_connection(("127.0.0.1", raw), 30) as s:
        s.sendall((STX + b"VR" + ETX) * asks)
        answer = b""
        while answer.count(ETX) < asks:
            piece = s.recv(65536)
            if not piece:
                break
            answer += piece
    case.that(answer.count(ETX) == asks, "%d raw asks answered" % asks)
    status, _, body = request(port, "GET", "/api/v1/log?limit=1000")
    entries = json.loads(body).get("entries", [])
    case.that(status == 200 and len(entries) == 1000 and entries[0]["number"] == asks - 999 and
              entries[-1]["number"] == asks, "the last 1000 are kept, oldest first: %d, %s..%s"
              % (len(entries), entries and entries[0]["number"], entries and entries[-1]["number"]))
    for query in ["limit=1001", "limit=0", "limit=x", "limit=-1"]:
        status, _, _ = request(port, "GET", "/api/v1/log?" + query)
        case.that(status == 400, "%s is refused" % query)
    status, _, body = request(port, "GET", "/api/v1/log")
    case.that(len(json.loads(body)["entries"]) == 100, "100 by default")
    hub.end()
    sizes = [os.path.getsize(path) for path in (record, record + ".1") if os.path.exists(path)]
    case.that(len(sizes) == 2 and all(size <= 65536 for size in sizes),
              "the file was moved aside past its bound, each within it: %r" % sizes)
    with open(record) as f:
        last = json.loads(f.read().splitlines()[-1])
    case.that(last["number"] == asks and last["commands"] == ["VR"], "the file ends with the last")


CASES = {"actions": case_actions, "names": case_names, "record-bound": case_record_bound,
         "broken-config": case_broken_config, "second-hub": case_second_hub,
         "foreign-requests": case_foreign_requests, "live": case_live,
         "silent-controller": case_silent_controller, "slowloris": case_slowloris,
         "big-bodies": case_big_bodies, "keepalive": case_keepalive,
         "gone-clients": case_gone_clients, "unread-stderr": case_unread_stderr,
         "sighup": case_sighup, "limits": case_limits,
         "descriptor-limit": case_descriptor_limit, "tokenless-loops": case_tokenless_loops,
         "offline-words": case_offline_words, "service-user": case_service_user}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        print("usage: hub_face_test.py " + "|".join(CASES))
        return 2
    with tempfile.TemporaryDirectory(prefix="vorn-hub-face.") as work:
        case = Case(work)
        try:
            CASES[sys.argv[1]](case)
        except test_threads.Refused as refused:
            print("skipped: %s" % refused)
            return 77
        except Exception as error:  # told with what the programs said, below
            case.that(False, "the case ended early: %r" % error)
        finally:
            case.end()
        if case.failures:
            for process in case.processes:
                print("--- %s\n%s" % (" ".join(process.args[:2]), process.said[-3000:]))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
