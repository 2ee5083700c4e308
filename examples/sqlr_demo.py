#!/usr/bin/env python3
"""A Python host for libsqlr.so, through ctypes alone.

    python3 sqlr_demo.py LIBRARY DIR

Makes DIR (if needed), DIR/sample.db and a writable copy with Python's own
sqlite3 module, then lists the tables, describes one, pages through a query
(also with rows as arrays), describes a statement with parameters, opens the
file again as immutable media, runs an UPDATE and an UPDATE with bound values
on the copy and cancels a deliberately long query from a second thread. It prints the same lines as the C host examples/sqlr_demo.c and exits 1
when a call does not end as shown.

Two things every ctypes host must get right:
  * Texts the library returns are the host's to free. Declare them c_void_p
    (c_char_p would copy the text and lose the pointer), read them with
    ctypes.string_at and hand the same pointer to sqlr_free_string once.
  * sqlr_last_error returns a pointer the library keeps; c_char_p is right
    there, as the text is copied and never freed.
"""

import ctypes
import json
import os
import shutil
import sqlite3
import sys
import threading

SAMPLE_SQL = """
CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT NOT NULL, city TEXT DEFAULT 'Oslo');
CREATE TABLE orders(id INTEGER PRIMARY KEY, customer INTEGER REFERENCES customers(id),
 total REAL, note TEXT, receipt BLOB);
CREATE VIEW big_orders AS SELECT * FROM orders WHERE total > 100;
INSERT INTO customers VALUES (1,'Ada','London'),(2,'Linus','Helsinki'),(3,'Grace',NULL);
INSERT INTO orders VALUES (1,1,25.5,'first',x'00ff10'),(2,1,140.0,NULL,NULL),
 (3,2,99.99,'caf\u00e9 "quoted"',x''),(4,3,310.25,'tab\there',x'cafe');
"""

# include/sqlr.h's constants this host uses.
PAGE_ROWS_AS_ARRAYS = 16
OPEN_WRITABLE, OPEN_IMMUTABLE = 1, 2

LONG_QUERY = ("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) "
              "SELECT count(*) FROM n")


class SqlrError(Exception):
    """A call failed; the message is the library's error text."""


