# SPDX-License-Identifier: MIT
"""The VORN light controller link, for Python.

    import vorn
    with vorn.Link("/dev/ttyUSB0") as link:
        print(link.ask("VR"))

A link opens its port at 115200 baud / 8 data bits and sends each command as
one frame (STX, text, ETX); `ask` returns the text of the answer frame. It is
the project's C library (libvorn.so.1, vorn.dll) underneath, through ctypes:
no compiler is needed.

Threads: a link may be shared by threads; their asks take turns, each gets
its own answer. `close` from another thread refuses new asks and ends the
one under way at once. During an ask (or the open) on the main thread,
Python's signal handlers run within milliseconds; Ctrl-C, or any handler
that raises, ends the ask with its exception, and the link stays usable.
`AsyncLink` gives each link a thread of its own, so that many links in one
event loop wait side by side; cancelling an ask's task withdraws that ask
or ends its I/O. A child process (after a fork) opens links of its own.
"""

from __future__ import annotations

import _signal  # type: ignore[import]  # built in; the signal module takes a millisecond
import _thread  # the locks and the watcher's thread: threading takes milliseconds to import
import ctypes
import os
import sys
import warnings  # loaded with the interpreter already: no cost

from . import _native

TYPE_CHECKING = False
if TYPE_CHECKING:  # the names of the types only, which a running program never needs
    import asyncio
    import concurrent.futures
    from typing import Any, Callable, Iterator, List, NoReturn, Optional, Union, overload

    TraceCallback = Callable[[str, bytes], None]
    Command = Union[str, bytes, bytearray, memoryview]

__all__ = ["Link", "AsyncLink", "LinkError", "Port", "FoundPort", "list_ports", "find",
           "__version__"]

__version__: str = _native.library.vorn_version().decode("ascii")

# The most an answer holds, and so the buffer every ask gives.
_MOST_ANSWER_BYTES = 512
_MOST_TAIL_WAIT_MS = 5100
_NO_RESPONSE = -1014
_NOT_OPEN = -1008


class LinkError(OSError):
    """A failure of the link, an OSError as pyserial's are: `code` (-1001 to
    -1016 of the link, or -2001 to -2004 of the C interface), `name` the
    code's name ("VORN_ERR_NO_RESPONSE"), `system_error` (the system's
    number, 0 for none) and `errno` (the same, None for none), `partial` the
    bytes of an answer cut short (-1014), and as its text the link's whole
    message, "++ Error -1001: Couldn't open port ..."."""

    def __init__(self, code: int, system_error: int, message: str,
                 partial: bytes = b"") -> None:
        super().__init__(system_error if system_error else None, message)
        self.code = code
        self.system_error = system_error
        self.message = message
        self.partial = partial
        name = _native.library.vorn_error_name(code)
        self.name = name.decode("ascii") if name is not None else ""

    def __str__(self) -> str:
        return self.message

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self.code, self.system_error, self.message, self.partial))

    @classmethod
    def _from(cls, error: _native.Error, partial: bytes = b"") -> LinkError:
        return cls(error.code, error.system_error,
                   error.message.decode("utf-8", errors="replace"), partial)


def _check(code: int, error: _native.Error) -> None:
    if code != 0:
        raise LinkError._from(error)


def _text_codec() -> str:
    """The link's text rule: the ANSI code page on Windows, else the C
    library's locale, whose C locale stands for each byte's own character."""
    if os.name == "nt":
        return "mbcs"
    import _locale  # type: ignore[import]  # built in; the locale module costs milliseconds
    codeset: str = _locale.nl_langinfo(_locale.CODESET)
    if codeset in ("", "ANSI_X3.4-1968", "ASCII", "US-ASCII"):
        return "latin-1"
    return codeset


def _command_bytes(command: object) -> tuple[bytes, bool]:
    """The bytes a command goes out as, and whether it was text. Text that
    the link's encoding cannot write raises UnicodeEncodeError: nothing is
    sent rather than a '?' in its place."""
    if isinstance(command, str):
        return command.encode(_text_codec()), True
    if isinstance(command, (bytes, bytearray, memoryview)):
        return bytes(command), False
    raise TypeError(f"a command is str or bytes, not {type(command).__name__}")


_TRACE_EVENTS = {1: "opened", 2: "purged", 3: "sent", 4: "received", 5: "nothing waiting",
                 6: "tail dropped", 7: "closed", 8: "late answer dropped"}


