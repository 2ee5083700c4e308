"""sqlr: open existing SQLite database files and inspect them under firm limits.

    import sqlr
    with sqlr.open("shop.db") as db:
        print(db.tables())
        page = db.query("SELECT id, name FROM customers WHERE city = ?", ["Oslo"])
        for row in db.rows("SELECT * FROM orders"):
            ...

Values come back as Python values: INTEGER as int (exact), REAL as float,
TEXT as str, BLOB as bytes, NULL as None. Every failure raises a subclass of
:class:`Error`, whose ``code`` and ``name`` are the library's.
"""

from ._errors import (ArgumentError, BusyError, CancelledError, CannotOpenError,
                      ConstraintError, Error, HandleError, LimitError, NoMemoryError,
                      NotADatabaseError, NotFoundError, OtherError, ReadOnlyError,
                      RejectedError, SQLError, TimeLimitError, UnwritableError)
from ._database import Database, Page, open, params_json
from . import _native

try:  # written into the wheel by build_wheel.py: the bundled library's version
    from ._version import version as __version__
except ImportError:  # a source tree
    __version__ = "0+source"

__all__ = [
    "open", "Database", "Page", "Error", "ArgumentError", "HandleError", "LimitError",
    "RejectedError", "CannotOpenError", "NotADatabaseError", "SQLError", "BusyError",
    "ConstraintError", "ReadOnlyError", "CancelledError", "TimeLimitError", "NotFoundError",
    "NoMemoryError", "UnwritableError", "OtherError", "library_version", "params_json",
]


def library_version() -> str:
    """The version of the loaded libsqlr (``sqlr_version()``)."""
    return _native.native().version