class Sqlr:
    """The library's host-facing functions with their C types."""

    def __init__(self, path):
        # CDLL releases the GIL around each call, so another Python thread can
        # call sqlr_interrupt while a query runs.
        lib = ctypes.CDLL(path)
        i32, text, owned = ctypes.c_int32, ctypes.c_char_p, ctypes.c_void_p
        for name, restype, argtypes in (
                ("sqlr_open", i32, [text, i32]),
                ("sqlr_open_with", i32, [text, ctypes.c_uint32]),
                ("sqlr_close", None, [i32]),
                ("sqlr_tables", owned, [i32]),
                ("sqlr_schema", owned, [i32, text]),
                ("sqlr_query", owned, [i32, text, i32, i32]),
                ("sqlr_query_params", owned, [i32, text, text, i32, i32, ctypes.c_uint32]),
                ("sqlr_exec", i32, [i32, text]),
                ("sqlr_exec_params", i32, [i32, text, text]),
                ("sqlr_describe", owned, [i32, text]),
                ("sqlr_set_time_limit", i32, [i32, i32]),
                ("sqlr_last_stats", owned, [i32]),
                ("sqlr_interrupt", i32, [i32]),
                ("sqlr_last_error", text, []),
                ("sqlr_free_string", None, [owned])):
            fn = getattr(lib, name)
            fn.restype, fn.argtypes = restype, argtypes
        self._lib = lib

    def last_error(self):
        # The text belongs to the calling thread: read it on the thread that
        # made the failing call.
        return self._lib.sqlr_last_error().decode("utf-8", "replace")

    def _take(self, ptr):
        """The returned text as str; the library's copy is freed."""
        if not ptr:
            raise SqlrError(self.last_error())
        try:
            return ctypes.string_at(ptr).decode("utf-8")
        finally:
            self._lib.sqlr_free_string(ptr)

    def _count(self, n):
        if n < 0:
            raise SqlrError(self.last_error())
        return n

    def open(self, path, writable=False):
        return self._count(self._lib.sqlr_open(os.fsencode(path), 1 if writable else 0))

    def open_with(self, path, flags):
        """flags: OPEN_WRITABLE (1) or OPEN_IMMUTABLE (2), or 0."""
        return self._count(self._lib.sqlr_open_with(os.fsencode(path), flags))

    def close(self, handle):
        self._lib.sqlr_close(handle)

    def tables(self, handle):
        return self._take(self._lib.sqlr_tables(handle))

    def schema(self, handle, table):
        return self._take(self._lib.sqlr_schema(handle, table.encode("utf-8")))

    def query(self, handle, sql, offset=0, limit=-1):
        return self._take(self._lib.sqlr_query(handle, sql.encode("utf-8"), offset, limit))

    def query_params(self, handle, sql, params, offset=0, limit=-1, flags=0):
        """params: any JSON-ready list (by index) or dict (by name)."""
        return self._take(self._lib.sqlr_query_params(
            handle, sql.encode("utf-8"), json.dumps(params).encode("utf-8"), offset, limit, flags))

    def exec(self, handle, sql):
        return self._count(self._lib.sqlr_exec(handle, sql.encode("utf-8")))

    def exec_params(self, handle, sql, params):
        """params: any JSON-ready list (by index) or dict (by name)."""
        return self._count(self._lib.sqlr_exec_params(
            handle, sql.encode("utf-8"), json.dumps(params).encode("utf-8")))

    def set_time_limit(self, handle, ms):
        return self._count(self._lib.sqlr_set_time_limit(handle, ms))

    def last_stats(self, handle):
        return json.loads(self._take(self._lib.sqlr_last_stats(handle)))

    def describe(self, handle, sql):
        return self._take(self._lib.sqlr_describe(handle, sql.encode("utf-8")))

    def interrupt(self, handle):
        return self._lib.sqlr_interrupt(handle)


def make_sample(path):
    # Python's sqlite3 module carries its own SQLite, which does not
    # coordinate locks with the library's: the file is written and closed
    # before the library opens it.
    if os.path.exists(path):
        os.remove(path)
    db = sqlite3.connect(path)
    try:
        db.executescript(SAMPLE_SQL)
    finally:
        db.close()


def show(what, call, *args):
    """Prints a call's text or its error text; returns whether it succeeded."""
    print(what)
    try:
        print("  " + call(*args))
        return True
    except SqlrError as e:
        print("  error: " + str(e))
        return False