class _Options:
    """A link's options, checked: what is wrong raises ValueError or TypeError
    before any port is touched."""

    __slots__ = ("port", "fixed", "timeout_ms", "tail_wait_ms", "trace")

    def __init__(self, port: Union[str, os.PathLike[str]], fixed: bool,
                 timeout: Optional[float], timeout_ms: Optional[int],
                 tail_wait_ms: Optional[int], trace: Optional[TraceCallback]) -> None:
        if isinstance(port, os.PathLike):
            port = os.fspath(port)
        if not isinstance(port, str):
            raise TypeError(f"port is a str, not {type(port).__name__}")
        if port == "" or "\0" in port:
            raise ValueError("no port given" if port == "" else "a port name holds no NUL")
        if not isinstance(fixed, bool):
            raise TypeError("fixed is True or False")
        if timeout is not None and timeout_ms is not None:
            raise ValueError("give timeout (seconds) or timeout_ms, not both")
        if timeout is not None:
            if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
                raise TypeError("timeout is a number of seconds")
            if not timeout > 0 or timeout > 4294967:
                raise ValueError(f"timeout must be more than 0 seconds, not {timeout!r}")
            timeout_ms = max(1, round(timeout * 1000))
        if timeout_ms is not None:
            if isinstance(timeout_ms, bool) or not isinstance(timeout_ms, int):
                raise TypeError("timeout_ms is a whole number of milliseconds")
            if not 1 <= timeout_ms <= 0xFFFFFFFF:
                raise ValueError(f"timeout_ms must be 1 or more, not {timeout_ms}")
        if tail_wait_ms is not None:
            if isinstance(tail_wait_ms, bool) or not isinstance(tail_wait_ms, int):
                raise TypeError("tail_wait_ms is a whole number of milliseconds")
            if not 0 <= tail_wait_ms <= _MOST_TAIL_WAIT_MS:
                raise ValueError(f"tail_wait_ms must be 0 to {_MOST_TAIL_WAIT_MS}, "
                                 f"not {tail_wait_ms}")
        if trace is not None and not callable(trace):
            raise TypeError("trace is a callable")
        self.port = port
        self.fixed = fixed
        self.timeout_ms = timeout_ms
        self.tail_wait_ms = tail_wait_ms
        self.trace = trace


