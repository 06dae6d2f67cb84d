# SPDX-License-Identifier: MIT
"""The C interface (vorn/vorn.h) through ctypes: the library, its types and
its functions. The library is looked for beside this package first, then
where the installation put it, then wherever the system finds libraries.
The structs laid out here are checked against the library's own at import."""

import ctypes
import os

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Iterator

_LIBRARY_NAME = "vorn.dll" if os.name == "nt" else "libvorn.so.1"


class Error(ctypes.Structure):
    _fields_ = [
        ("code", ctypes.c_int),
        ("system_error", ctypes.c_ulong),
        ("message", ctypes.c_char * 1024),
    ]


class Found(ctypes.Structure):
    _fields_ = [
        ("port", ctypes.c_char * 256),
        ("answer", ctypes.c_ubyte * 512),
        ("answer_length", ctypes.c_size_t),
    ]


TRACE_FUNCTION = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p,
                                  ctypes.c_size_t)
INTERRUPT_FUNCTION = ctypes.CFUNCTYPE(None, ctypes.c_void_p)

RECEIVE_FIXED = 0
RECEIVE_AS_SOON_AS_COMPLETE = 1
TOO_SMALL = -2002
IN_CALLBACK = -2004

# The fields of vorn_port_list_text and vorn_port_list_number.
FIELD_KIND = 1
FIELD_NAME = 2
FIELD_DEVICE = 3
FIELD_DRIVER = 4
FIELD_VENDOR_ID = 5
FIELD_PRODUCT_ID = 6
FIELD_SERIAL = 7
FIELD_PRODUCT = 8
FIELD_LINK_TARGET = 9

_STRUCTS = {1: Error, 3: Found}  # VORN_STRUCT_ERROR, VORN_STRUCT_FOUND


def _candidates() -> "Iterator[str]":
    explicit = os.environ.get("VORN_LIBRARY")
    if explicit:
        yield explicit
    here = os.path.dirname(os.path.abspath(__file__))
    yield os.path.join(here, _LIBRARY_NAME)
    try:
        # Written by the installation, where there is one.
        from . import _installed  # type: ignore[attr-defined]
        yield os.path.normpath(os.path.join(here, str(_installed.LIBRARY)))
    except ImportError:
        pass


def _load() -> ctypes.CDLL:
    explicit = os.environ.get("VORN_LIBRARY")
    if explicit and not os.path.isfile(explicit):
        raise ImportError(f"VORN_LIBRARY names {explicit!r}, which is no file: set it to the "
                          f"path of {_LIBRARY_NAME}, or unset it to use the installed one")
    for path in _candidates():
        if os.path.isfile(path):
            return ctypes.CDLL(path)
    return ctypes.CDLL(_LIBRARY_NAME)


def _declare(library: ctypes.CDLL) -> ctypes.CDLL:
    link = ctypes.c_void_p
    error = ctypes.POINTER(Error)
    size = ctypes.c_size_t
    ports = ctypes.c_void_p
    table = {
        "vorn_version": (ctypes.c_char_p, []),
        "vorn_struct_size": (size, [ctypes.c_int]),
        "vorn_error_text": (ctypes.c_char_p, [ctypes.c_int]),
        "vorn_error_name": (ctypes.c_char_p, [ctypes.c_int]),
        "vorn_open": (link, [ctypes.c_char_p, error]),
        "vorn_new": (link, [error]),
        "vorn_connect": (ctypes.c_int, [link, ctypes.c_char_p, error]),
        "vorn_poke": (None, [link]),
        "vorn_set_interrupt": (ctypes.c_int, [link, INTERRUPT_FUNCTION, ctypes.c_void_p, error]),
        "vorn_settle": (ctypes.c_int, [link, error]),
        "vorn_abandon": (None, [link]),
        "vorn_ask": (ctypes.c_int, [link, ctypes.c_void_p, size, ctypes.c_void_p, size,
                                    ctypes.POINTER(size), error]),
        "vorn_cancel": (None, [link]),
        "vorn_close": (None, [link]),
        "vorn_close_checked": (ctypes.c_int, [link, error]),
        "vorn_set_receive_mode": (ctypes.c_int, [link, ctypes.c_int, error]),
        "vorn_set_quiet_budget": (ctypes.c_int, [link, ctypes.c_ulong, error]),
        "vorn_set_tail_wait": (ctypes.c_int, [link, ctypes.c_ulong, error]),
        "vorn_set_trace": (ctypes.c_int, [link, TRACE_FUNCTION, ctypes.c_void_p, error]),
        "vorn_port_list_get": (ports, [error]),
        "vorn_port_list_count": (size, [ports]),
        "vorn_port_list_text": (ctypes.c_char_p, [ports, size, ctypes.c_int]),
        "vorn_port_list_number": (ctypes.c_ulong, [ports, size, ctypes.c_int]),
        "vorn_port_list_free": (None, [ports]),
        "vorn_find": (ctypes.c_int, [ctypes.c_ulong, ctypes.POINTER(Found), size,
                                     ctypes.POINTER(size), error]),
    }
    for name, (result, arguments) in table.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    for which, struct in _STRUCTS.items():
        if library.vorn_struct_size(which) != ctypes.sizeof(struct):
            raise ImportError(f"the C library's {struct.__name__} has "
                              f"{library.vorn_struct_size(which)} bytes, this package's "
                              f"{ctypes.sizeof(struct)}: the package and the library "
                              "are of different versions")
    return library


library = _declare(_load())
