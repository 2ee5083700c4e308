"""The exception classes, one per family of the library's error codes."""

from __future__ import annotations

from typing import Dict, Type

__all__ = [
    "Error", "ArgumentError", "HandleError", "LimitError", "RejectedError",
    "CannotOpenError", "NotADatabaseError", "SQLError", "BusyError",
    "ConstraintError", "ReadOnlyError", "CancelledError", "TimeLimitError",
    "NotFoundError", "NoMemoryError", "UnwritableError", "OtherError",
    "error_for",
]

# The codes of sqlr.h (SQLR_ERR_*); their values never change.
CODE_NAMES: Dict[int, str] = {
    1: "SQLR_ERR_ARGUMENT",
    2: "SQLR_ERR_HANDLE",
    3: "SQLR_ERR_LIMIT",
    4: "SQLR_ERR_REJECTED",
    5: "SQLR_ERR_CANNOT_OPEN",
    6: "SQLR_ERR_NOT_A_DATABASE",
    7: "SQLR_ERR_SQL",
    8: "SQLR_ERR_BUSY",
    9: "SQLR_ERR_CONSTRAINT",
    10: "SQLR_ERR_READONLY",
    11: "SQLR_ERR_CANCELLED",
    12: "SQLR_ERR_TIMEOUT",
    13: "SQLR_ERR_NOT_FOUND",
    14: "SQLR_ERR_NOMEM",
    15: "SQLR_ERR_UNWRITABLE",
    16: "SQLR_ERR_OTHER",
}


class Error(Exception):
    """A call into the library failed.

    ``code`` is the SQLR_ERR_* number, ``name`` its name (``"SQLR_ERR_BUSY"``)
    and ``message`` the library's text, which is also ``str(error)``. Catch a
    subclass to handle one kind of failure.
    """

    code: int = 16

    def __init__(self, message: str, code: int | None = None) -> None:
        super().__init__(message)
        if code is not None:
            self.code = code
        self.message = message

    @property
    def name(self) -> str:
        return CODE_NAMES.get(self.code, "SQLR_ERR_OTHER")

    def __repr__(self) -> str:
        return "%s(%r, code=%d)" % (type(self).__name__, self.message, self.code)


class ArgumentError(Error):
    """An argument breaks its rule: no SQL, a bad name, bad parameters."""
    code = 1


class HandleError(Error):
    """The database (or its cursor) is not open."""
    code = 2


class LimitError(Error):
    """A fixed limit: open databases, cursors, the 100 MiB answer, a value's size."""
    code = 3


class RejectedError(Error):
    """The statement is not one the call admits (a write given to query)."""
    code = 4


class CannotOpenError(Error):
    """The file could not be opened."""
    code = 5


class NotADatabaseError(Error):
    """The file is not a database, or is damaged."""
    code = 6


class SQLError(Error):
    """SQLite refused or failed the statement."""
    code = 7


class BusyError(Error):
    """Another connection holds the database locked."""
    code = 8


class ConstraintError(Error):
    """A constraint or trigger refused the change."""
    code = 9


class ReadOnlyError(Error):
    """A write to a read-only database or file."""
    code = 10


class CancelledError(Error):
    """Stopped by :meth:`Database.interrupt`."""
    code = 11


class TimeLimitError(Error):
    """Stopped by the time limit (named so as not to shadow the builtin TimeoutError)."""
    code = 12


class NotFoundError(Error):
    """No table or view of that name."""
    code = 13


class NoMemoryError(Error):
    """Memory ran out inside the library."""
    code = 14


class UnwritableError(Error):
    """A value JSON cannot hold (not UTF-8, infinite, NaN)."""
    code = 15


class OtherError(Error):
    """None of the other kinds."""
    code = 16


_BY_CODE: Dict[int, Type[Error]] = {
    cls.code: cls
    for cls in (ArgumentError, HandleError, LimitError, RejectedError, CannotOpenError,
                NotADatabaseError, SQLError, BusyError, ConstraintError, ReadOnlyError,
                CancelledError, TimeLimitError, NotFoundError, NoMemoryError,
                UnwritableError, OtherError)
}


def error_for(code: int, message: str) -> Error:
    """The exception for a code; a code this binding does not know is OtherError."""
    cls = _BY_CODE.get(code)
    if cls is None:
        return OtherError(message, code)
    return cls(message)