class _Interrupts:
    """Signals during a call on the main thread, where Python runs its
    handlers. While the main thread waits in the C library, Python cannot
    run them; so the signals' wakeup descriptor is a pipe of ours that a
    thread of ours watches, and a signal pokes the call under way
    (vorn_poke): the waiting thread runs a callback of ours, where Python
    runs the handlers, and waits on. A handler that raises (Ctrl-C's
    KeyboardInterrupt, say) cancels the call, and its exception comes out of
    the call. An exception that a handler raises while one of our callbacks
    (the poke's, a trace's) is being entered cannot cross the C library;
    it is kept here instead and raised when the call returns. Where the
    program has a wakeup descriptor of its own (an event loop), it is left
    alone."""

    def __init__(self) -> None:
        self._reset()

    def _reset(self) -> None:
        self._lock = _thread.allocate_lock()
        self._asking: Optional[int] = None
        self._write = -1
        self._main = -1  # the main thread's ident, once known
        self._failed = False
        self._kept: Optional[BaseException] = None
        self._hooked = 0
        self._previous_hook: Any = None
        self._keep: Any = None

    def _install(self) -> bool:
        """Whether signals are heard as the class says: on the main thread,
        with the pipe in place. The signal module's set_wakeup_fd tells the
        main thread by working there alone."""
        if self._failed:
            return False
        if self._write < 0:
            try:
                before = _signal.set_wakeup_fd(-1)
            except ValueError:
                return False  # not the main thread
            if before != -1:
                _signal.set_wakeup_fd(before)  # the program's own: not ours to take
                return False
            try:
                if os.name == "nt":
                    import socket
                    reader, writer = socket.socketpair()
                    writer.setblocking(False)
                    self._keep = (reader, writer)
                    self._write = writer.fileno()
                    wait: Callable[[], bytes] = lambda: reader.recv(64)
                else:
                    read, self._write = os.pipe()
                    os.set_blocking(self._write, False)
                    self._keep = (read, self._write)
                    wait = lambda: os.read(read, 64)
                _thread.start_new_thread(self._watch, (wait,))
            except (OSError, RuntimeError):
                self._failed = True
                return False
            self._main = _thread.get_ident()
        try:
            before = _signal.set_wakeup_fd(self._write, warn_on_full_buffer=False)
        except ValueError:
            return False  # not the main thread
        if before not in (-1, self._write):
            _signal.set_wakeup_fd(before)  # the program's own: not ours to take
            return False
        return True

    def _after_fork(self) -> None:
        """In a child: the parent's pipe and watcher are not this process's.
        The wakeup descriptor is given up, so that this process's own first
        ask sets its own."""
        ours, kept = self._write, self._keep
        self._reset()
        if ours < 0 or os.name == "nt":
            return
        try:
            before = _signal.set_wakeup_fd(-1)
            if before != ours:
                _signal.set_wakeup_fd(before)
        except ValueError:
            pass
        for descriptor in kept:
            try:
                os.close(descriptor)
            except OSError:
                pass

    def _watch(self, wait: Callable[[], bytes]) -> None:
        while True:
            received = wait()
            if not received:
                return
            with self._lock:
                if self._asking is not None:
                    _native.library.vorn_poke(self._asking)

    def _unraisable(self, unraisable: Any) -> None:
        """What a callback of ours could not raise across the C library."""
        callback = getattr(unraisable.object, "_vorn_callback", None)
        exception = unraisable.exc_value
        if callback is not None and _thread.get_ident() == self._main \
                and (callback() or not isinstance(exception, Exception)):
            if self._kept is None:
                self._kept = exception
            with self._lock:
                if self._asking is not None:
                    _native.library.vorn_cancel(self._asking)
            return
        self._previous_hook(unraisable)

    def call(self, handle: int, function: Callable[..., int], *arguments: Any) -> int:
        """Calls `function` (the C library's, on `handle`) with `arguments`;
        on the main thread with signals heard as the class says."""
        if not self._install():
            return function(*arguments)
        if self._hooked == 0:
            self._previous_hook = sys.unraisablehook
            sys.unraisablehook = self._unraisable
        self._hooked += 1
        with self._lock:
            outer, self._asking = self._asking, handle
        try:
            code = function(*arguments)
        finally:
            with self._lock:
                self._asking = outer
            self._hooked -= 1
            if self._hooked == 0:
                if sys.unraisablehook == self._unraisable:
                    sys.unraisablehook = self._previous_hook
                self._previous_hook = None
        kept, self._kept = self._kept, None
        if kept is not None:
            raise kept
        return code


_interrupts = _Interrupts()


def _woken(_context: Optional[int]) -> None:
    """A poke's callback: entering it runs the pending signal handlers."""


# What a raise at the entry of _woken comes from: a signal handler, always.
_woken._vorn_callback = lambda: True  # type: ignore[attr-defined]
_WOKEN = _native.INTERRUPT_FUNCTION(_woken)

_links: Any = None  # the open links of this process, for fork and exit


def _open_links() -> Any:
    global _links
    if _links is None:
        import atexit
        import weakref
        _links = weakref.WeakSet()
        atexit.register(_close_at_exit)
        if hasattr(os, "register_at_fork"):
            os.register_at_fork(after_in_child=_after_fork_in_child)
    return _links


def _close_at_exit() -> None:
    """Links still open as the interpreter ends: warned of and closed while
    everything they need is still there."""
    for link in list(_links or ()):
        if link.is_open:
            warnings.warn(f"unclosed {link!r}", ResourceWarning, source=link)
            try:
                link.close()
            except LinkError:
                pass


def _after_fork_in_child() -> None:
    """A child process holds none of its parent's ports: each link lets go
    of its descriptors without touching the port, and refuses to be used."""
    _interrupts._after_fork()
    for link in list(_links or ()):
        link._forsake()


_IN_ANOTHER_PROCESS = ("++ Error -1008: this link was opened in another process (before a fork): "
                       "open a Link in this one")


