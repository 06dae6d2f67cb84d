# SPDX-License-Identifier: MIT
"""The Python package against the emulator: over a pseudo-terminal and both
network schemes, every error the link raises with its code and message, the
text rule, ports listed and found, many async links side by side, and the
C interface's own checks. VORN_LIBRARY and VORN_SIM name the build's."""

import asyncio
import contextlib
import ctypes
import os
import time

import pytest

import vorn
from vorn import _native
from vorn.testing import emulator

TRANSPORTS = ["pty", "tcp", "rfc2217"]


# (An emulator on TCP serves one client at a time, and may not yet have seen
# the last one go when the next comes: each link here has its own.)
@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("fixed", [False, True], ids=["fast", "fixed"])
def test_asks_over_each_transport(transport, fixed):
    with emulator(transport=transport, answer={"LC A 1": "LIGHT ON"}) as port:
        with vorn.Link(port, fixed=fixed) as link:
            assert link.ask("VR") == "VORN LC-4 V2.10"
            assert link.ask(b"LC A 1") == b"LIGHT ON"
            assert link.ask("IY A 200") == "IY A 200 OK"


# A bench that closes and opens again at once gets the line each time.
@pytest.mark.parametrize("transport", ["tcp", "rfc2217"])
def test_opens_again_at_once_after_a_close(transport):
    with emulator(transport=transport) as port:
        for _ in range(20):
            with vorn.Link(port) as link:
                assert link.ask("VR") == "VORN LC-4 V2.10"


def test_bytes_go_both_ways_as_they_are():
    with emulator(answer={"VR": "a\x1b[1mb\x7f"}) as port, vorn.Link(port) as link:
        assert link.ask(b"VR") == b"a\x1b[1mb\x7f"
        assert link.ask(b"\xff\x80") == b"ERR"


# Each error the link raises reaches Python with its code and whole message.
ERRORS = [
    ("missing port", {}, lambda port: vorn.Link(port + "-missing"), -1001,
     "++ Error -1001: Couldn't open port "),
    ("silent device", {"silent": True}, lambda port: vorn.Link(port, timeout_ms=200).ask("VR"),
     -1014, "++ Error -1014: Incomplete or no response from VORN on "),
    ("no ETX", {"no_etx": True}, lambda port: vorn.Link(port, timeout_ms=200).ask("VR"), -1014,
     "++ Error -1014: Incomplete or no response"),
    ("hang-up", {"hangup_after": 0}, lambda port: vorn.Link(port).ask("VR"), -1012,
     "++ Error -1012: Failed on ReadFile to "),
    ("command too long", {}, lambda port: vorn.Link(port).ask("x" * 254), -1010,
     "++ Error -1010: Command of 254 bytes is too long"),
    ("frame byte", {}, lambda port: vorn.Link(port).ask(b"VR\x03"), -1013,
     "++ Error -1013: Command holds a frame byte (STX, ETX or NUL) at byte 3"),
    ("port number out of range", {}, lambda port: vorn.Link("4294967303"), -2001,
     "vorn: PORT must be a whole number from 0 to 2147483647"),
]


@pytest.mark.parametrize("name, options, action, code, message", ERRORS,
                         ids=[case[0] for case in ERRORS])
def test_errors_reach_python_with_code_and_message(name, options, action, code, message):
    with emulator(**options) as port:
        with pytest.raises(vorn.LinkError) as raised:
            action(port)
    assert raised.value.code == code
    assert str(raised.value).startswith(message)
    assert vorn._native.library.vorn_error_text(code)
    assert raised.value.name.startswith("VORN_")


def test_a_shorter_time_out_than_the_device_never_shifts_an_answer():
    """A device that answers after 300 ms, asked with 200 ms: every ask fails
    honestly, and none gets an earlier command's answer."""
    with emulator(delay=300) as port:
        link = vorn.Link(port, timeout_ms=200)
        try:
            for command in ["LC A 1", "LC A 0", "LC A 1"]:
                with pytest.raises(vorn.LinkError) as raised:
                    link.ask(command)
                assert raised.value.code == -1014
                assert raised.value.name == "VORN_ERR_NO_RESPONSE"
        finally:
            link.close()


def test_the_system_error_comes_with_a_failed_open(tmp_path):
    with pytest.raises(vorn.LinkError) as raised:
        vorn.Link(str(tmp_path / "COM9"))
    assert raised.value.system_error == 2  # ENOENT
    assert "No such file or directory" in str(raised.value)


