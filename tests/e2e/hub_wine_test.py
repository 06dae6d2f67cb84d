#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""vorn-hub.exe under Wine against the emulator in Wine's device folder.
hub_wine_test.py console: a raw ask and an HTTP ask and action, the page, a
second hub on the same address, a token file others may read, the port's
lock against vorn-cmd.exe, and Ctrl-C. hub_wine_test.py service: installed
with --install-service, started and stopped with Wine's sc, its log beside
its configuration, a start that fails, and removed. HUB and CMD name the
programs, RUNNER runs them under Wine, VORN_TEST_PORT is the emulator's
port (COMn). Loopback only; every process this starts is ended within a
bound, and a service installed is removed."""
import json
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from processes import Process  # noqa: E402

STX, ETX = b"\x02", b"\x03"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Check:
    def __init__(self):
        self.failures = []

    def that(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            self.failures.append(what)


def hub(*args):
    return Process([os.environ["RUNNER"], os.environ["HUB"]] + list(args))


def post(port, path, body):
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path),
                                     data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return answer.status, json.loads(answer.read())


def in_browser(check, url):
    """The page from vorn-hub.exe in headless Chromium, where there is one:
    lamp live, and On switching its light."""
    try:
        import hub_page_test as page
    except (ImportError, SystemExit):  # it leaves, skipped, without Selenium
        page = None
    limit = resource.getrlimit(resource.RLIMIT_AS)[0]
    if (page is None or not os.access(page.CHROMIUM, os.X_OK) or
            (limit != resource.RLIM_INFINITY and limit < 16 << 30)):
        print("no Selenium or Chromium, or too little address space for it: the page in a "
              "browser is not tried")
        return
    with tempfile.TemporaryDirectory(prefix="vorn-hub-wine-page.") as work:
        driver = page.browser(work)
        try:
            driver.get(url + "/")
            check.that(page.until(lambda: page.state(driver, "lamp") == "online", 10),
                       "the page in Chromium shows lamp online")
            page.button(driver, "lamp", "On").click()
            check.that(page.until(lambda: page.light(driver, "lamp") == "on", 10),
                       "and On switches its light on")
        finally:
            driver.quit()


def console(check):
    number = os.environ["VORN_TEST_PORT"].upper().replace("COM", "")
    http, raw = free_port(), free_port()
    served = hub("--controller", "lamp=%s@127.0.0.1:%d" % (number, raw),
                 "--http", "127.0.0.1:%d" % http)
    processes = [served]
    try:
        check.that(served.wait_for("vorn-hub: ready", 20) and
                   served.wait_for("lamp: online", 10), "vorn-hub.exe serves lamp")
        with socket.create_connection(("127.0.0.1", raw), 10) as s:
            s.sendall(STX + b"VR" + ETX)
            answer = b""
            while not answer.endswith(ETX):
                piece = s.recv(4096)
                if not piece:
                    break
                answer += piece
        check.that(answer == STX + b"VORN LC-4 V2.10" + ETX, "a raw ask: %r" % answer)
        status, body = post(http, "/api/v1/controllers/lamp/ask", {"command": "LC A 1"})
        check.that(status == 200 and body["answer"] == "LC A 1 OK", "an HTTP ask: %s" % body)
        status, body = post(http, "/api/v1/controllers/lamp/actions/off", {})
        check.that(status == 200 and body["answers"] == ["LC A 0 OK"], "an action: %s" % body)
        with urllib.request.urlopen("http://127.0.0.1:%d/" % http, timeout=10) as page:
            check.that(b"<title>vorn-hub</title>" in page.read(), "the page")
        with urllib.request.urlopen("http://127.0.0.1:%d/api/v1/controllers/lamp" % http,
                                    timeout=10) as got:
            lamp = json.loads(got.read())
        check.that(lamp["light"] == "off" and lamp["port"] == "COM" + number,
                   "the light as it was last set, the port as vorn-cmd names it: %s" % lamp)
        in_browser(check, "http://127.0.0.1:%d" % http)

        # A controller behind a serial device server: the emulator on TCP.
        listening = free_port()
        network_sim = Process([os.environ["SIM"], "--listen", str(listening), "--log", os.devnull])
        processes.append(network_sim)
        net_http = free_port()
        networked = hub("--controller", "net=socket://127.0.0.1:%d" % listening,
                        "--http", "127.0.0.1:%d" % net_http)
        processes.append(networked)
        check.that(networked.wait_for("net: online", 20), "a socket:// controller is opened")
        status, body = post(net_http, "/api/v1/controllers/net/ask", {"command": "VR"})
        check.that(status == 200 and body["answer"] == "VORN LC-4 V2.10",
                   "and asked through the hub: %s" % body)
        networked.end(signal.SIGINT)
        mqtt = hub("--mqtt", "127.0.0.1:1883", "--controller", "x=%s" % number)
        processes.append(mqtt)
        check.that(mqtt.proc.wait(20) == 2 and "no MQTT face yet" in mqtt.said,
                   "--mqtt is refused, saying why: %s" % mqtt.said.strip()[-160:])
        code, said = wine(os.environ["HUB"], "--help")
        check.that(code == 0 and "no MQTT face yet" in said and "--install-service" in said,
                   "and --help says so, with the service's options")

        second = hub("--controller", "other=%s" % number, "--http", "127.0.0.1:%d" % http)
        processes.append(second)
        check.that(second.proc.wait(20) == 1 and "another program listens there" in second.said,
                   "a second hub on the same address exits 1: %s" % second.said.strip()[-160:])

        lock = subprocess.run([os.environ["RUNNER"], os.environ["CMD"], "COM" + number, "VR"],
                              capture_output=True, timeout=30)
        said = lock.stdout.decode(errors="replace") + lock.stderr.decode(errors="replace")
        check.that(lock.returncode != 0 and "VORN LC-4" not in said,
                   "vorn-cmd.exe is kept off the hub's port: %d %s" % (lock.returncode,
                                                                      said.strip()[-160:]))

        with tempfile.TemporaryDirectory(prefix="vorn-hub-wine.") as work:
            token = os.path.join(work, "token")
            with open(token, "w") as f:
                f.write("s3cret\n")
            for mode, refused in [(0o644, True), (0o600, False)]:
                os.chmod(token, mode)
                guarded = hub("--token-file", "Z:" + token, "--controller", "x=%s" % number,
                              "--http", "127.0.0.1:0")
                processes.append(guarded)
                if refused:
                    ended = guarded.proc.wait(20)
                    check.that(ended == 1 and "icacls" in guarded.said,
                               "a token file others may read is refused, saying what to run: %s"
                               % guarded.said.strip()[-200:])
                else:
                    check.that(guarded.wait_for("with a token", 20),
                               "one only its owner may read is taken")
                    guarded.end(signal.SIGINT)

        started = time.monotonic()
        served.proc.send_signal(signal.SIGINT)
        ended = served.proc.wait(10)
        took = time.monotonic() - started
        check.that(ended == 0 and took < 1.5 and "vorn-hub: stopping" in served.said,
                   "Ctrl-C stops it, every face closed, in %.2f s" % took)
    finally:
        for process in processes:
            process.end()
        if check.failures:
            print(served.said)


def wine(*args, timeout=30):
    run = subprocess.run([os.environ["RUNNER"]] + list(args), capture_output=True, timeout=timeout)
    return run.returncode, run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")


def state_of(name):
    _, said = wine("sc", "query", name)
    found = re.search(r"STATE\s*:\s*\d+\s+(\w+)", said)
    return found.group(1) if found else "NONE"


def one_service_manager():
    """Wine 8's boot may leave two services.exe on one prefix, each with
    its own idea of the services: sc then never finds what was made. The
    first one serves; the others go."""
    found = subprocess.run(["pgrep", "-f", r"system32\\services.exe"], capture_output=True,
                           text=True).stdout.split()
    for pid in found[1:]:
        try:
            os.kill(int(pid), signal.SIGTERM)
        except OSError:
            pass
    time.sleep(0.5)


def until(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.1)
    return True


def service(check):
    number = os.environ["VORN_TEST_PORT"].upper().replace("COM", "")
    name = "vorn-hub-test-%d" % os.getpid()
    one_service_manager()
    with tempfile.TemporaryDirectory(prefix="vorn-hub-service.") as work:
        http = free_port()
        config = os.path.join(work, "hub.toml")
        with open(config, "w") as f:
            f.write('[http]\nlisten = "127.0.0.1:%d"\n[[controller]]\nname = "lamp"\nport = "%s"\n'
                    % (http, number))
        try:
            code, said = wine(os.environ["HUB"], "--install-service", name, "--", "--config",
                              "Z:" + config)
            check.that(code == 0 and "installed" in said, "installed: %s" % said.strip())
            code, said = wine(os.environ["HUB"], "--install-service", name, "--", "--config",
                              "Z:" + config)
            check.that(code == 2 and "exists" in said.lower(), "not twice: %s" % said.strip())
            code, said = wine("sc", "start", name)
            check.that(code == 0 and until(lambda: state_of(name) == "RUNNING", 10),
                       "sc start runs it: %s" % state_of(name))
            status, body = post(http, "/api/v1/controllers/lamp/ask", {"command": "VR"})
            check.that(status == 200 and body["answer"] == "VORN LC-4 V2.10",
                       "the service answers: %s" % body)
            started = time.monotonic()
            wine("sc", "stop", name)
            stopped = until(lambda: state_of(name) == "STOPPED", 5)
            took = time.monotonic() - started
            # Each sc is a Wine process of its own: the bound allows for them.
            check.that(stopped and took < 3, "sc stop ends it in %.2f s" % took)
            log = os.path.join(work, "vorn-hub.log")
            text = open(log, errors="replace").read() if os.path.exists(log) else ""
            check.that("vorn-hub: ready" in text and "vorn-hub: stopped" in text,
                       "its log is beside its configuration: %r" % text[-200:])
            with open(config, "a") as f:
                f.write("oops = [\n")
            wine("sc", "start", name)
            check.that(until(lambda: state_of(name) == "STOPPED", 10) and
                       until(lambda: "the service cannot start: " in
                             open(log, errors="replace").read(), 5),
                       "a start that fails stops it, its reason in the log")
        finally:
            code, said = wine(os.environ["HUB"], "--remove-service", name)
            check.that(code == 0 and state_of(name) == "NONE", "removed: %s" % said.strip())


def main():
    cases = {"console": console, "service": service}
    if len(sys.argv) != 2 or sys.argv[1] not in cases:
        print("usage: hub_wine_test.py " + "|".join(cases))
        return 2
    check = Check()
    cases[sys.argv[1]](check)
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