class Link:
    """A link to the controller on `port`: a number n for COMn, a port name, a
    device path, or socket://HOST:PORT or rfc2217://HOST:PORT.

    It opens at once and raises LinkError when it cannot. By default it
    returns each answer the moment it is complete (`fixed=True`: the
    controller's own schedule of 100 ms pauses). `timeout` (seconds, as
    socket and pyserial take it) or `timeout_ms` is how long it waits with
    nothing arriving (default 5.1 s); `tail_wait_ms` is for a device that
    sends more after an answer that much later. `trace`, a callable, hears
    every event with its bytes, from ("opened", b"") on: ("sent",
    b"\\x02VR\\x03"); what it raises is reported as an unraisable exception
    (sys.unraisablehook), but a KeyboardInterrupt comes out of the call.

    A link owns its port: it cannot be copied or pickled, and in a child
    process (after a fork) it refuses to be used: open one there."""

    _handle: Optional[int] = None  # so that a link whose construction failed is closed

    def __init__(self, port: Union[str, os.PathLike[str]], *, fixed: bool = False,
                 timeout: Optional[float] = None, timeout_ms: Optional[int] = None,
                 tail_wait_ms: Optional[int] = None,
                 trace: Optional[TraceCallback] = None) -> None:
        options = _Options(port, fixed, timeout, timeout_ms, tail_wait_ms, trace)
        self._port = options.port
        self._new_locks()
        self._closing = False
        self._forked = False
        self._trace: Any = None
        # One answer buffer and error for the asks, which take turns.
        self._answer = ctypes.create_string_buffer(_MOST_ANSWER_BYTES)
        self._length = ctypes.c_size_t(0)
        self._error = _native.Error()
        self._length_ref = ctypes.byref(self._length)
        self._error_ref = ctypes.byref(self._error)
        error = _native.Error()
        handle = _native.library.vorn_new(ctypes.byref(error))
        if not handle:
            raise LinkError._from(error)
        self._handle = handle
        _open_links().add(self)
        try:
            library = _native.library
            mode = _native.RECEIVE_FIXED if fixed else _native.RECEIVE_AS_SOON_AS_COMPLETE
            _check(library.vorn_set_receive_mode(handle, mode, ctypes.byref(error)), error)
            if options.timeout_ms is not None:
                _check(library.vorn_set_quiet_budget(handle, options.timeout_ms,
                                                     ctypes.byref(error)), error)
            if options.tail_wait_ms is not None:
                _check(library.vorn_set_tail_wait(handle, options.tail_wait_ms,
                                                  ctypes.byref(error)), error)
            _check(library.vorn_set_interrupt(handle, _WOKEN, None, ctypes.byref(error)), error)
            if options.trace is not None:
                self._set_trace(options.trace)
            with self._lock:
                code = _interrupts.call(handle, library.vorn_connect, handle,
                                        options.port.encode("utf-8"), ctypes.byref(error))
            _check(code, error)
        except BaseException:
            self._close(settle=False)
            raise

    def _new_locks(self) -> None:
        self._lock = _thread.RLock()  # type: ignore[attr-defined]  # asks take turns
        self._state = _thread.allocate_lock()  # the handle, and cancels made with it
        self._closers = _thread.allocate_lock()  # closes take turns

    def _set_trace(self, trace: TraceCallback) -> None:
        entered = [False]

        def forward(_context: Optional[int], event: int, data: Optional[int],
                    length: int) -> None:
            entered[0] = True
            trace(_TRACE_EVENTS.get(event, str(event)),
                  ctypes.string_at(data, length) if data and event not in (6, 8) else b"")
            entered[0] = False

        def raised_by_a_signal() -> bool:  # at the entry, before the trace ran
            raised_in_trace, entered[0] = entered[0], False
            return not raised_in_trace
        forward._vorn_callback = raised_by_a_signal  # type: ignore[attr-defined]
        # Kept as long as the link, which calls it.
        self._trace = _native.TRACE_FUNCTION(forward)
        error = _native.Error()
        _check(_native.library.vorn_set_trace(self._handle, self._trace, None,
                                              ctypes.byref(error)), error)

    @property
    def port(self) -> str:
        """The port as it was given."""
        return self._port

    @property
    def is_open(self) -> bool:
        return self._handle is not None and not self._closing

    def __repr__(self) -> str:
        return f"<vorn.Link port={self._port!r} {'open' if self.is_open else 'closed'}>"

    def _refusal(self) -> LinkError:
        if self._forked:
            return LinkError(_NOT_OPEN, 0, _IN_ANOTHER_PROCESS)
        return LinkError(_NOT_OPEN, 0, "++ Error -1008: the link is closed")

    if TYPE_CHECKING:
        @overload
        def ask(self, command: str) -> str: ...

        @overload
        def ask(self, command: Union[bytes, bytearray, memoryview]) -> bytes: ...

    def ask(self, command: Command) -> Union[str, bytes]:
        """Sends `command` as one frame and returns the answer: bytes as they
        came for a bytes command, text by the link's text rule for a str.
        Asks from several threads take turns."""
        if type(command) is bytes:
            data = command
            as_text = False
        elif type(command) is str:
            data = command.encode(_text_codec())
            as_text = True
        else:
            data, as_text = _command_bytes(command)
        with self._lock:
            handle = self._handle
            if handle is None or self._closing:
                raise self._refusal()
            code = _interrupts.call(handle, _native.library.vorn_ask, handle, data, len(data),
                                    self._answer, _MOST_ANSWER_BYTES, self._length_ref,
                                    self._error_ref)
            raw = self._answer.raw[:self._length.value]
            if code != 0:
                raise LinkError._from(self._error, raw if code == _NO_RESPONSE else b"")
        return raw.decode(_text_codec(), errors="replace") if as_text else raw

    def _cancel(self) -> None:
        with self._state:
            if self._handle is not None and not self._forked:
                _native.library.vorn_cancel(self._handle)

    def close(self) -> None:
        """Closes the port; a closed link stays closed. New asks are refused
        from the moment it begins; an ask under way on another thread ends
        (it raises LinkError -1016), and the port closes once it has
        returned. After an ask that timed out, the device's late answer is
        let come first (as long as the device may take), so that the next
        program on the port does not get it; Ctrl-C ends that wait. Safe
        from any number of threads at once."""
        self._close(settle=True)

    def _close(self, settle: bool) -> None:
        if self._handle is None:
            return
        with self._closers:
            with self._state:
                handle = self._handle
                if handle is None:
                    return
                self._closing = True
            library = _native.library
            # The ask under way ends; those waiting their turn find the link closing.
            while not self._lock.acquire(timeout=0.005):
                library.vorn_cancel(handle)
            try:
                error = _native.Error()
                try:
                    if settle:
                        _interrupts.call(handle, library.vorn_settle, handle,
                                         ctypes.byref(error))
                finally:
                    with self._state:
                        code = library.vorn_close_checked(handle, ctypes.byref(error))
                        self._handle = None
                        self._trace = None
                _check(code, error)
            finally:
                self._lock.release()

    def _forsake(self) -> None:
        """In a child process: lets go of the parent's port without touching it."""
        self._new_locks()
        handle, self._handle = self._handle, None
        self._forked = True
        if handle is not None:
            _native.library.vorn_abandon(handle)
        self._trace = None

    def __enter__(self) -> Link:
        return self

    def __exit__(self, *_exception: object) -> None:
        self.close()

    def __del__(self, _warn: Any = warnings.warn) -> None:
        if self._handle is not None:
            _warn(f"unclosed {self!r}", ResourceWarning, source=self, stacklevel=2)
            try:
                self._close(settle=False)
            except LinkError:
                pass

    def __copy__(self) -> NoReturn:
        raise TypeError("a vorn.Link owns its port and cannot be copied")

    def __deepcopy__(self, _memo: object) -> NoReturn:
        raise TypeError("a vorn.Link owns its port and cannot be copied")

    def __reduce_ex__(self, _protocol: object) -> NoReturn:
        raise TypeError("a vorn.Link owns its port and cannot be pickled")


