# SPDX-License-Identifier: MIT
"""The controller emulator for a bench's own tests, without hardware.

    from vorn.testing import emulator
    with emulator(answer={"VR": "VORN TEST"}) as port:
        with vorn.Link(port) as link:
            assert link.ask("VR") == "VORN TEST"

With pytest, the fixture `vorn_emulator` yields such a port: put
`from vorn.testing import vorn_emulator` in the bench's conftest.py.

The emulator is the project's vorn-sim: $VORN_SIM where set, else the one on
PATH. It runs as the caller, on a pseudo-terminal (POSIX) or a loopback TCP
port, in a folder of its own that goes when it ends.
"""

import contextlib
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time
from typing import Iterator, List

__all__ = ["emulator", "vorn_emulator"]

# How long the emulator may take to say where it listens.
_START_SECONDS = 10


def _program() -> str:
    found = os.environ.get("VORN_SIM") or shutil.which("vorn-sim")
    if not found:
        raise FileNotFoundError("vorn-sim not found: install it (the vorn-tools package) or set "
                                "VORN_SIM to its path")
    return found


def _flags(options: dict) -> List[str]:
    """Keyword options as the emulator's flags: silent=True is --silent,
    delay=300 is --delay 300, answer={"VR": "x"} is --answer VR=x."""
    flags = []
    for key, value in options.items():
        flag = "--" + key.replace("_", "-")
        if value is True:
            flags.append(flag)
        elif value is False or value is None:
            continue
        elif isinstance(value, dict):
            for command, text in value.items():
                flags += [flag, f"{command}={text}"]
        else:
            flags += [flag, str(value)]
    return flags


@contextlib.contextmanager
def emulator(*, transport: str = "", **options) -> Iterator[str]:
    """Starts the emulator with `options` (its flags, as keywords) and yields
    the port to open. `transport`: "pty" (the default on POSIX), "tcp" (the
    default on Windows) or "rfc2217", the last two on a loopback port."""
    transport = transport or ("tcp" if os.name == "nt" else "pty")
    if transport not in ("pty", "tcp", "rfc2217"):
        raise ValueError(f"transport must be pty, tcp or rfc2217, not {transport!r}")
    with tempfile.TemporaryDirectory(prefix="vorn-emulator-") as folder:
        runtime = os.path.join(folder, "runtime")
        os.mkdir(runtime, 0o700)
        if transport == "pty":
            port = os.path.join(folder, "COM1")
            where = ["--link", port]
        else:
            where = ["--listen", "127.0.0.1:0"] + (["--rfc2217"] if transport == "rfc2217" else [])
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        process = subprocess.Popen([_program()] + where + ["--log", os.devnull] + _flags(options),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, env=env, text=True)
        try:
            banner = _banner(process)
            if transport != "pty":
                address = banner.split("tcp ", 1)[1].split()[0]
                scheme = "rfc2217" if transport == "rfc2217" else "socket"
                port = f"{scheme}://{address}"
            yield port
        finally:
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            if process.stdout:
                process.stdout.close()


def _banner(process: subprocess.Popen) -> str:
    """The emulator's line that says where it listens, read within its bound."""
    lines: "queue.Queue[str]" = queue.Queue()

    def read():
        for line in process.stdout:
            lines.put(line)
        lines.put("")

    threading.Thread(target=read, daemon=True).start()
    deadline = time.monotonic() + _START_SECONDS
    seen = []
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        try:
            line = lines.get(timeout=left)
        except queue.Empty:
            break
        if not line:
            break
        seen.append(line)
        if "listening on" in line:
            return line
    raise RuntimeError("vorn-sim did not start: " + "".join(seen).strip())


try:
    import pytest
except ImportError:  # pytest is not needed for the emulator itself
    pytest = None

if pytest is not None:
    @pytest.fixture
    def vorn_emulator() -> Iterator[str]:
        """The port of an emulator of the controller, with its defaults."""
        with emulator() as port:
            yield port
