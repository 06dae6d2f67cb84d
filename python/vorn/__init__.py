# SPDX-License-Identifier: MIT
"""The VORN light controller link, for Python.

    import vorn
    with vorn.Link("/dev/ttyUSB0") as link:
        print(link.ask("VR"))

A link opens its port at 115200 baud / 8 data bits and sends each command as
one frame (STX, text, ETX); `ask` returns the text of the answer frame. It is
the project's C library (libvorn.so.1, vorn.dll) underneath, through ctypes:
no compiler is needed.

Threads: a link is for one thread at a time; separate links may run on
separate threads at once. `AsyncLink` gives each link a thread of its own,
so that many links in one event loop wait side by side.
"""

import asyncio
import concurrent.futures
import ctypes
import dataclasses
import locale
import os
from typing import Callable, List, Optional, Union

from . import _native

__all__ = ["Link", "AsyncLink", "LinkError", "Port", "FoundPort", "list_ports", "find",
           "__version__"]

__version__: str = _native.library.vorn_version().decode("ascii")

# The most an answer holds, and so the buffer every ask gives.
_MOST_ANSWER_BYTES = 512

TraceCallback = Callable[[str, bytes], None]


class LinkError(Exception):
    """A failure of the link: `code` (-1001 to -1016, or -2001 to -2004 of the
    C interface), `name` the code's name ("VORN_ERR_NO_RESPONSE"), `system_error`
    (the system's number, 0 for none), and as its text the link's whole
    message, "++ Error -1001: Couldn't open port ..."."""

    def __init__(self, code: int, system_error: int, message: str) -> None:
        super().__init__(message)
        self.code = code
        self.system_error = system_error
        self.message = message
        name = _native.library.vorn_error_name(code)
        self.name = name.decode("ascii") if name is not None else ""

    def __str__(self) -> str:
        return self.message

    @classmethod
    def _from(cls, error: _native.Error) -> "LinkError":
        return cls(error.code, error.system_error,
                   error.message.decode("utf-8", errors="replace"))


def _check(code: int, error: _native.Error) -> None:
    if code != 0:
        raise LinkError._from(error)


def _text_codec() -> str:
    """The link's text rule: the ANSI code page on Windows, else the C
    library's locale, whose C locale stands for each byte's own character."""
    if os.name == "nt":
        return "mbcs"
    codeset = locale.nl_langinfo(locale.CODESET)
    if codeset in ("", "ANSI_X3.4-1968", "ASCII", "US-ASCII"):
        return "latin-1"
    return codeset


_TRACE_EVENTS = {1: "opened", 2: "purged", 3: "sent", 4: "received", 5: "nothing waiting",
                 6: "tail dropped", 7: "closed"}


class Link:
    """A link to the controller on `port`: a number n for COMn, a port name, a
    device path, or socket://HOST:PORT or rfc2217://HOST:PORT.

    It opens at once and raises LinkError when it cannot. By default it
    returns each answer the moment it is complete (`fixed=True`: the
    controller's own schedule of 100 ms pauses). `timeout_ms` is how long it
    waits with nothing arriving (default 5100); `tail_wait_ms` is for a
    device that sends more after an answer that much later. `trace`, a
    callable, hears every event with its bytes: ("sent", b"\\x02VR\\x03")."""

    def __init__(self, port: str, *, fixed: bool = False, timeout_ms: Optional[int] = None,
                 tail_wait_ms: Optional[int] = None,
                 trace: Optional[TraceCallback] = None) -> None:
        self._handle: Optional[int] = None
        self._trace = None
        error = _native.Error()
        handle = _native.library.vorn_open(os.fsencode(port) if isinstance(port, os.PathLike)
                                           else str(port).encode("utf-8"), ctypes.byref(error))
        if not handle:
            raise LinkError._from(error)
        self._handle = handle
        try:
            mode = _native.RECEIVE_FIXED if fixed else _native.RECEIVE_AS_SOON_AS_COMPLETE
            _check(_native.library.vorn_set_receive_mode(handle, mode, ctypes.byref(error)), error)
            if timeout_ms is not None:
                _check(_native.library.vorn_set_quiet_budget(handle, int(timeout_ms),
                                                             ctypes.byref(error)), error)
            if tail_wait_ms is not None:
                _check(_native.library.vorn_set_tail_wait(handle, int(tail_wait_ms),
                                                          ctypes.byref(error)), error)
            if trace is not None:
                self._set_trace(trace)
        except BaseException:
            self.close()
            raise

    def _set_trace(self, trace: TraceCallback) -> None:
        def forward(_context, event, data, length):
            try:
                trace(_TRACE_EVENTS.get(event, str(event)),
                      ctypes.string_at(data, length) if data and event != 6 else b"")
            except Exception:  # an exception cannot cross the C library
                pass
        # Kept as long as the link, which calls it.
        self._trace = _native.TRACE_FUNCTION(forward)
        error = _native.Error()
        _check(_native.library.vorn_set_trace(self._handle, self._trace, None,
                                              ctypes.byref(error)), error)

    def ask(self, command: Union[str, bytes]) -> Union[str, bytes]:
        """Sends `command` as one frame and returns the answer: bytes as they
        came for a bytes command, text by the link's text rule for a str."""
        if self._handle is None:
            raise LinkError(-1008, 0, "++ Error -1008: the link is closed")
        as_text = isinstance(command, str)
        data = command.encode(_text_codec(), errors="replace") if as_text else bytes(command)
        answer = ctypes.create_string_buffer(_MOST_ANSWER_BYTES)
        length = ctypes.c_size_t(0)
        error = _native.Error()
        code = _native.library.vorn_ask(self._handle, data, len(data), answer,
                                        _MOST_ANSWER_BYTES, ctypes.byref(length),
                                        ctypes.byref(error))
        _check(code, error)
        raw = answer.raw[:length.value]
        return raw.decode(_text_codec(), errors="replace") if as_text else raw

    def close(self) -> None:
        """Closes the port; a closed link stays closed."""
        if self._handle is not None:
            _native.library.vorn_close(self._handle)
            self._handle = None

    def __enter__(self) -> "Link":
        return self

    def __exit__(self, *_exception) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()