def _asyncio() -> Any:
    import asyncio  # only where a program uses it: it takes long to import
    return asyncio


class _QueuedAsk:
    """One ask of an AsyncLink's, queued for its worker or under way there.
    A task cancelled while its ask is queued withdraws it; only the ask
    under way has its I/O cancelled."""

    __slots__ = ("lock", "state")

    def __init__(self) -> None:
        self.lock = _thread.allocate_lock()
        self.state = "queued"  # then "running", then "done"; or "withdrawn"

    def start(self) -> bool:
        with self.lock:
            if self.state == "withdrawn":
                return False
            self.state = "running"
            return True

    def finish(self) -> None:
        with self.lock:
            self.state = "done"

    def withdraw(self, link: Link) -> None:
        with self.lock:
            if self.state == "queued":
                self.state = "withdrawn"
            elif self.state == "running":
                link._cancel()


class AsyncLink:
    """A Link for asyncio: `async with vorn.AsyncLink(port) as link:` and
    `await link.ask("VR")`, with the options of Link. Each link waits on a
    thread of its own (the C library's waits release the interpreter), so
    that links in one event loop run side by side and nothing polls. Asks
    from several tasks take turns. Cancelling an ask's task withdraws it if
    it has not begun, and cancels its I/O if it is under way; no other
    task's ask is touched."""

    _link: Optional[Link] = None

    def __init__(self, port: Union[str, os.PathLike[str]], *, fixed: bool = False,
                 timeout: Optional[float] = None, timeout_ms: Optional[int] = None,
                 tail_wait_ms: Optional[int] = None,
                 trace: Optional[TraceCallback] = None) -> None:
        self._options = _Options(port, fixed, timeout, timeout_ms, tail_wait_ms, trace)
        self._worker: Optional[concurrent.futures.ThreadPoolExecutor] = None
        self._pid = os.getpid()

    def _check_process(self) -> None:
        if self._pid != os.getpid():
            raise LinkError(_NOT_OPEN, 0, _IN_ANOTHER_PROCESS.replace("Link", "AsyncLink"))

    def _executor(self) -> concurrent.futures.ThreadPoolExecutor:
        if self._worker is None:
            import concurrent.futures
            self._worker = concurrent.futures.ThreadPoolExecutor(
                max_workers=1, thread_name_prefix="vorn-link")
        return self._worker

    async def _run(self, function: Callable[[], Any]) -> Any:
        loop = _asyncio().get_running_loop()
        return await loop.run_in_executor(self._executor(), function)

    @property
    def port(self) -> str:
        return self._options.port

    @property
    def is_open(self) -> bool:
        return self._link is not None and self._link.is_open

    def __repr__(self) -> str:
        return (f"<vorn.AsyncLink port={self._options.port!r} "
                f"{'open' if self.is_open else 'closed'}>")

    async def open(self) -> AsyncLink:
        self._check_process()
        o = self._options
        self._link = await self._run(lambda: Link(
            o.port, fixed=o.fixed, timeout_ms=o.timeout_ms, tail_wait_ms=o.tail_wait_ms,
            trace=o.trace))
        return self

    if TYPE_CHECKING:
        @overload
        async def ask(self, command: str) -> str: ...

        @overload
        async def ask(self, command: Union[bytes, bytearray, memoryview]) -> bytes: ...

    async def ask(self, command: Command) -> Union[str, bytes]:
        self._check_process()
        link = self._link
        if link is None:
            raise LinkError(_NOT_OPEN, 0, "++ Error -1008: the link is not open")
        _command_bytes(command)  # a command that cannot go is refused here, at once
        asyncio = _asyncio()
        opened: Link = link
        queued = _QueuedAsk()

        def run() -> Union[str, bytes]:
            if not queued.start():
                raise asyncio.CancelledError()
            try:
                return opened.ask(command)
            finally:
                queued.finish()
        try:
            result: Union[str, bytes] = await self._run(run)
            return result
        except asyncio.CancelledError:
            queued.withdraw(link)  # the worker is free for the next ask at once
            raise

    async def close(self) -> None:
        link, self._link = self._link, None
        if self._pid != os.getpid():
            self._worker = None  # the parent's thread: not this process's
            return
        if link is not None:
            link._cancel()
            await self._run(link.close)
        if self._worker is not None:
            self._worker.shutdown(wait=False)

    async def __aenter__(self) -> AsyncLink:
        try:
            return await self.open()
        except BaseException:
            if self._worker is not None:
                self._worker.shutdown(wait=False)
            raise

    async def __aexit__(self, *_exception: object) -> None:
        await self.close()

    def __copy__(self) -> NoReturn:
        raise TypeError("a vorn.AsyncLink owns its port and cannot be copied")

    def __deepcopy__(self, _memo: object) -> NoReturn:
        raise TypeError("a vorn.AsyncLink owns its port and cannot be copied")

    def __reduce_ex__(self, _protocol: object) -> NoReturn:
        raise TypeError("a vorn.AsyncLink owns its port and cannot be pickled")


