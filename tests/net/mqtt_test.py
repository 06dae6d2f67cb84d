#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""vorn-hub on a real mosquitto broker, with paho-mqtt as a client that is
not ours. One case a run: mqtt_test.py CASE. SIM and HUB name the programs.
Each case starts its own broker on a free loopback port, in a folder of its
own; every process it starts is ended within a bound."""
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

try:
    import paho.mqtt.client as mqtt
    from paho.mqtt.packettypes import PacketTypes
    from paho.mqtt.properties import Properties
except ImportError:
    print("no paho-mqtt (apt-get install python3-paho-mqtt): skipped")
    sys.exit(77)

# mosquitto is in /usr/sbin, which a user's PATH may leave out.
MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
MOSQUITTO_PASSWD = shutil.which("mosquitto_passwd") or "/usr/bin/mosquitto_passwd"

# The test's own helpers, beside the other tests' support files.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from hub_case import HubCase, peak_kb  # noqa: E402
from processes import Process  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PortTaken(RuntimeError):
    """Another program listens on the broker's port."""


class Broker:
    def __init__(self, work, extra="", port=None):
        self.work = work
        self.extra = extra
        self.port = port or free_port()
        self.proc = None
        # A port found free may be taken by another test before mosquitto
        # binds it: one the broker chose itself is chosen again.
        for _ in range(4 if port is None else 0):
            try:
                self.start()
                return
            except PortTaken:
                self.port = free_port()
        self.start()

    def start(self):
        conf = os.path.join(self.work, "mosquitto.conf")
        with open(conf, "w") as f:
            # Run as root, mosquitto would become the user mosquitto, who may
            # not read this folder; it stays who runs the tests.
            f.write("listener %d 127.0.0.1\nuser %s\nlog_type all\n%s\n"
                    % (self.port, pwd.getpwuid(os.getuid()).pw_name,
                       self.extra or "allow_anonymous true"))
        self.proc = Process([MOSQUITTO, "-c", conf])
        Case.current.brokers.append(self.proc)
        # Once it says it runs, it listens: a connection alone might reach
        # another program that has the port.
        if self.proc.wait_for(" running", 5) and self.proc.proc.poll() is None:
            return
        if "Address already in use" in self.proc.said:
            self.proc.end()
            raise PortTaken(self.port)
        raise RuntimeError("mosquitto did not start: " + self.proc.said)

    def stop(self):
        self.proc.end()


class Client:
    """A paho client on MQTT v5 with one response topic of its own."""

    def __init__(self, port, name, username=None, password=None, tls=None):
        self.messages = []
        self.cond = threading.Condition()
        self.response_topic = "replies/" + name
        self.client = mqtt.Client(client_id=name, protocol=mqtt.MQTTv5)
        if username:
            self.client.username_pw_set(username, password)
        if tls:
            self.client.tls_set(ca_certs=tls)
        self.client.on_message = self._message
        self.connected = threading.Event()
        self.client.on_connect = lambda c, u, f, rc, p=None: self.connected.set()
        self.client.connect("127.0.0.1", port, keepalive=30)
        self.client.loop_start()
        if not self.connected.wait(5):
            raise RuntimeError("paho did not connect")
        self.subscribe(self.response_topic)

    def _message(self, client, userdata, message):
        with self.cond:
            self.messages.append(message)
            self.cond.notify_all()

    def subscribe(self, topic):
        done = threading.Event()
        self.client.on_subscribe = lambda *args: done.set()
        self.client.subscribe(topic, qos=1)
        done.wait(5)

    def ask(self, controller, command, correlation, response_topic=True):
        properties = Properties(PacketTypes.PUBLISH)
        if response_topic:
            properties.ResponseTopic = self.response_topic
        if correlation is not None:
            properties.CorrelationData = correlation
        return self.client.publish("vorn/%s/ask" % controller, command, qos=1,
                                   properties=properties)

    def wait(self, match, seconds=5):
        deadline = time.monotonic() + seconds
        with self.cond:
            while True:
                for message in self.messages:
                    if match(message):
                        return message
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def answer(self, correlation, seconds=5):
        return self.wait(lambda m: m.topic == self.response_topic and
                         getattr(m.properties, "CorrelationData", None) == correlation, seconds)

    def answers(self, correlation):
        with self.cond:
            return [m for m in self.messages if m.topic == self.response_topic and
                    getattr(m.properties, "CorrelationData", None) == correlation]

    def status(self, topic, payload, seconds=5):
        return self.wait(lambda m: m.topic == topic and m.payload == payload, seconds)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def code_of(message):
    return dict(getattr(message.properties, "UserProperty", [])).get("code")


