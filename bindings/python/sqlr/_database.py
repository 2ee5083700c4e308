"""Database handles, pages and row iterators over libsqlr."""

from __future__ import annotations

import base64
import json
import math
import os
import threading
import weakref
from typing import Any, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

from . import _interrupts
from . import _native as N
from ._errors import ArgumentError, CancelledError, Error, HandleError

Params = Union[None, Sequence[Any], Mapping[str, Any]]
Row = Tuple[Any, ...]

_INT32_MIN, _INT32_MAX = -(2 ** 31), 2 ** 31 - 1


def _blob_hook(obj: Dict[str, Any]) -> Any:
    # With rows as arrays the only objects inside "rows" are values: a TEXT is
    # always a JSON string, so an object of one key is a BLOB ({"base64":..})
    # or a value kept exactly: a REAL that is not finite ({"real":"Infinity"},
    # which float() reads) or a TEXT that is not UTF-8 ({"text_base64":..}),
    # whose bytes a str keeps as surrogate escapes. The page object itself
    # also passes through here and has other keys.
    if len(obj) == 1:
        b = obj.get("base64")
        if b is not None:
            return base64.b64decode(b)
        r = obj.get("real")
        if r is not None:
            return float(r)
        t = obj.get("text_base64")
        if t is not None:
            return base64.b64decode(t).decode("utf-8", "surrogateescape")
    return obj


_decode_fast = json.JSONDecoder(object_hook=_blob_hook).decode
_decode_plain = json.JSONDecoder().decode


class _Pairs(list):
    """An object of a page read without rows as arrays: its pairs in order."""
    __slots__ = ()


def _decode_pairs(text: str) -> Tuple[List[str], List[Row], bool, int]:
    # For a library without rows as arrays: rows are objects, whose duplicate
    # keys a dict would merge, so every object is read as its list of pairs.
    # A value that is an object is a BLOB (a TEXT is always a string).
    page = dict(json.loads(text, object_pairs_hook=_Pairs))
    rows = []
    for pairs in page["rows"]:
        rows.append(tuple(base64.b64decode(v[0][1]) if type(v) is _Pairs else v
                          for _, v in pairs))
    return page["columns"], rows, page.get("more", False), page["offset"]


def _decode_page(lib: N.Native, raw: bytes) -> Tuple[List[str], List[Any], bool, int]:
    """columns, rows (lists or tuples of values), more, offset of a page text."""
    text = raw.decode("utf-8")
    if lib.rows_as_arrays:
        page = _decode_fast(text)
        return page["columns"], page["rows"], page["more"], page["offset"]
    # Rows as objects: a dict keeps its keys in column order, so its values
    # are the row, unless two columns share a name (the dict would merge
    # them) or the one column is named "base64" (its rows would read as
    # BLOBs); those pages are read again as pairs.
    # Inside a JSON string every quote is escaped, so {"base64": in the text
    # is an object's structure: without it no BLOB is on the page and no row
    # needs the hook.
    try:
        page = _decode_fast(text) if '{"base64":' in text else _decode_plain(text)
        columns = page["columns"]
        if len(set(columns)) == len(columns) and columns != ["base64"]:
            return columns, [tuple(r.values()) for r in page["rows"]], page["more"], page["offset"]
    except (ValueError, AttributeError, TypeError):  # a "base64" column that holds no base64 text
        pass
    return _decode_pairs(text)


def _page_flags(lib: N.Native) -> int:
    # Big integers stay numbers: Python's json reads every integer exactly,
    # and as strings they could not be told from a TEXT of digits. Every value
    # is kept where the library can (0.4): no infinite REAL or text with bad
    # bytes fails a page.
    flags = N.PAGE_MORE | N.PAGE_BLOB_OBJECTS
    if lib.rows_as_arrays:
        flags |= N.PAGE_ROWS_AS_ARRAYS
    if lib.exact_values:
        flags |= N.PAGE_EXACT_VALUES
    return flags