class Port:
    """A serial port of this machine, with the fields pyserial's list_ports
    gives where the system knows them (None where it does not)."""

    __slots__ = ("name", "device", "kind", "driver", "vid", "pid", "serial_number", "product",
                 "manufacturer", "location", "link_target", "description", "hwid")

    def __init__(self, name: str, device: str, kind: str, driver: str, vid: Optional[int],
                 pid: Optional[int], serial_number: Optional[str], product: Optional[str],
                 link_target: Optional[str]) -> None:
        self.name = name                    # what Link takes
        self.device = device                # the device it stands for
        self.kind = kind                    # "serial", "usb", "link" or "network"
        self.driver = driver                # "" for none
        self.vid = vid                      # USB only
        self.pid = pid                      # USB only
        self.serial_number = serial_number  # the USB serial number
        self.product = product              # what the device says it is
        self.manufacturer: Optional[str] = None  # not known here
        self.location: Optional[str] = None      # not known here
        self.link_target = link_target      # where a link leads
        self.description = product or driver or "n/a"
        if vid is not None and pid is not None:
            self.hwid = f"USB VID:PID={vid:04X}:{pid:04X}" + (
                f" SER={serial_number}" if serial_number else "")
        else:
            self.hwid = "n/a"

    @property
    def vendor_id(self) -> Optional[int]:
        return self.vid

    @property
    def product_id(self) -> Optional[int]:
        return self.pid

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Port) and all(
            getattr(self, field) == getattr(other, field) for field in self.__slots__)

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return f"Port(name={self.name!r}, device={self.device!r}, kind={self.kind!r})"


