"""Loads libsqlr and declares each function's C types.

The shared object is found, in order: the path in the SQLR_LIBRARY
environment variable, the copy inside this package (as a wheel installs it),
then the loader's own search for libsqlr.so.0.
"""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Any, Optional

from ._errors import error_for

PAGE_MORE = 1
PAGE_BLOB_OBJECTS = 2
PAGE_BIG_INTS_AS_STRINGS = 4
PAGE_LENIENT = 8
PAGE_ROWS_AS_ARRAYS = 16

OPEN_WRITABLE = 1
OPEN_IMMUTABLE = 2

MAX_BUSY_TIMEOUT_MS = 30000
MAX_TIME_LIMIT_MS = 30000
MAX_ROWS = 100000

_i32, _u32, _text, _owned = ctypes.c_int32, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_void_p

# name, result, arguments, whether an older library may lack it.
_FUNCTIONS = (
    ("sqlr_open", _i32, [_text, _i32], False),
    ("sqlr_open_with", _i32, [_text, _u32], True),
    ("sqlr_close", None, [_i32], False),
    ("sqlr_tables", _owned, [_i32], False),
    ("sqlr_schema", _owned, [_i32, _text], False),
    ("sqlr_query_params", _owned, [_i32, _text, _text, _i32, _i32, _u32], False),
    ("sqlr_exec_params", _i32, [_i32, _text, _text], False),
    ("sqlr_describe", _owned, [_i32, _text], False),
    ("sqlr_cursor_open", _i32, [_i32, _text, _text], False),
    ("sqlr_cursor_next", _owned, [_i32, _i32, _u32], False),
    ("sqlr_cursor_close", None, [_i32], False),
    ("sqlr_interrupt", _i32, [_i32], False),
    ("sqlr_set_busy_timeout", _i32, [_i32, _i32], False),
    ("sqlr_set_time_limit", _i32, [_i32, _i32], True),
    ("sqlr_catalog", _owned, [_i32, _text], True),
    ("sqlr_last_stats", _owned, [_i32], True),
    ("sqlr_last_error", _text, [], False),
    ("sqlr_last_error_code", _i32, [], False),
    ("sqlr_free_string", None, [_owned], False),
    ("sqlr_version", _text, [], False),
)


class Native:
    """The loaded library: its functions, and what this build of it offers."""

    def __init__(self, path: str) -> None:
        # CDLL releases the GIL around each call, so another thread can call
        # sqlr_interrupt while an operation runs.
        self.path = path
        self.cdll = ctypes.CDLL(path)
        for name, restype, argtypes, optional in _FUNCTIONS:
            try:
                fn = getattr(self.cdll, name)
            except AttributeError:
                if not optional:
                    raise
                fn = None
            else:
                fn.restype, fn.argtypes = restype, argtypes
            setattr(self, name[5:], fn)
        self.version: str = self.version_text()
        self.rows_as_arrays = self._knows_page_flag(PAGE_ROWS_AS_ARRAYS)

    def version_text(self) -> str:
        return self.version().decode("ascii", "replace")

    def _knows_page_flag(self, flag: int) -> bool:
        # A page option is checked before the handle is looked up: on a handle
        # that is not open, a known option fails as "invalid handle" and an
        # unknown one as "unknown page flags". Runs on the loading thread,
        # whose error text it leaves behind, as any failed call would.
        ptr = self.query_params(-1, b"SELECT 1", None, 0, 0, flag)
        if ptr:
            self.free_string(ptr)
            return True
        return self.last_error_code() != 1

    def error(self) -> Exception:
        """The calling thread's last failure as an exception.

        Called on the thread that made the failed call, right after it, before
        anything else can replace the text.
        """
        code = self.last_error_code()
        message = self.last_error().decode("utf-8", "replace")
        return error_for(code, message)

    def take(self, ptr: Optional[int]) -> bytes:
        """The bytes of a returned text, which is freed; raises on NULL."""
        if not ptr:
            raise self.error()
        try:
            return ctypes.string_at(ptr)
        finally:
            self.free_string(ptr)


_native: Optional[Native] = None
_native_lock = threading.Lock()


def _candidates() -> list:
    env = os.environ.get("SQLR_LIBRARY")
    if env:
        return [env]
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "libsqlr.so.0")
    found = [here] if os.path.exists(here) else []
    return found + ["libsqlr.so.0"]


def native() -> Native:
    """The library, loaded on first use."""
    global _native
    lib = _native
    if lib is not None:
        return lib
    with _native_lock:
        if _native is None:
            errors: list[Any] = []
            for path in _candidates():
                try:
                    _native = Native(path)
                    break
                except OSError as e:
                    errors.append(e)
            else:
                raise OSError("libsqlr not found (set SQLR_LIBRARY to its path): %s"
                              % "; ".join(str(e) for e in errors))
        return _native