def _c_text(value: Any, what: str) -> bytes:
    if isinstance(value, str):
        try:
            data = value.encode("utf-8")
        except UnicodeEncodeError:
            raise ArgumentError("%s is not valid UTF-8 text" % what) from None
    elif isinstance(value, (bytes, bytearray)):
        data = bytes(value)
    else:
        raise ArgumentError("%s must be str, not %s" % (what, type(value).__name__))
    # The library reads a NUL-terminated text: anything after a NUL would be
    # silently dropped, so such a text is refused here instead.
    if b"\0" in data:
        raise ArgumentError("%s contains a NUL character" % what)
    return data


def _int32(value: Any, what: str) -> int:
    if not isinstance(value, int) or isinstance(value, bool) or not _INT32_MIN <= value <= _INT32_MAX:
        raise ArgumentError("%s must be an integer in the 32-bit range" % what)
    return value


def _param_value(v: Any, key: Any) -> Any:
    if v is None or isinstance(v, (str, bool, int)):
        return v
    if isinstance(v, float):
        if not math.isfinite(v):
            raise ArgumentError("parameter %s: %r cannot be bound (not finite)" % (key, v))
        return v
    if isinstance(v, (bytes, bytearray, memoryview)):
        return {"base64": base64.b64encode(v).decode("ascii")}
    raise ArgumentError("parameter %s: unsupported type %s" % (key, type(v).__name__))


def params_json(params: Params) -> Optional[bytes]:
    """The library's params text for Python values, or None for no values.

    A list or tuple binds by position, a mapping by name (with or without the
    prefix: ``{"id": 1}`` or ``{":id": 1}``). Values: None, bool, int (exact,
    the 64-bit range), float (finite), str, and bytes-like as a BLOB.
    """
    if params is None:
        return None
    if isinstance(params, Mapping):
        out: Any = {}
        for k, v in params.items():
            if not isinstance(k, str):
                raise ArgumentError("parameter names must be str, not %s" % type(k).__name__)
            out[k] = _param_value(v, k)
    elif isinstance(params, (list, tuple)):
        out = [_param_value(v, i + 1) for i, v in enumerate(params)]
    else:
        raise ArgumentError("params must be a list, a tuple or a mapping, not %s"
                            % type(params).__name__)
    # float's repr is the shortest text that reads back to the same double,
    # which is what json writes; ints are written digit for digit.
    text = json.dumps(out, ensure_ascii=False, allow_nan=False, separators=(",", ":"))
    try:
        data = text.encode("utf-8")
    except UnicodeEncodeError:
        raise ArgumentError("a parameter is not valid UTF-8 text") from None
    return data


class Page:
    """One page of a query: ``columns``, ``rows`` (tuples in column order),
    ``more`` (whether rows follow it) and ``offset``.

    A page of :meth:`Database.browse` also has ``next`` and ``prev`` (the
    tokens of the pages on either side, None at either end), ``sql`` and
    ``params`` (what the library ran), ``paging`` (``"keyset"`` or
    ``"offset"``) and ``count`` (``{"count", "exact"[, "kind"]}`` when asked
    for, else None); for a query's page they are None."""

    __slots__ = ("columns", "rows", "more", "offset", "next", "prev", "sql", "params", "paging",
                 "count")

    def __init__(self, columns: List[str], rows: List[Row], more: bool, offset: int, *,
                 next: Optional[str] = None, prev: Optional[str] = None,
                 sql: Optional[str] = None, params: Optional[List[Any]] = None,
                 paging: Optional[str] = None, count: Optional[Dict[str, Any]] = None) -> None:
        self.columns = columns
        self.rows = rows
        self.more = more
        self.offset = offset
        self.next = next
        self.prev = prev
        self.sql = sql
        self.params = params
        self.paging = paging
        self.count = count

    def __iter__(self) -> Iterator[Row]:
        return iter(self.rows)

    def __len__(self) -> int:
        return len(self.rows)

    def __repr__(self) -> str:
        return "Page(columns=%r, rows=<%d>, more=%r, offset=%d)" % (
            self.columns, len(self.rows), self.more, self.offset)


