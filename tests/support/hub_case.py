# SPDX-License-Identifier: MIT
"""One case of a test of vorn-hub's, in a folder of its own: the emulators
and hubs it starts (SIM and HUB name the programs), each ended within a
bound, and the checks it makes."""
import os
import time

from processes import Process
import test_threads  # noqa: F401  (fits the threads of every case to the limits)


def peak_kb(pid):
    """A process's peak resident memory, in kB (VmHWM); -1 where it cannot be read."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


class HubCase:
    # What the hub says once it serves; a case may wait for more.
    ready = "vorn-hub: ready"

    def __init__(self, work):
        self.work = work
        self.failures = []
        self.processes = []
        self.dev = os.path.join(work, "dev")
        os.mkdir(self.dev)
        self.env = dict(os.environ, VORN_PORT_DIR=self.dev, XDG_RUNTIME_DIR=work,
                        LC_ALL="C.UTF-8")

    def that(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            self.failures.append(what)

    def sim(self, number, *extra):
        log = os.path.join(self.work, "sim%d.log" % number)
        sim = Process([os.environ["SIM"], "--port", str(number), "--log", log] + list(extra),
                      self.env)
        deadline = time.monotonic() + 5
        while not os.path.exists(os.path.join(self.dev, "COM%d" % number)):
            if time.monotonic() > deadline:
                raise RuntimeError("the emulator did not start: " + sim.said)
            time.sleep(0.02)
        sim.log = log
        self.processes.append(sim)
        return sim

    def hub(self, *args, ready=True):
        hub = Process([os.environ["HUB"]] + list(args), self.env)
        self.processes.append(hub)
        if ready and not hub.wait_for(self.ready, 10):
            raise RuntimeError("the hub did not start: " + hub.said)
        return hub

    def port(self, number):
        return os.path.join(self.dev, "COM%d" % number)

    def end(self):
        for process in reversed(self.processes):
            process.end()
