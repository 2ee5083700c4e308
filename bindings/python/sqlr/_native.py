"""Loads libsqlr and declares each function's C types.

The shared object is found, in order: the path in the SQLR_LIBRARY
environment variable, the copy inside this package (as a wheel installs it),
then the loader's own search for libsqlr.so.0.
"""

from __future__ import annotations

import ctypes
import os
import re
import threading
from typing import Any, Optional, Tuple

from ._errors import error_for

PAGE_MORE = 1
PAGE_BLOB_OBJECTS = 2
PAGE_BIG_INTS_AS_STRINGS = 4
PAGE_LENIENT = 8
PAGE_ROWS_AS_ARRAYS = 16
PAGE_EXACT_VALUES = 32

# The version each page option came in, as SQLR_VERSION_NUMBER counts
# (MAJOR * 10000 + MINOR * 100 + PATCH). A library older than an option
# refuses the option, and so the whole call.
PAGE_FLAG_SINCE = {
    PAGE_MORE: 200,
    PAGE_BLOB_OBJECTS: 200,
    PAGE_BIG_INTS_AS_STRINGS: 200,
    PAGE_LENIENT: 200,
    PAGE_ROWS_AS_ARRAYS: 300,
    PAGE_EXACT_VALUES: 400,
}

# The oldest library the package loads: the first with every function it
# cannot do without (sqlr_query_params, sqlr_version).
OLDEST_LIBRARY = 200

OPEN_WRITABLE = 1
OPEN_IMMUTABLE = 2

MAX_BUSY_TIMEOUT_MS = 30000
MAX_TIME_LIMIT_MS = 30000
MAX_ROWS = 100000

# Rows a page when the caller names none: query()'s limit and rows()'s page
# size, the same as the Node package's and the sqlr tool's.
DEFAULT_PAGE_ROWS = 1000

_i32, _u32, _text, _owned = ctypes.c_int32, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_void_p

# name, result, arguments, whether an older library may lack it.
_FUNCTIONS = (
    ("sqlr_open", _i32, [_text, _i32], False),
    ("sqlr_open_with", _i32, [_text, _u32], True),
    ("sqlr_open_options", _i32, [_text, _text], True),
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
    ("sqlr_browse", _owned, [_i32, _text], True),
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
        self.rows_as_arrays = knows_page_flag(self.version, PAGE_ROWS_AS_ARRAYS)
        self.exact_values = knows_page_flag(self.version, PAGE_EXACT_VALUES)

    def version_text(self) -> str:
        return self.version().decode("ascii", "replace")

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


def version_parts(text: str) -> Optional[Tuple[int, int, int]]:
    """(major, minor, patch) of a version text such as ``"0.3.0"``; None for
    a text that does not begin with three numbers."""
    m = re.match(r"(\d+)\.(\d+)\.(\d+)", text)
    if m is None:
        return None
    return int(m.group(1)), int(m.group(2)), int(m.group(3))


def _number_parts(number: int) -> Tuple[int, int, int]:
    return number // 10000, number // 100 % 100, number % 100


def knows_page_flag(version: str, flag: int) -> bool:
    """Whether a library of this version (its sqlr_version text) takes the
    page option. A text the package cannot read counts as the oldest library
    it loads, which takes the options that came with sqlr_query_params."""
    since = PAGE_FLAG_SINCE.get(flag)
    if since is None:
        return False
    parts = version_parts(version) or _number_parts(OLDEST_LIBRARY)
    return parts >= _number_parts(since)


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