class _Cursor:
    """A library cursor owned by one row iterator; closed exactly once.

    ``cancelled`` is the package's own mark of a Database.interrupt(): the
    library forgets a cancel sent between two pages, the iterator does not.
    """

    __slots__ = ("db", "number", "cancelled", "__weakref__")

    def __init__(self, db: "Database", number: int) -> None:
        self.db: Optional[Database] = db
        self.number = number
        self.cancelled = False

    def close(self) -> None:
        db = self.db
        if db is None:
            return
        self.db = None
        db._release_cursor(self)


class Database:
    """An open database file: a context manager, closed by :meth:`close`.

    Operations on one database run one at a time (a lock per database keeps
    the library's rule); :meth:`interrupt` takes no lock and may be called
    from any thread while another runs an operation.
    """

    def __init__(self, path: Union[str, bytes, "os.PathLike[Any]"], *, writable: bool = False,
                 immutable: bool = False, busy_timeout_ms: int = 0,
                 time_limit_ms: int = N.MAX_TIME_LIMIT_MS) -> None:
        lib = N.native()
        self._lib = lib
        self._lock = threading.Lock()
        # Held only around the close and each cancel, never during an
        # operation: a cancel can then never reach a handle number that a
        # close has freed and another open has taken.
        self._interrupt_lock = threading.Lock()
        self._handle = -1
        # The call running in the library, for Ctrl-C (_interrupts.py): its
        # number, whether it runs and on which thread, under _interrupt_lock.
        self._call_number = 0
        self._in_call = False
        self._call_thread: Optional[int] = None
        self._cursors: "weakref.WeakSet[_Cursor]" = weakref.WeakSet()
        self._cursor_numbers: Dict[int, _Cursor] = {}
        self._pending_close: List[int] = []
        self._flags = _page_flags(lib)
        busy = _int32(busy_timeout_ms, "busy_timeout_ms")
        if not 0 <= busy <= N.MAX_BUSY_TIMEOUT_MS:
            raise ArgumentError("busy_timeout_ms must be 0..%d" % N.MAX_BUSY_TIMEOUT_MS)
        limit = _int32(time_limit_ms, "time_limit_ms")
        if not 1 <= limit <= N.MAX_TIME_LIMIT_MS:
            raise ArgumentError("time_limit_ms must be 1..%d" % N.MAX_TIME_LIMIT_MS)
        if limit != N.MAX_TIME_LIMIT_MS and lib.set_time_limit is None:
            raise ArgumentError("this libsqlr (%s) has no time limit setting" % lib.version)
        # A file name is bytes to the system: one that is not UTF-8 still opens.
        c_path = _c_text(os.fsencode(path), "path")
        if immutable and writable:
            raise ArgumentError("a database is opened immutable only read-only")
        self.path = path
        self.writable = writable
        if lib.open_options is not None:
            # One call with every option: the open itself waits up to the
            # busy timeout for a file another process holds locked.
            options = {"writable": writable, "immutable": immutable, "busy_timeout_ms": busy,
                       "time_limit_ms": limit}
            self._handle = _open_options(lib, c_path, json.dumps(options).encode("ascii"),
                                         busy > 0)
        else:
            if immutable:
                if lib.open_with is None:
                    raise ArgumentError("this libsqlr (%s) cannot open immutable" % lib.version)
                handle = lib.open_with(c_path, N.OPEN_IMMUTABLE)
            else:
                handle = lib.open(c_path, 1 if writable else 0)
            if handle < 0:
                raise lib.error()
            self._handle = handle
            if busy and lib.set_busy_timeout(handle, busy) < 0:
                self.close()
                raise ArgumentError("busy_timeout_ms refused: %d" % busy)
            if limit != N.MAX_TIME_LIMIT_MS and lib.set_time_limit(handle, limit) < 0:
                self.close()
                raise ArgumentError("time_limit_ms refused: %d" % limit)
        _interrupts.track(self)

    # --- the one-operation-at-a-time rule ---

    def _enter(self) -> int:
        """Takes the lock for one operation; the handle, or HandleError.
        Each _enter is ended by _leave."""
        self._lock.acquire()
        if self._handle < 0:
            self._lock.release()
            raise HandleError("database is closed")
        if self._pending_close:
            self._close_pending()
        with self._interrupt_lock:
            self._call_number += 1
            self._in_call = True
            self._call_thread = threading.get_ident()
        return self._handle

    def _leave(self) -> None:
        with self._interrupt_lock:
            self._in_call = False
        self._lock.release()

    # --- Ctrl-C (_interrupts.py) ---

    def _call_on(self, thread: Optional[int]) -> Optional[int]:
        """The number of the call running on that thread, or None."""
        with self._interrupt_lock:
            if self._in_call and self._call_thread == thread:
                return self._call_number
            return None

    def _cancel_call(self, number: int) -> bool:
        """Cancels the call of that number if it still runs; whether it did."""
        with self._interrupt_lock:
            if not self._in_call or self._call_number != number or self._handle < 0:
                return False
            self._lib.interrupt(self._handle)
            return True

    def _close_pending(self) -> None:
        # Cursors dropped while another thread held the lock: closed now,
        # under it. Their numbers stay the library's until this runs, so no
        # other cursor can have taken them.
        pending, self._pending_close = self._pending_close, []
        for number in pending:
            self._lib.cursor_close(number)

    def _release_cursor(self, cursor: _Cursor) -> None:
        # Called from an iterator's close, its end, or its collection, which
        # may happen on any thread, even one inside an operation on this
        # database: the lock is only tried, and a cursor that cannot be closed
        # now is closed by the next operation.
        if self._cursor_numbers.get(cursor.number) is not cursor:
            return  # already gone with the database's close
        del self._cursor_numbers[cursor.number]
        if self._lock.acquire(blocking=False):
            try:
                if self._handle >= 0:
                    self._lib.cursor_close(cursor.number)
            finally:
                self._lock.release()
        else:
            self._pending_close.append(cursor.number)

    # --- context manager ---

    def __enter__(self) -> "Database":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def close(self) -> None:
        """Closes the database and its row iterators' cursors; a second close does nothing.

        Waits for an operation another thread runs on it to end.
        """
        if self._handle < 0:
            return
        with self._lock:
            if self._handle < 0:
                return
            # sqlr_close closes the handle's cursors; their numbers may be
            # handed out again at once, so no iterator may close them later.
            self._cursor_numbers.clear()
            self._pending_close = []
            with self._interrupt_lock:
                handle, self._handle = self._handle, -1
                self._lib.close(handle)

    def __del__(self) -> None:
        # Nothing else can hold a reference, so no operation or cancel runs.
        try:
            if self._handle >= 0:
                self._cursor_numbers.clear()
                self._lib.close(self._handle)
                self._handle = -1
        except Exception:  # __init__ failed early, or the interpreter is shutting down
            pass

    @property
    def closed(self) -> bool:
        return self._handle < 0

    def __repr__(self) -> str:
        state = "closed" if self._handle < 0 else "handle %d" % self._handle
        return "<sqlr.Database %r %s%s>" % (self.path, "writable " if self.writable else "", state)

    # --- operations ---

    def tables(self) -> List[str]:
        """The names of the tables and views, sorted (``sqlite_`` ones left out)."""
        h = self._enter()
        try:
            raw = self._lib.take(self._lib.tables(h))
        finally:
            self._leave()
        return json.loads(raw)

    def schema(self, name: str) -> Dict[str, Any]:
        """One table or view: ``{"name", "type", "columns": [...]}``."""
        c_name = _c_text(name, "name")
        h = self._enter()
        try:
            raw = self._lib.take(self._lib.schema(h, c_name))
        finally:
            self._leave()
        return json.loads(raw)

    def describe(self, sql: str) -> Dict[str, Any]:
        """A statement compiled, not run: ``{"class", "readonly", "columns", "params"}``."""
        c_sql = _c_text(sql, "sql")
        h = self._enter()
        try:
            raw = self._lib.take(self._lib.describe(h, c_sql))
        finally:
            self._leave()
        return json.loads(raw)

    def catalog(self, budget_ms: int = 100, sizes: bool = False,
                check: Optional[str] = None, counts: str = "auto") -> Dict[str, Any]:
        """The whole file in one answer: ``{"file", "tables", "warnings", "check",
        "budget_ms", "elapsed_ms", "complete"}``.

        Rows are counted within ``budget_ms`` (1..30000): a count the budget cut
        short is marked ``"exact": False`` with ``"kind"`` ``"at_least"`` or
        ``"estimate"``. ``sizes`` adds the bytes of every table and index,
        ``check="quick"`` runs SQLite's quick check, ``counts`` is ``"auto"``,
        ``"exact"`` (views and virtual tables too) or ``"none"``.
        """
        if self._lib.catalog is None:
            raise NotImplementedError("this libsqlr (%s) has no catalog" % self._lib.version)
        options: Dict[str, Any] = {"budget_ms": budget_ms, "sizes": sizes, "counts": counts}
        if check is not None:
            options["check"] = check
        c_options = _c_text(json.dumps(options), "options")
        h = self._enter()
        try:
            raw = self._lib.take(self._lib.catalog(h, c_options))
        finally:
            self._lock.release()
        return json.loads(raw)

    def query(self, sql: str, params: Params = None, *, offset: int = 0,
              limit: int = N.DEFAULT_PAGE_ROWS) -> Page:
        """One page of a read-only statement's rows, from ``offset``, at most
        ``limit`` (1000 unless given); ``more`` tells whether rows follow."""
        c_sql = _c_text(sql, "sql")
        c_params = params_json(params)
        offset = _int32(offset, "offset")
        limit = _int32(limit, "limit")
        lib = self._lib
        h = self._enter()
        try:
            raw = lib.take(lib.query_params(h, c_sql, c_params, offset, limit, self._flags))
        finally:
            self._leave()
        columns, rows, more, offset = _decode_page(lib, raw)
        if lib.rows_as_arrays:
            rows = [tuple(r) for r in rows]
        return Page(columns, rows, more, offset)

    def rows(self, sql: str, params: Params = None, *,
             page_size: int = N.DEFAULT_PAGE_ROWS) -> Iterator[Row]:
        """Every row of a read-only statement, read through a cursor a page at a time.

        The statement is compiled (and its errors raised) here; rows come from
        one snapshot. The cursor is closed when the iterator ends, when its
        ``close()`` is called, or when it is collected. Other operations on the
        database may run between its pages, but :meth:`execute` is refused
        (BusyError) while it is open.
        """
        c_sql = _c_text(sql, "sql")
        c_params = params_json(params)
        page_size = _int32(page_size, "page_size")
        if not 1 <= page_size <= N.MAX_ROWS:
            raise ArgumentError("page_size must be 1..%d" % N.MAX_ROWS)
        lib = self._lib
        h = self._enter()
        try:
            number = lib.cursor_open(h, c_sql, c_params)
            if number < 0:
                raise lib.error()
            cursor = _Cursor(self, number)
            self._cursor_numbers[number] = cursor
        finally:
            self._leave()
        gen = _iterate(cursor, page_size, self._flags)
        # A generator never started runs no finally block when collected.
        weakref.finalize(gen, cursor.close)
        return gen

    def browse(self, table: str, *, columns: Optional[Sequence[str]] = None,
               where: Optional[Sequence[Sequence[Any]]] = None,
               order: Optional[Sequence[Any]] = None, limit: int = 100,
               after: Optional[str] = None, before: Optional[str] = None,
               count: bool = False, budget_ms: Optional[int] = None) -> Page:
        """One page of a table's or view's rows, without SQL.

        ``where`` is a list of ``(column, op, value)``: op one of ``=`` ``!=``
        ``<`` ``<=`` ``>`` ``>=`` ``like`` ``glob`` ``in`` (value a list)
        ``match``, or ``(column, "is null")`` / ``(column, "is not null")``.
        ``order`` is a list of column names or ``(column, "asc"|"desc")``; the
        table's key always ends it. ``after`` / ``before`` take a page's
        ``next`` / ``prev`` token, with the same table, columns, where and
        order. ``count`` adds the matching rows' count (within ``budget_ms``).
        """
        lib = self._lib
        if lib.browse is None:
            raise NotImplementedError("this libsqlr (%s) has no browse (0.4.0 or later)"
                                      % lib.version)
        request = _browse_request(table, columns, where, order, limit, after, before, count,
                                  budget_ms, self._flags)
        h = self._enter()
        try:
            raw = lib.take(lib.browse(h, request))
        finally:
            self._lock.release()
        return _browse_page(raw)

    def browse_rows(self, table: str, *, columns: Optional[Sequence[str]] = None,
                    where: Optional[Sequence[Sequence[Any]]] = None,
                    order: Optional[Sequence[Any]] = None, page_size: int = 1000,
                    after: Optional[str] = None) -> Iterator[Row]:
        """Every matching row, page after page by :meth:`browse`'s tokens.

        Each page is one call, reading the file as it is then: rows another
        process changes between pages are met as the keyset order finds them
        (never one twice in a table that pages by key).
        """
        page_size = _int32(page_size, "page_size")
        token = after
        while True:
            page = self.browse(table, columns=columns, where=where, order=order,
                               limit=page_size, after=token)
            yield from page.rows
            if page.next is None:
                return
            token = page.next

    def execute(self, sql: str, params: Params = None) -> int:
        """Runs one UPDATE or DELETE (the database opened writable); the rows it changed."""
        c_sql = _c_text(sql, "sql")
        c_params = params_json(params)
        h = self._enter()
        try:
            n = self._lib.exec_params(h, c_sql, c_params)
            if n < 0:
                raise self._lib.error()
        finally:
            self._leave()
        return n

    def interrupt(self) -> None:
        """Cancels the operation running on the database, from any thread.

        The operation fails with CancelledError. Every row iterator open on
        the database stops too, at its next page, even when the cancel comes
        between two pages. A cancel sent while nothing runs has no effect on
        later operations. Does not wait for the operation's lock.
        """
        with self._interrupt_lock:
            for cursor in list(self._cursor_numbers.values()):
                cursor.cancelled = True
            if self._handle >= 0:
                self._lib.interrupt(self._handle)

    def stats(self) -> Dict[str, Any]:
        """Figures of the last finished operation on the database."""
        if self._lib.last_stats is None:
            raise NotImplementedError("this libsqlr (%s) keeps no statistics" % self._lib.version)
        h = self._enter()
        try:
            raw = self._lib.take(self._lib.last_stats(h))
        finally:
            self._leave()
        return json.loads(raw)


