# SPDX-License-Identifier: MIT
"""The controller emulator for a bench's own tests, without hardware.

    from vorn.testing import emulator
    with emulator(answer={"VR": "VORN TEST"}) as port:
        with vorn.Link(port) as link:
            assert link.ask("VR") == "VORN TEST"

With pytest, this module is a plugin of the package's own (no import in
conftest.py): the fixture `vorn_emulator` yields the port of an emulator
with its defaults, and `vorn_emulator_factory` is a function that starts one
with the options it is given, `vorn_emulator_factory(delay=300)`, and yields
its port; each ends with its test.

The emulator is the project's vorn-sim: $VORN_SIM where set, else the one on
PATH. It runs as the caller, on a pseudo-terminal (POSIX) or a loopback TCP
port, in a folder of its own. A small keeper process owns both: when the
test ends, or the process that started it ends in any way (killed, crashed),
the keeper sees its pipe close, stops the emulator and removes the folder.
"""

from __future__ import annotations

import contextlib
import os
import queue
import shutil
import subprocess
import sys
import threading
import time

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable, Dict, Iterator, List

__all__ = ["emulator", "vorn_emulator", "vorn_emulator_factory"]

# How long the emulator may take to say where it listens, and to end.
_START_SECONDS = 10
_STOP_SECONDS = 5


def _program() -> str:
    found = os.environ.get("VORN_SIM") or shutil.which("vorn-sim")
    if not found:
        raise FileNotFoundError("vorn-sim not found: install it (the vorn-tools package) or set "
                                "VORN_SIM to its path")
    return found


def _flags(options: Dict[str, Any]) -> List[str]:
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


# The keeper, run as `python -c`: makes the folder, starts the emulator in
# it, passes its banner on, and once its standard input ends (the test is
# over, or the one who started it is gone) stops the emulator and removes
# the folder. It ignores the terminal's Ctrl-C, which its starter handles.
_KEEPER = r"""
import os, shutil, signal, subprocess, sys, tempfile
signal.signal(signal.SIGINT, signal.SIG_IGN)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
program, transport, flags = sys.argv[1], sys.argv[2], sys.argv[3:]
folder = tempfile.mkdtemp(prefix="vorn-emulator-")
sim = None
try:
    runtime = os.path.join(folder, "runtime")
    os.mkdir(runtime, 0o700)
    if transport == "pty":
        where = ["--link", os.path.join(folder, "COM1")]
    else:
        where = ["--listen", "127.0.0.1:0"] + (["--rfc2217"] if transport == "rfc2217" else [])
    def end_with_me():
        try:
            import ctypes
            ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
        except (OSError, AttributeError):
            pass
    sim = subprocess.Popen([program] + where + ["--log", os.devnull] + flags,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, env=dict(os.environ, XDG_RUNTIME_DIR=runtime),
                           text=True, preexec_fn=end_with_me if os.name != "nt" else None)
    print("folder " + folder, flush=True)
    for line in sim.stdout:
        print(line.rstrip("\n"), flush=True)
        if "listening on" in line:
            break
    else:
        print("ended", flush=True)
    sys.stdin.read()
finally:
    if sim is not None:
        sim.terminate()
        try:
            sim.wait(5)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait()
    shutil.rmtree(folder, ignore_errors=True)
"""


@contextlib.contextmanager
def emulator(*, transport: str = "", **options: Any) -> Iterator[str]:
    """Starts the emulator with `options` (its flags, as keywords) and yields
    the port to open. `transport`: "pty" (the default on POSIX), "tcp" (the
    default on Windows) or "rfc2217", the last two on a loopback port."""
    transport = transport or ("tcp" if os.name == "nt" else "pty")
    if transport not in ("pty", "tcp", "rfc2217"):
        raise ValueError(f"transport must be pty, tcp or rfc2217, not {transport!r}")
    keeper = subprocess.Popen(
        [sys.executable, "-c", _KEEPER, _program(), transport] + _flags(options),
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        start_new_session=os.name != "nt")
    starter = os.getpid()
    try:
        folder, banner = _banner(keeper)
        if transport == "pty":
            port = os.path.join(folder, "COM1")
        else:
            address = banner.split("tcp ", 1)[1].split()[0]
            port = ("rfc2217" if transport == "rfc2217" else "socket") + "://" + address
        yield port
    finally:
        if keeper.stdin:
            keeper.stdin.close()
        if os.getpid() != starter:
            # A child after fork: the emulator is its parent's to stop.
            if keeper.stdout:
                keeper.stdout.close()
            return
        try:
            keeper.wait(_STOP_SECONDS * 2)
        except subprocess.TimeoutExpired:
            keeper.terminate()
            try:
                keeper.wait(_STOP_SECONDS)
            except subprocess.TimeoutExpired:
                keeper.kill()
                keeper.wait()
        if keeper.stdout:
            keeper.stdout.close()


def _banner(keeper: subprocess.Popen[str]) -> tuple[str, str]:
    """The emulator's folder and its line that says where it listens, read
    within their bound."""
    lines: queue.Queue[str] = queue.Queue()

    def read() -> None:
        # Up to the banner, and no further: a thread left reading would hold
        # the stream's lock, and a child forked later would never get it.
        assert keeper.stdout is not None
        for line in keeper.stdout:
            lines.put(line)
            if "listening on" in line or line.strip() == "ended":
                return
        lines.put("")

    threading.Thread(target=read, daemon=True).start()
    deadline = time.monotonic() + _START_SECONDS
    seen = []
    folder = ""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        try:
            line = lines.get(timeout=left)
        except queue.Empty:
            break
        if not line or line.strip() == "ended":
            break
        if line.startswith("folder ") and not folder:
            folder = line[len("folder "):].strip()
            continue
        seen.append(line)
        if "listening on" in line:
            return folder, line
    raise RuntimeError("vorn-sim did not start: " + "".join(seen).strip())


try:
    import pytest
except ImportError:  # pytest is not needed for the emulator itself
    pytest = None  # type: ignore[assignment]

if pytest is not None:
    @pytest.fixture
    def vorn_emulator() -> Iterator[str]:
        """The port of an emulator of the controller, with its defaults."""
        with emulator() as port:
            yield port

    @pytest.fixture
    def vorn_emulator_factory() -> Iterator[Callable[..., str]]:
        """A function that starts an emulator with the options it is given
        (vorn_emulator_factory(delay=300, transport="tcp")) and returns its
        port; every one it started ends with the test."""
        with contextlib.ExitStack() as started:
            yield lambda **options: started.enter_context(emulator(**options))