class Case(HubCase):
    current = None
    ready = "MQTT: connected"

    def __init__(self, work):
        super().__init__(work)
        Case.current = self
        self.brokers = []


def case_ask(case):
    broker = Broker(case.work)
    case.sim(1, "--length-answers")
    hub = case.hub("--mqtt", "127.0.0.1:%d" % broker.port, "--name", "cell",
                   "--controller", "lamp=" + case.port(1), "--controller", "dark=" + case.port(9))
    client = Client(broker.port, "asker")
    try:
        for command, correlation, code, payload in [
                (b"VR", b"\x00\x01", "0", b"VORN LC-4 V2.10"),
                (b"LC A 1", b"c-2", "0", b"LC A 1 OK"),
                (b"X" * 300, b"c-3", "-1010", None),
                (b"LC\x02A", b"c-4", "-1013", None)]:
            client.ask("lamp", command, correlation)
            got = client.answer(correlation)
            case.that(got is not None and code_of(got) == code and
                      (payload is None or got.payload == payload) and
                      (payload is not None or got.payload.startswith(b"++ Error " + code.encode())),
                      "%r answered with code %s: %r" % (command[:20], code,
                                                        got and (code_of(got), got.payload[:60])))
        client.ask("dark", b"VR", b"d-1")
        got = client.answer(b"d-1")
        case.that(got is not None and code_of(got) == "-1001" and b"Couldn't open port" in got.payload,
                  "an offline controller answers -1001 at once: %r" % (got and got.payload))
        mark = hub.mark()
        client.ask("lamp", b"VR", b"n-1", response_topic=False)
        case.that(hub.wait_for("had no response topic and was dropped", 3, mark),
                  "a request without a response topic is dropped and logged")
        case.that(client.answer(b"n-1", 0.5) is None, "and answered nowhere")
        client.ask("elsewhere", b"VR", b"e-1")
        case.that(client.answer(b"e-1", 0.5) is None, "a controller of no hub of ours is not answered")
        # Many asks in flight at once, as many as one requester's share of
        # the queue: each answer to its own correlation data.
        for i in range(32):
            client.ask("lamp", b"LEN 8 %d" % i, b"many-%d" % i)
        got = [client.answer(b"many-%d" % i, 10) for i in range(32)]
        case.that(all(m is not None and code_of(m) == "0" for m in got) and
                  len({m.payload for m in got if m}) == 32,
                  "32 asks in flight each get their own answer")
    finally:
        client.close()
        case.end()
        broker.stop()


def case_status(case):
    broker = Broker(case.work)
    sim = case.sim(1)
    hub = case.hub("--mqtt", "127.0.0.1:%d" % broker.port, "--name", "cell",
                   "--controller", "lamp=" + case.port(1), "--controller", "dark=" + case.port(9))
    watcher = Client(broker.port, "watcher")
    try:
        watcher.subscribe("vorn/#")
        case.that(watcher.status("vorn/_hubs/cell", b"online") is not None, "the hub is online")
        retained = watcher.status("vorn/lamp/status", b"online")
        case.that(retained is not None and retained.retain, "lamp's status is retained online")
        case.that(watcher.status("vorn/dark/status", b"offline") is not None, "dark's is offline")
        sim.end()
        case.that(watcher.status("vorn/lamp/status", b"offline", 5) is not None,
                  "an emulator gone turns lamp offline")
        case.sim(1)
        lamp = lambda: [m.payload for m in watcher.messages if m.topic == "vorn/lamp/status"]
        # The hub tries the port again after 1, 2, 4 ... s: on a loaded machine
        # a try or two may come before the emulator has made its port. The
        # state is awaited up to the longest back-off (30 s) and a try after it.
        case.that(watcher.wait(lambda m: lamp() == [b"online", b"offline", b"online"], 35)
                  is not None, "and online when it is back: %r" % lamp())
        started = time.monotonic()
        case.that(hub.end() == 0 and time.monotonic() - started < 1.5,
                  "SIGTERM ends the hub within a second")
        case.that(watcher.wait(lambda m: m.topic == "vorn/_hubs/cell" and m.payload == b"offline")
                  is not None, "a hub stopped says it is offline")
        # The broker's log reaches the test through a pipe of its own: the
        # lines are awaited, not taken as they are now.
        case.that(broker.proc.wait_for("Received DISCONNECT from vorn-hub-cell\n", 3) and
                  broker.proc.wait_for("Received DISCONNECT from vorn-hub-cell/lamp", 3) and
                  "out of memory" not in broker.proc.said,
                  "and disconnects as the broker logs a normal disconnect")
        late = Client(broker.port, "late")
        late.subscribe("vorn/#")
        case.that(late.status("vorn/lamp/status", b"offline", 3) is not None and
                  late.status("vorn/_hubs/cell", b"offline", 3) is not None,
                  "one who comes later reads them retained")
        late.close()
    finally:
        watcher.close()
        case.end()
        broker.stop()