def _open_options(lib: N.Native, c_path: bytes, options: bytes, may_wait: bool) -> int:
    """sqlr_open_options; the handle, or the library's error raised.

    No cancel reaches an open (there is no handle yet), and one with a busy
    timeout may wait that long for a writer's lock. On the main thread such
    an open runs on a thread of its own, so that Ctrl-C raises
    KeyboardInterrupt at once; the open then goes on there and a handle it
    gets is closed.
    """
    if not may_wait or threading.current_thread() is not threading.main_thread():
        handle = lib.open_options(c_path, options)
        if handle < 0:
            raise lib.error()
        return handle
    # The open's result, or nothing yet; once the caller has gone, the thread
    # closes what it opened. One lock decides which side closes it.
    lock = threading.Lock()
    state: Dict[str, Any] = {"result": None, "abandoned": False}
    done = threading.Event()

    def run() -> None:
        handle = lib.open_options(c_path, options)
        # The error text is this thread's: read here, right after the call.
        result = handle if handle >= 0 else lib.error()
        with lock:
            if state["abandoned"]:
                if handle >= 0:
                    lib.close(handle)
                return
            state["result"] = result
        done.set()

    threading.Thread(target=run, name="sqlr-open", daemon=True).start()
    try:
        while not done.wait(0.05):
            pass
    except BaseException:
        with lock:
            state["abandoned"] = True
            result, state["result"] = state["result"], None
        if isinstance(result, int):
            lib.close(result)  # opened just before the interrupt
        raise
    result = state["result"]
    if isinstance(result, BaseException):
        raise result
    return result
