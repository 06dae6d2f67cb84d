# SPDX-License-Identifier: MIT
"""A program a test starts, its standard error gathered by a thread, and
ended within a bound however the test goes."""
import signal
import subprocess
import threading
import time


class Process:
    """A program, its standard error gathered by a thread."""

    def __init__(self, args, env=None, preexec=None):
        self.args = args
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=env, preexec_fn=preexec)
        self.said = ""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in iter(self.proc.stderr.readline, b""):
            with self.lock:
                self.said += line.decode("utf-8", "replace")

    def wait_for(self, text, seconds, after=0):
        deadline = time.monotonic() + seconds
        while True:
            with self.lock:
                if text in self.said[after:]:
                    return True
            if self.proc.poll() is not None or time.monotonic() >= deadline:
                time.sleep(0.1)
                with self.lock:
                    return text in self.said[after:]
            time.sleep(0.02)

    def mark(self):
        with self.lock:
            return len(self.said)

    def end(self, how=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(how)
            try:
                self.proc.wait(3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(3)
        self.reader.join(3)
        return self.proc.returncode