def case_will(case):
    broker = Broker(case.work)
    case.sim(1)
    hub = case.hub("--mqtt", "127.0.0.1:%d" % broker.port, "--name", "doomed",
                   "--mqtt-keepalive", "5", "--controller", "lamp=" + case.port(1))
    watcher = Client(broker.port, "watcher")
    try:
        watcher.subscribe("vorn/_hubs/#")
        case.that(watcher.status("vorn/_hubs/doomed", b"online") is not None, "the hub is online")
        # SIGSTOP keeps its socket open and silent, as a hung machine would;
        # the broker is to notice within 1.5 keepalives.
        hub.proc.send_signal(signal.SIGSTOP)
        stopped = time.monotonic()
        offline = watcher.status("vorn/_hubs/doomed", b"offline", 12)
        took = time.monotonic() - stopped
        # MQTT allows the broker 1.5 keepalives; mosquitto 2.0.11 is seen to
        # take up to about 2.3 here.
        case.that(offline is not None and took <= 5 * 2.5 + 1,
                  "a hub that hangs is marked offline by its will in %.1f s" % took)
        hub.proc.send_signal(signal.SIGCONT)
        hub.end(signal.SIGKILL)
        hub2 = case.hub("--mqtt", "127.0.0.1:%d" % broker.port, "--name", "doomed",
                        "--mqtt-keepalive", "5", "--controller", "lamp=" + case.port(1))
        case.that(watcher.wait(lambda m: m.topic == "vorn/_hubs/doomed" and m.payload == b"online"
                               and m.timestamp > offline.timestamp) is not None,
                  "and online again when it is back")
        killed = mqtt.time_func()
        hub2.end(signal.SIGKILL)
        case.that(watcher.wait(lambda m: m.topic == "vorn/_hubs/doomed" and m.payload == b"offline"
                               and m.timestamp > killed, 3) is not None,
                  "a hub killed with SIGKILL is marked offline")
    finally:
        watcher.close()
        case.end()
        broker.stop()


def case_once(case):
    broker = Broker(case.work)
    sim = case.sim(1, "--delay", "300")
    case.hub("--mqtt", "127.0.0.1:%d" % broker.port, "--controller", "lamp=" + case.port(1))
    client = Client(broker.port, "asker")
    try:
        client.ask("lamp", b"LC A 1", b"same")
        time.sleep(0.05)
        client.ask("lamp", b"LC A 1", b"same")  # again while the first is under way
        first = client.answer(b"same")
        time.sleep(0.5)
        client.ask("lamp", b"LC A 1", b"same")  # again once it was answered
        deadline = time.monotonic() + 3
        while len(client.answers(b"same")) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        answers = client.answers(b"same")
        case.that(first is not None and first.payload == b"LC A 1 OK" and len(answers) == 2 and
                  answers[1].payload == first.payload and code_of(answers[1]) == "0",
                  "a request sent again is answered from the first: %r" %
                  [(m.payload, code_of(m)) for m in answers])
        client.ask("lamp", b"LC A 1", b"other")
        case.that(client.answer(b"other") is not None, "other correlation data is another request")
        time.sleep(0.3)
        count = log_count(sim.log, "LC A 1")
        case.that(count == 2, "the device got LC A 1 twice for two requests, not four: %d" % count)
    finally:
        client.close()
        case.end()
        broker.stop()