def _browse_request(table: str, columns: Optional[Sequence[str]], where: Any, order: Any,
                    limit: int, after: Optional[str], before: Optional[str], count: bool,
                    budget_ms: Optional[int], flags: int) -> bytes:
    _c_text(table, "table")
    request: Dict[str, Any] = {"table": table, "limit": _int32(limit, "limit"),
                               "flags": flags | N.PAGE_ROWS_AS_ARRAYS}
    if columns is not None:
        if isinstance(columns, str):
            raise ArgumentError("columns must be a list of names, not a str")
        request["columns"] = [str(c) for c in columns]
    if where is not None:
        filters = []
        for f in where:
            f = list(f)
            if len(f) < 2 or not isinstance(f[0], str) or not isinstance(f[1], str):
                raise ArgumentError("where takes (column, op, value) or (column, 'is null')")
            if len(f) == 3:
                v = f[2]
                if isinstance(v, (list, tuple)):
                    f[2] = [_param_value(x, f[0]) for x in v]
                else:
                    f[2] = _param_value(v, f[0])
            filters.append(f)
        request["where"] = filters
    if order is not None:
        terms = []
        for t in order:
            terms.append([t] if isinstance(t, str) else list(t))
        request["order"] = terms
    if after is not None:
        request["after"] = after
    if before is not None:
        request["before"] = before
    if count:
        request["count"] = True
    if budget_ms is not None:
        request["budget_ms"] = _int32(budget_ms, "budget_ms")
    text = json.dumps(request, ensure_ascii=False, allow_nan=False, separators=(",", ":"))
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        raise ArgumentError("the request is not valid UTF-8 text") from None