def main(argv):
    if len(argv) != 3:
        print("usage: %s LIBRARY DIR" % argv[0], file=sys.stderr)
        return 2
    # The library's texts are UTF-8; print them as such whatever the locale.
    sys.stdout.reconfigure(encoding="utf-8")
    os.makedirs(argv[2], exist_ok=True)
    sample = os.path.join(argv[2], "sample.db")
    copy = os.path.join(argv[2], "sample-writable.db")
    make_sample(sample)
    shutil.copyfile(sample, copy)

    api = Sqlr(argv[1])
    bad = False
    h = api.open(sample)
    print("opened sample.db read-only as handle %d" % h)
    bad |= not show("sqlr_tables:", api.tables, h)
    bad |= not show("sqlr_schema(customers):", api.schema, h, "customers")
    bad |= not show("sqlr_query(orders, offset 2, limit 2):", api.query, h,
                    "SELECT id, total, note, receipt FROM orders ORDER BY id", 2, 2)
    bad |= show("sqlr_query(INSERT ...) is refused:", api.query, h,
                "INSERT INTO orders(id) VALUES (9)", 0, 10)
    # Values bound by name, never pasted into the SQL; page options 1 | 2:
    # "more" after "returned", and BLOBs as {"base64":...}.
    bad |= not show("sqlr_query_params(orders of :customer, more + BLOB objects):",
                    api.query_params, h,
                    "SELECT id, total, receipt FROM orders WHERE customer = :customer ORDER BY id",
                    {"customer": 1}, 0, 1, 1 | 2)
    # What a statement answers and which values it takes, without running it.
    bad |= not show("sqlr_describe(customers by :city or ?):", api.describe, h,
                    "SELECT id, name AS who FROM customers WHERE city = :city OR id > ?")
    # Page option 16: each row an array of its values in column order. The
    # names are in "columns" alone, and two columns of one name stay apart.
    bad |= not show("sqlr_query_params(orders, rows as arrays):", api.query_params, h,
                    "SELECT id, customer AS id, total FROM orders ORDER BY id", [], 0, 2,
                    PAGE_ROWS_AS_ARRAYS)

    # A time limit of the handle's own, and what its last operation cost: the
    # same statement asked for again reuses its compile ("cached").
    api.set_time_limit(h, 5000)
    for _ in range(2):
        api.query(h, "SELECT count(*) AS n FROM orders", 0, 1)
    stats = api.last_stats(h)
    print("sqlr_last_stats after the same query twice, time limit 5000 ms:")
    print("  op %s, rows %d, cached %s" % (stats["op"], stats["rows"],
                                          "true" if stats["cached"] else "false"))

    # Read-only media (a CD, a read-only mount, a snapshot): opened immutable,
    # no lock is taken and nothing is created beside the file. The host
    # promises that nothing changes the file while it is open.
    m = api.open_with(sample, OPEN_IMMUTABLE)
    print("opened sample.db again as immutable media (SQLR_OPEN_IMMUTABLE) as handle %d" % m)
    bad |= not show("sqlr_tables:", api.tables, m)
    api.close(m)
    print("sqlr_open_with(WRITABLE | IMMUTABLE) is refused:")
    try:
        api.open_with(sample, OPEN_WRITABLE | OPEN_IMMUTABLE)
        print("  opened")
        bad = True
    except SqlrError as e:
        print("  " + str(e))

    w = api.open(copy, writable=True)
    print("sqlr_exec(UPDATE) on the writable copy:")
    try:
        n = api.exec(w, "UPDATE customers SET city = 'Paris' WHERE city IS NULL")
        print("  %d row(s) changed" % n)
        bad |= n != 1
    except SqlrError as e:
        print("  error: " + str(e))
        bad = True
    print("after the UPDATE:")
    page = api.query(w, "SELECT id, name, city FROM customers")
    print("  " + page)
    cities = {row["name"]: row["city"] for row in json.loads(page)["rows"]}
    bad |= cities.get("Grace") != "Paris"

    # Values travel as JSON beside the SQL, never inside it: the note is
    # stored as the text it is.
    print("sqlr_exec_params(UPDATE with :note, :customer):")
    try:
        n = api.exec_params(w, "UPDATE orders SET note = :note WHERE customer = :customer",
                            {"note": "'; DROP TABLE orders; --", "customer": 1})
        print("  %d row(s) changed" % n)
        bad |= n != 2
    except SqlrError as e:
        print("  error: " + str(e))
        bad = True
    bad |= not show("after it:", api.query, w,
                    "SELECT id, note FROM orders WHERE customer = 1")
    api.close(w)

    # A cancel that arrives before the query has armed its watchdog is
    # dropped, so the second thread keeps cancelling until the query ends.
    done = threading.Event()

    def keep_cancelling():
        while not done.wait(0.1):
            api.interrupt(h)

    canceller = threading.Thread(target=keep_cancelling)
    canceller.start()
    try:
        cancelled = not show("a long query cancelled from another thread:",
                             api.query, h, LONG_QUERY, 0, 1)
        bad |= not cancelled or api.last_error() != "operation cancelled"
    finally:
        done.set()
        canceller.join()  # no close while another thread may still interrupt
    api.close(h)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