def log_count(log, command):
    """How many times the emulator was sent `command`, by its log."""
    with open(log, encoding="utf-8", errors="replace") as f:
        return sum(1 for line in f if line.rstrip("\n") == 'received "%s"' % command)


def case_broker_restart(case):
    broker = Broker(case.work)
    case.sim(1)
    hub = case.hub("--mqtt", "127.0.0.1:%d" % broker.port, "--http", "127.0.0.1:0",
                   "--controller", "lamp=" + case.port(1))
    http = re.search(r"HTTP on 127\.0\.0\.1:(\d+)", hub.said).group(1)
    client = Client(broker.port, "asker")
    try:
        client.ask("lamp", b"VR", b"before")
        case.that(client.answer(b"before") is not None, "answered before the broker went")
        client.close()
        mark = hub.mark()
        broker.stop()
        case.that(hub.wait_for("MQTT: no connection to the broker", 5, mark),
                  "the hub tells the broker has gone")
        request = urllib.request.Request("http://127.0.0.1:%s/api/v1/controllers/lamp/ask" % http,
                                         data=b'{"command": "VR"}', method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=5) as answer:
            case.that(answer.status == 200, "meanwhile the HTTP face serves on")
        time.sleep(1.5)
        mark = hub.mark()
        broker.start()
        back = time.monotonic()
        case.that(hub.wait_for("MQTT: connected", 10, mark),
                  "the hub connects again by itself in %.1f s" % (time.monotonic() - back))
        client = Client(broker.port, "asker2")
        client.subscribe("vorn/#")
        case.that(client.status("vorn/lamp/status", b"online") is not None and
                  client.status("vorn/_hubs/" + hub_name(hub), b"online") is not None,
                  "and publishes its statuses again")
        client.ask("lamp", b"VR", b"after")
        got = client.answer(b"after")
        case.that(got is not None and code_of(got) == "0", "and answers again")
    finally:
        client.close()
        case.end()
        broker.stop()


def hub_name(hub):
    return re.search(r"MQTT: (\S+) on the broker", hub.said).group(1)


def case_acl(case):
    passwords = os.path.join(case.work, "passwords")
    for user, password in [("hub", "hub-secret"), ("line", "line-secret")]:
        subprocess.run([MOSQUITTO_PASSWD, "-b"] + (["-c"] if user == "hub" else []) +
                       [passwords, user, password], check=True, timeout=10,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    acl = os.path.join(case.work, "acl")
    with open(acl, "w") as f:
        f.write("user hub\ntopic readwrite vorn/#\ntopic write replies/#\n\n"
                "user line\ntopic write vorn/lamp/ask\ntopic read replies/line\n"
                "topic read vorn/+/status\n")
    broker = Broker(case.work, "allow_anonymous false\npassword_file %s\nacl_file %s\n"
                    % (passwords, acl))
    hub_password = os.path.join(case.work, "hub.password")
    with open(hub_password, "w") as f:
        f.write("hub-secret\n")
    os.chmod(hub_password, 0o600)
    config = os.path.join(case.work, "hub.toml")
    with open(config, "w") as f:
        f.write('[mqtt]\nhost = "127.0.0.1"\nport = %d\nusername = "hub"\npassword_file = "%s"\n'
                % (broker.port, hub_password))
    case.sim(1)
    case.sim(2)
    hub = case.hub("--config", config, "--controller", "lamp=" + case.port(1),
                   "--controller", "dark=" + case.port(2))
    client = Client(broker.port, "line", "line", "line-secret")
    try:
        client.ask("lamp", b"VR", b"allowed")
        case.that(client.answer(b"allowed") is not None, "the line may ask lamp")
        client.ask("dark", b"LC A 1", b"refused")
        case.that(client.answer(b"refused", 1.5) is None and
                  log_count(case.processes[1].log, "LC A 1") == 0,
                  "and not dark: the broker refuses it and dark gets nothing")
        case.that("hub-secret" not in hub.said, "the hub logs no password")
        wrong = os.path.join(case.work, "wrong.toml")
        with open(wrong, "w") as f:
            f.write('[mqtt]\nhost = "127.0.0.1"\nport = %d\nusername = "nobody-known"\n'
                    % broker.port)
        refused = case.hub("--config", wrong, "--controller", "x=" + case.port(7), ready=False)
        case.that(refused.wait_for("refused the hub: Not authorized", 5) or
                  refused.wait_for("refused the hub", 1),
                  "a hub the broker does not know is told why: %s" % refused.said[-200:])
    finally:
        client.close()
        case.end()
        broker.stop()


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, timeout=30, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_ca(work, name):
    key, cert = os.path.join(work, name + ".key"), os.path.join(work, name + ".pem")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
            "-days", "2", "-subj", "/CN=" + name)
    return key, cert