def _browse_page(raw: bytes) -> Page:
    # Rows as arrays: every object inside them is a BLOB; "params" holds
    # BLOBs in the same form, read back as bytes too.
    answer = _decode_fast(raw.decode("utf-8"))
    return Page(answer["columns"], [tuple(r) for r in answer["rows"]], answer.get("more", False),
                answer["offset"], next=answer["next"], prev=answer["prev"], sql=answer["sql"],
                params=answer["params"], paging=answer["paging"], count=answer.get("count"))


def _iterate(cursor: _Cursor, page_size: int, flags: int) -> Iterator[Row]:
    try:
        while True:
            db = cursor.db
            if db is None:
                raise HandleError("the row iterator was closed")
            lib = db._lib
            # Checked under the lock: a close of the database takes the
            # cursor number away with it.
            h = db._enter()
            try:
                if db._cursor_numbers.get(cursor.number) is not cursor:
                    raise HandleError("database is closed")
                # Marked before the page or while it was made: a cancel the
                # library may have missed, as it came before the page began.
                if cursor.cancelled:
                    raise CancelledError("operation cancelled")
                raw = lib.take(lib.cursor_next(cursor.number, page_size, flags))
                if cursor.cancelled:
                    raise CancelledError("operation cancelled")
            finally:
                db._leave()
            del h
            _, rows, more, _ = _decode_page(lib, raw)
            if lib.rows_as_arrays:
                rows = map(tuple, rows)  # type: ignore[assignment]
            if not more:
                cursor.close()  # the library has ended the statement; free the number
                yield from rows
                return
            yield from rows
    finally:
        cursor.close()


def open(path: Union[str, bytes, "os.PathLike[Any]"], *, writable: bool = False,
         immutable: bool = False, busy_timeout_ms: int = 0,
         time_limit_ms: int = N.MAX_TIME_LIMIT_MS) -> Database:
    """Opens an existing database file (never creates one).

    ``writable`` allows :meth:`Database.execute`; ``immutable`` (read-only
    only) takes no lock and creates nothing beside the file;
    ``busy_timeout_ms`` (0..30000) is how long an operation waits for a
    database another connection holds locked; ``time_limit_ms`` (1..30000)
    stops each operation after that long with TimeLimitError.
    """
    return Database(path, writable=writable, immutable=immutable,
                    busy_timeout_ms=busy_timeout_ms, time_limit_ms=time_limit_ms)