class AsyncLink:
    """A Link for asyncio: `async with vorn.AsyncLink(port) as link:` and
    `await link.ask("VR")`. Each link waits on a thread of its own (the C
    library's waits release the interpreter), so that links in one event
    loop run side by side and nothing polls."""

    def __init__(self, port: str, **options) -> None:
        self._port = port
        self._options = options
        self._link: Optional[Link] = None
        self._worker = concurrent.futures.ThreadPoolExecutor(max_workers=1,
                                                             thread_name_prefix="vorn-link")

    async def _run(self, function, *arguments):
        return await asyncio.get_running_loop().run_in_executor(self._worker, function,
                                                                *arguments)

    async def open(self) -> "AsyncLink":
        self._link = await self._run(lambda: Link(self._port, **self._options))
        return self

    async def ask(self, command: Union[str, bytes]) -> Union[str, bytes]:
        if self._link is None:
            raise LinkError(-1008, 0, "++ Error -1008: the link is not open")
        return await self._run(self._link.ask, command)

    async def close(self) -> None:
        if self._link is not None:
            await self._run(self._link.close)
            self._link = None
        self._worker.shutdown(wait=False)

    async def __aenter__(self) -> "AsyncLink":
        try:
            return await self.open()
        except BaseException:
            self._worker.shutdown(wait=False)
            raise

    async def __aexit__(self, *_exception) -> None:
        await self.close()


@dataclasses.dataclass(frozen=True)
class Port:
    """A serial port of this machine."""
    name: str           # what Link takes
    device: str         # the device it stands for
    kind: str           # "serial", "usb", "link" or "network"
    driver: str
    vendor_id: int      # USB only, else 0
    product_id: int     # USB only, else 0
    serial_number: str  # the USB serial number, "" for none
    product: str        # what the device says it is, "" for none
    link_target: str    # where a link leads, "" for none


@dataclasses.dataclass(frozen=True)
class FoundPort:
    """A port that answered VR, and the answer's bytes."""
    port: str
    answer: bytes


_KINDS = {0: "serial", 1: "usb", 2: "link", 3: "network"}


def _text(field: bytes) -> str:
    return field.decode("utf-8", errors="replace")


def _grown(call, item_type):
    """Calls a listing function with room enough for all it has."""
    capacity = 64
    while True:
        items = (item_type * capacity)()
        count = ctypes.c_size_t(0)
        error = _native.Error()
        code = call(items, capacity, ctypes.byref(count), ctypes.byref(error))
        if code == _native.TOO_SMALL and count.value > capacity:
            capacity = count.value
            continue
        _check(code, error)
        return list(items[:count.value])


def list_ports() -> List[Port]:
    """The machine's serial ports, as the system knows them."""
    return [Port(_text(p.name), _text(p.device), _KINDS.get(p.kind, "serial"), _text(p.driver),
                 p.vendor_id, p.product_id, _text(p.serial), _text(p.product),
                 _text(p.link_target))
            for p in _grown(_native.library.vorn_list_ports, _native.Port)]


def find(timeout_ms: int = 300) -> List[FoundPort]:
    """Sends VR to every listed port that is free and returns those that
    answered. This sends bytes to devices that may be no controller; it never
    opens the system console, and a port another program holds is left alone."""
    return [FoundPort(_text(f.port), bytes(f.answer[:f.answer_length]))
            for f in _grown(lambda *args: _native.library.vorn_find(int(timeout_ms), *args),
                            _native.Found)]