def test_text_goes_by_the_link_rule(monkeypatch):
    # UTF-8 in a UTF-8 locale; in the C locale each byte is its own character.
    with emulator(answer={"LC \u00e9": "\u00e9t\u00e9"}) as port, vorn.Link(port) as link:
        monkeypatch.setattr(vorn, "_text_codec", lambda: "utf-8")
        assert link.ask("LC \u00e9") == "\u00e9t\u00e9"
        monkeypatch.setattr(vorn, "_text_codec", lambda: "latin-1")
        assert link.ask(b"LC \xc3\xa9") == "\u00e9t\u00e9".encode("utf-8")
        assert link.ask("LC \u00c3\u00a9") == "\u00c3\u00a9t\u00c3\u00a9"


def test_trace_hears_every_byte():
    events = []
    with emulator() as port, vorn.Link(port, trace=lambda e, b: events.append((e, b))) as link:
        link.ask("VR")
    assert ("sent", b"\x02VR\x03") in events
    assert ("received", b"\x02VORN LC-4 V2.10\x03") in events
    assert events[-1] == ("closed", b"")


def test_lists_and_finds_a_linked_port(tmp_path, monkeypatch):
    (tmp_path / "sys").mkdir()
    (tmp_path / "dev").mkdir()
    monkeypatch.setenv("VORN_SYSFS_ROOT", str(tmp_path / "sys"))
    monkeypatch.setenv("VORN_DEV_ROOT", str(tmp_path / "dev"))
    monkeypatch.setenv("VORN_PORT_DIR", str(tmp_path))
    with emulator() as port:
        target = os.path.realpath(port)
        os.symlink(target, tmp_path / "COM5")
        ports = vorn.list_ports()
        assert [p.name for p in ports] == ["COM5"]
        assert ports[0].kind == "link" and ports[0].link_target == target
        assert ports[0].vid is None and ports[0].pid is None
        assert ports[0].device == str(tmp_path / "COM5")
        assert ports[0].hwid == "n/a" and ports[0].description
        found = vorn.find(timeout_ms=300)
    assert [(f.port, f.answer) for f in found] == [("COM5", b"VORN LC-4 V2.10")]


def test_async_links_wait_side_by_side():
    async def ask_all(ports):
        async def one(port):
            async with vorn.AsyncLink(port) as link:
                return await link.ask("VR")
        return await asyncio.gather(*(one(port) for port in ports))

    with contextlib.ExitStack() as stack:
        ports = [stack.enter_context(emulator(delay=300)) for _ in range(8)]
        started = time.monotonic()
        answers = asyncio.run(ask_all(ports))
        elapsed = time.monotonic() - started
    assert answers == ["VORN LC-4 V2.10"] * 8
    # One after another they would take 8 x 300 ms at the least.
    assert elapsed < 1.8, elapsed


def test_the_fixture_gives_an_emulator(vorn_emulator):  # the package's pytest plugin
    with vorn.Link(vorn_emulator) as link:
        assert link.ask("VR") == "VORN LC-4 V2.10"


def test_a_closed_link_refuses_and_closes_once():
    with emulator() as port:
        link = vorn.Link(port)
        link.close()
        link.close()
        with pytest.raises(vorn.LinkError) as raised:
            link.ask("VR")
        assert raised.value.code == -1008


def test_the_c_interface_checks_its_pointers():
    library = _native.library
    error = _native.Error()
    length = ctypes.c_size_t(7)
    assert library.vorn_ask(None, b"VR", 2, None, 0, ctypes.byref(length),
                            ctypes.byref(error)) == -2001
    assert error.code == -2001 and error.message.startswith(b"vorn: vorn_ask needs")
    assert library.vorn_open(None, ctypes.byref(error)) is None
    assert library.vorn_open(None, None) is None  # no error wanted: none written
    assert library.vorn_set_receive_mode(None, 0, None) == -2001
    assert library.vorn_list_ports(None, 5, ctypes.byref(length), None) == -2001
    assert library.vorn_find(0, None, 0, ctypes.byref(length), None) == -2001
    library.vorn_close(None)
    with emulator() as port:
        handle = library.vorn_open(port.encode(), ctypes.byref(error))
        assert handle and error.code == 0
        small = ctypes.create_string_buffer(4)
        assert library.vorn_ask(handle, b"VR", 2, small, 4, ctypes.byref(length),
                                ctypes.byref(error)) == -2002
        assert length.value == len("VORN LC-4 V2.10") and small.raw == b"VORN"
        assert library.vorn_set_tail_wait(handle, 5101, None) == -2001
        assert library.vorn_set_quiet_budget(handle, 0, None) == -2001
        library.vorn_close(handle)


def test_version():
    assert vorn.__version__ == _native.library.vorn_version().decode()
    assert vorn.__version__.count(".") == 2