def case_tls(case):
    if shutil.which("openssl") is None:
        print("no openssl: skipped")
        sys.exit(77)
    ca_key, ca = make_ca(case.work, "test-ca")
    _, other_ca = make_ca(case.work, "other-ca")
    key, csr, cert = (os.path.join(case.work, n) for n in ("broker.key", "broker.csr", "broker.pem"))
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
            "/CN=127.0.0.1")
    extensions = os.path.join(case.work, "san.ext")
    with open(extensions, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out",
            cert, "-days", "2", "-extfile", extensions)
    broker = Broker(case.work, "allow_anonymous true\ncafile %s\ncertfile %s\nkeyfile %s\n"
                    % (ca, cert, key))
    case.sim(1)

    def config(name, ca_file):
        path = os.path.join(case.work, name)
        with open(path, "w") as f:
            f.write('name = "%s"\n[mqtt]\nhost = "127.0.0.1"\nport = %d\nca_file = "%s"\n'
                    % (name.split(".")[0], broker.port, ca_file))
        return path

    client = None
    try:
        case.hub("--config", config("good.toml", ca), "--controller", "lamp=" + case.port(1))
        client = Client(broker.port, "asker", tls=ca)
        client.ask("lamp", b"VR", b"tls")
        got = client.answer(b"tls")
        case.that(got is not None and got.payload == b"VORN LC-4 V2.10", "asks over TLS")
        doubter = case.hub("--config", config("doubter.toml", other_ca),
                           "--controller", "x=" + case.port(8), ready=False)
        case.that(doubter.wait_for("MQTT: no connection", 5) and
                  not doubter.wait_for("MQTT: connected", 1),
                  "a broker whose certificate the CA did not sign is refused: %s"
                  % doubter.said[-200:])
    finally:
        if client:
            client.close()
        case.end()
        broker.stop()


def ask_action(client, controller, action, correlation):
    properties = Properties(PacketTypes.PUBLISH)
    properties.ResponseTopic = client.response_topic
    properties.CorrelationData = correlation
    return client.client.publish("vorn/%s/action/%s" % (controller, action), b"", qos=1,
                                 properties=properties)


def received_commands(log):
    with open(log, encoding="utf-8", errors="replace") as f:
        return [line.rstrip("\n")[len('received "'):-1] for line in f
                if line.startswith('received "')]


def case_actions(case):
    """An action on PREFIX/NAME/action/ACTION runs as one unit beside another
    requester's asks; its outcome is JSON, and the last action is retained."""
    broker = Broker(case.work)
    sim = case.sim(1, "--delay", "20")
    hub = case.hub("--mqtt", "127.0.0.1:%d" % broker.port, "--name", "cell",
                   "--controller", "lamp=" + case.port(1))
    actor, other = Client(broker.port, "actor"), Client(broker.port, "other")
    try:
        for i in range(10):
            ask_action(actor, "lamp", "on", b"on-%d" % i)
            other.ask("lamp", b"LC A 0", b"off-%d" % i)
        on = [actor.answer(b"on-%d" % i, 10) for i in range(10)]
        off = [other.answer(b"off-%d" % i, 10) for i in range(10)]
        case.that(all(m is not None and code_of(m) == "0" and json.loads(m.payload) ==
                      {"answers": ["IY A 200 OK", "LC A 1 OK"]} for m in on),
                  "each action is answered with both answers: %r" % (on[0] and on[0].payload))
        case.that(all(m is not None and m.payload == b"LC A 0 OK" for m in off),
                  "and each ask beside them with its own")
        got = received_commands(sim.log)
        case.that(len(got) == 30 and all(got[i + 1] == "LC A 1" for i, c in enumerate(got)
                                         if c == "IY A 200"),
                  "every action reached the device whole: %r" % got[:8])
        watcher = Client(broker.port, "watcher")
        watcher.subscribe("vorn/lamp/last_action")
        last = watcher.wait(lambda m: m.topic == "vorn/lamp/last_action", 5)
        body = json.loads(last.payload) if last else {}
        case.that(last is not None and last.retain and body.get("name") == "on" and
                  body.get("by") == "mqtt replies/actor" and body.get("done") == 2 and
                  body.get("code") == 0 and body.get("at", "").endswith("Z"),
                  "the last action is retained as JSON: %s" % body)
        watcher.close()
        mark = hub.mark()
        ask_action(actor, "lamp", "nothing", b"none")
        case.that(actor.answer(b"none", 1) is None and
                  hub.wait_for("named no action of this hub's", 3, mark),
                  "an action not configured is dropped and told")
    finally:
        actor.close()
        other.close()
        case.end()
        broker.stop()


