# SPDX-License-Identifier: MIT
"""The C interface (vorn/vorn.h) through ctypes: the library, its types and
its functions. The library is looked for beside this package first, then
where the installation put it, then wherever the system finds libraries."""

import ctypes
import os
from pathlib import Path

_LIBRARY_NAME = "vorn.dll" if os.name == "nt" else "libvorn.so.1"


class Error(ctypes.Structure):
    _fields_ = [
        ("code", ctypes.c_int),
        ("system_error", ctypes.c_ulong),
        ("message", ctypes.c_char * 1024),
    ]


class Port(ctypes.Structure):
    _fields_ = [
        ("kind", ctypes.c_int),
        ("name", ctypes.c_char * 256),
        ("device", ctypes.c_char * 256),
        ("driver", ctypes.c_char * 64),
        ("vendor_id", ctypes.c_uint),
        ("product_id", ctypes.c_uint),
        ("serial", ctypes.c_char * 128),
        ("product", ctypes.c_char * 256),
        ("link_target", ctypes.c_char * 256),
    ]


class Found(ctypes.Structure):
    _fields_ = [
        ("port", ctypes.c_char * 256),
        ("answer", ctypes.c_ubyte * 512),
        ("answer_length", ctypes.c_size_t),
    ]


TRACE_FUNCTION = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p,
                                  ctypes.c_size_t)

RECEIVE_FIXED = 0
RECEIVE_AS_SOON_AS_COMPLETE = 1
TOO_SMALL = -2002


def _candidates():
    explicit = os.environ.get("VORN_LIBRARY")
    if explicit:
        yield Path(explicit)
    here = Path(__file__).resolve().parent
    yield here / _LIBRARY_NAME
    try:
        from . import _installed  # written by the installation, where there is one
        yield (here / _installed.LIBRARY).resolve()
    except ImportError:
        pass


def _load():
    for path in _candidates():
        if path.is_file():
            return ctypes.CDLL(str(path))
    return ctypes.CDLL(_LIBRARY_NAME)


def _declare(library):
    link = ctypes.c_void_p
    error = ctypes.POINTER(Error)
    size = ctypes.c_size_t
    table = {
        "vorn_version": (ctypes.c_char_p, []),
        "vorn_error_text": (ctypes.c_char_p, [ctypes.c_int]),
        "vorn_error_name": (ctypes.c_char_p, [ctypes.c_int]),
        "vorn_cancel": (None, [link]),
        "vorn_open": (link, [ctypes.c_char_p, error]),
        "vorn_ask": (ctypes.c_int, [link, ctypes.c_void_p, size, ctypes.c_void_p, size,
                                    ctypes.POINTER(size), error]),
        "vorn_close": (None, [link]),
        "vorn_set_receive_mode": (ctypes.c_int, [link, ctypes.c_int, error]),
        "vorn_set_quiet_budget": (ctypes.c_int, [link, ctypes.c_ulong, error]),
        "vorn_set_tail_wait": (ctypes.c_int, [link, ctypes.c_ulong, error]),
        "vorn_set_trace": (ctypes.c_int, [link, TRACE_FUNCTION, ctypes.c_void_p, error]),
        "vorn_list_ports": (ctypes.c_int, [ctypes.POINTER(Port), size, ctypes.POINTER(size),
                                           error]),
        "vorn_find": (ctypes.c_int, [ctypes.c_ulong, ctypes.POINTER(Found), size,
                                     ctypes.POINTER(size), error]),
    }
    for name, (result, arguments) in table.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    return library


library = _declare(_load())