class FoundPort:
    """A port that answered VR, and the answer's bytes."""

    __slots__ = ("port", "answer")

    def __init__(self, port: str, answer: bytes) -> None:
        self.port = port
        self.answer = answer

    def __eq__(self, other: object) -> bool:
        return isinstance(other, FoundPort) and (self.port, self.answer) == (other.port,
                                                                              other.answer)

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return f"FoundPort(port={self.port!r}, answer={self.answer!r})"


_KINDS = {0: "serial", 1: "usb", 2: "link", 3: "network"}


def _text(field: bytes) -> str:
    return field.decode("utf-8", errors="replace")


def list_ports() -> List[Port]:
    """The machine's serial ports, as the system knows them."""
    library = _native.library
    error = _native.Error()
    found = library.vorn_port_list_get(ctypes.byref(error))
    if not found:
        raise LinkError._from(error)
    try:
        ports = []
        for i in range(library.vorn_port_list_count(found)):
            def text(field: int) -> str:
                return _text(library.vorn_port_list_text(found, i, field))

            def number(field: int) -> int:
                return int(library.vorn_port_list_number(found, i, field))
            kind = _KINDS.get(number(_native.FIELD_KIND), "serial")
            usb = kind == "usb"
            ports.append(Port(text(_native.FIELD_NAME), text(_native.FIELD_DEVICE), kind,
                              text(_native.FIELD_DRIVER),
                              number(_native.FIELD_VENDOR_ID) if usb else None,
                              number(_native.FIELD_PRODUCT_ID) if usb else None,
                              text(_native.FIELD_SERIAL) or None,
                              text(_native.FIELD_PRODUCT) or None,
                              text(_native.FIELD_LINK_TARGET) or None))
        return ports
    finally:
        library.vorn_port_list_free(found)


def find(timeout_ms: int = 300) -> List[FoundPort]:
    """Sends VR to every listed port that is free and returns those that
    answered. This sends bytes to devices that may be no controller; it never
    opens the system console, and a port another program holds is left alone."""
    if isinstance(timeout_ms, bool) or not isinstance(timeout_ms, int):
        raise TypeError("timeout_ms is a whole number of milliseconds")
    if not 1 <= timeout_ms <= 3600000:
        raise ValueError(f"timeout_ms must be 1 to 3600000, not {timeout_ms}")
    capacity = 64
    while True:
        items = (_native.Found * capacity)()
        count = ctypes.c_size_t(0)
        error = _native.Error()
        code = _native.library.vorn_find(timeout_ms, items, capacity, ctypes.byref(count),
                                         ctypes.byref(error))
        if code == _native.TOO_SMALL and count.value > capacity:
            capacity = count.value
            continue
        _check(code, error)
        return [FoundPort(_text(f.port), bytes(f.answer[:f.answer_length]))
                for f in items[:count.value]]