def case_late(case):
    """A hub killed, or frozen: a subscriber who comes later reads each of
    its controllers offline, by each one's will, within 1.5 keep-alives."""
    broker = Broker(case.work)
    case.sim(1)
    keepalive = 5
    for how in (signal.SIGKILL, signal.SIGSTOP):
        hub = case.hub("--mqtt", "127.0.0.1:%d" % broker.port, "--name", "doomed",
                       "--mqtt-keepalive", str(keepalive), "--controller", "lamp=" + case.port(1),
                       "--controller", "dark=" + case.port(9))
        watcher = Client(broker.port, "watcher")
        watcher.subscribe("vorn/+/status")
        case.that(watcher.status("vorn/lamp/status", b"online") is not None, "lamp is online")
        watcher.close()
        hub.proc.send_signal(how)
        ended = time.monotonic()
        # MQTT gives the broker 1.5 keep-alives for a silent client, and
        # mosquitto 2.0.11 is seen to take up to about 2.3; a socket the
        # kernel closed is seen at once.
        bound = keepalive * 1.5 + 1 if how == signal.SIGKILL else keepalive * 2.5 + 1
        states = {}
        while time.monotonic() - ended < bound + 1:
            late = Client(broker.port, "late")
            late.subscribe("vorn/+/status")
            time.sleep(0.3)
            with late.cond:
                states = {m.topic: m.payload for m in late.messages if m.retain}
            late.close()
            if states.get("vorn/lamp/status") == b"offline":
                break
        took = time.monotonic() - ended
        case.that(states.get("vorn/lamp/status") == b"offline" and
                  states.get("vorn/dark/status") == b"offline" and took <= bound,
                  "%s: a late subscriber reads every controller offline after %.1f s: %r"
                  % (how.name, took, states))
        if how == signal.SIGSTOP:
            hub.proc.send_signal(signal.SIGCONT)
        hub.end(signal.SIGKILL)
    case.end()
    broker.stop()


def case_spoofed(case):
    """A response topic under the hub's own prefix is refused: nothing is
    published there with the hub's rights, and the log tells it once."""
    broker = Broker(case.work)
    case.sim(1)
    hub = case.hub("--mqtt", "127.0.0.1:%d" % broker.port, "--name", "cell",
                   "--controller", "lamp=" + case.port(1))
    watcher = Client(broker.port, "watcher")
    spoofer = Client(broker.port, "spoofer")
    try:
        watcher.subscribe("vorn/#")
        time.sleep(0.5)
        with watcher.cond:
            before = len(watcher.messages)
        mark = hub.mark()
        for i, topic in enumerate(["vorn/lamp/status", "vorn/_hubs/cell", "vorn/lamp/ask",
                                   "vorn", "vorn/lamp/last_action"] * 4):
            properties = Properties(PacketTypes.PUBLISH)
            properties.ResponseTopic = topic
            properties.CorrelationData = b"s-%d" % i
            spoofer.client.publish("vorn/lamp/ask", b"LC A 1", qos=1, properties=properties)
        spoofer.ask("lamp", b"VR", b"honest")
        case.that(spoofer.answer(b"honest") is not None, "an honest request is answered after")
        time.sleep(0.5)
        with watcher.cond:
            published = [(m.topic, m.payload) for m in watcher.messages[before:]
                         if m.topic != "vorn/lamp/ask"]
        case.that(published == [], "nothing was published under vorn/: %r" % published[:3])
        told = hub.said[mark:].count("named the hub's own topic")
        case.that(told == 1, "the log tells it once for 20: %d" % told)
        case.that(log_count(case.processes[0].log, "LC A 1") == 0, "and the device got none")
    finally:
        watcher.close()
        spoofer.close()
        case.end()
        broker.stop()


def case_memory(case):
    """3000 requests with 60 KB of correlation data each: what the hub
    remembers of them stays within its bound in bytes."""
    broker = Broker(case.work, "allow_anonymous true\nmax_queued_messages 10000\n")
    case.sim(1)
    hub = case.hub("--mqtt", "127.0.0.1:%d" % broker.port, "--controller", "lamp=" + case.port(1))
    client = Client(broker.port, "large")
    try:
        in_flight = 16
        total = 3000
        answered = set()

        def take_answers():  # kept as their numbers only, not their 60 KB
            with client.cond:
                for message in client.messages:
                    answered.add(getattr(message.properties, "CorrelationData", b"")[:5])
                client.messages.clear()

        for i in range(total):
            client.ask("lamp", b"VR", b"%05d" % i + b"c" * 60000)
            deadline = time.monotonic() + 10
            while i + 1 - len(answered) > in_flight and time.monotonic() < deadline:
                take_answers()
                time.sleep(0.001)
        deadline = time.monotonic() + 10
        while len(answered) < total and time.monotonic() < deadline:
            take_answers()
            time.sleep(0.01)
        answered = len(answered)
        peak = peak_kb(hub.proc.pid)
        case.that(answered == total, "%d of %d answered" % (answered, total))
        # AddressSanitizer keeps what is freed in a quarantine of its own, up to 256 MB.
        bound = (100 + 256 + 100) if os.environ.get("SANITIZED") else 100
        case.that(0 < peak < bound * 1024, "the hub's peak resident memory: %d MB" % (peak // 1024))
    finally:
        client.close()
        case.end()
        broker.stop()


def case_burst(case):
    """One requester's burst of 10,000 holds only its share of the queue:
    another's asks beside it are never refused."""
    broker = Broker(case.work, "allow_anonymous true\nmax_queued_messages 20000\n")
    case.sim(1)
    case.hub("--mqtt", "127.0.0.1:%d" % broker.port, "--controller", "lamp=" + case.port(1))
    burster, other = Client(broker.port, "burster"), Client(broker.port, "other")
    try:
        burster.client.max_inflight_messages_set(1000)
        for i in range(10000):
            burster.ask("lamp", b"VR", b"b-%d" % i)
        codes = []
        for i in range(50):
            other.ask("lamp", b"VR", b"o-%d" % i)
            # The first may come behind the burst's refusals on a busy machine.
            got = other.answer(b"o-%d" % i, 30 if i == 0 else 10)
            codes.append(code_of(got) if got else None)
        case.that(codes == ["0"] * 50, "none of the other's 50 asks is refused: %r"
                  % sorted(set(map(str, codes))))
        with burster.cond:
            burst_codes = [code_of(m) for m in burster.messages if m.topic == "replies/burster"]
        case.that(burst_codes.count("-1017") > 0,
                  "while the burst got -1017 past its share (%d of %d so far)"
                  % (burst_codes.count("-1017"), len(burst_codes)))
    finally:
        burster.close()
        other.close()
        case.end()
        broker.stop()


CASES = {"ask": case_ask, "status": case_status, "will": case_will, "once": case_once,
         "actions": case_actions, "late": case_late, "spoofed": case_spoofed,
         "memory": case_memory, "burst": case_burst,
         "broker-restart": case_broker_restart, "acl": case_acl, "tls": case_tls}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        print("usage: mqtt_test.py " + "|".join(CASES))
        return 2
    if not os.access(MOSQUITTO, os.X_OK):
        print("no mosquitto (apt-get install mosquitto): skipped")
        return 77
    with tempfile.TemporaryDirectory(prefix="vorn-mqtt.") as work:
        case = Case(work)
        try:
            CASES[sys.argv[1]](case)
        finally:
            case.end()
        if case.failures:
            for process in case.processes + case.brokers:
                print("--- %s\n%s" % (" ".join(process.args[:2]), process.said[-3000:]))
            for name in sorted(os.listdir(work)):
                if name.endswith(".log"):
                    with open(os.path.join(work, name), errors="replace") as f:
                        print("--- %s\n%s" % (name, f.read()[-2000:]))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
