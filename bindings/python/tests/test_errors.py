"""Failures as exceptions: one class per code, the library's text and code."""

import os
import threading
import unittest

import sqlr
from helpers import TempDirCase

SHOP = """
CREATE TABLE c(id INTEGER PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE o(id INTEGER PRIMARY KEY, c INTEGER REFERENCES c(id));
INSERT INTO c VALUES (1, 'a'), (2, 'b');
INSERT INTO o VALUES (1, 1);
"""


class ErrorClasses(unittest.TestCase):
    def test_every_code_has_its_class_and_name(self):
        classes = [sqlr.ArgumentError, sqlr.HandleError, sqlr.LimitError, sqlr.RejectedError,
                   sqlr.CannotOpenError, sqlr.NotADatabaseError, sqlr.SQLError, sqlr.BusyError,
                   sqlr.ConstraintError, sqlr.ReadOnlyError, sqlr.CancelledError,
                   sqlr.TimeLimitError, sqlr.NotFoundError, sqlr.NoMemoryError,
                   sqlr.UnwritableError, sqlr.OtherError]
        self.assertEqual([c.code for c in classes], list(range(1, 17)))
        names = {c("x").name for c in classes}
        self.assertEqual(len(names), 16)
        self.assertIn("SQLR_ERR_BUSY", names)
        self.assertTrue(all(issubclass(c, sqlr.Error) for c in classes))
        # None shadows a builtin of the same name.
        self.assertTrue(all(not hasattr(__builtins__, c.__name__) for c in classes))


class Failures(TempDirCase):
    def setUp(self):
        super().setUp()
        self.path = self.make_db(SHOP)
        self.db = sqlr.open(self.path)
        self.addCleanup(self.db.close)
        self.w = sqlr.open(self.path, writable=True)
        self.addCleanup(self.w.close)

    def test_each_kind_of_failure(self):
        text = os.path.join(self.dir, "notes.txt")
        with open(text, "w") as f:
            f.write("not a database, just some text that is long enough " * 20)
        closed = sqlr.open(self.path)
        closed.close()
        cases = [
            (lambda: sqlr.open(os.path.join(self.dir, "missing.db")), sqlr.CannotOpenError,
             "cannot open database: "),
            (lambda: sqlr.open(self.dir), sqlr.CannotOpenError, "not a regular file"),
            (lambda: sqlr.open(text).tables(), sqlr.NotADatabaseError,
             "database appears corrupt or unreadable: file is not a database"),
            (lambda: self.db.query("INSERT INTO c VALUES (3, 'c')"), sqlr.RejectedError,
             "query rejected: only SELECT/EXPLAIN/WITH-SELECT allowed"),
            (lambda: self.db.query("SELECT * FROM nope"), sqlr.SQLError,
             "prepare failed: no such table: nope"),
            (lambda: self.db.schema("nope"), sqlr.NotFoundError, "table or view not found: nope"),
            (lambda: self.db.schema("no such"), sqlr.ArgumentError, "invalid table name"),
            (lambda: self.db.query("SELECT ?", [1, 2]), sqlr.ArgumentError,
             "parameter count mismatch: statement has 1, got 2"),
            (lambda: self.db.query("SELECT 1\0; DELETE FROM c"), sqlr.ArgumentError,
             "sql contains a NUL character"),
            (lambda: self.db.execute("DELETE FROM c"), sqlr.ReadOnlyError,
             "database opened read-only; reopen with writable=1 for UPDATE/DELETE"),
            (lambda: self.w.execute("DELETE FROM c WHERE id = 1"), sqlr.ConstraintError,
             "exec failed: FOREIGN KEY constraint failed"),
            (lambda: self.w.execute("SELECT 1"), sqlr.RejectedError,
             "exec rejected: only UPDATE/DELETE allowed"),
            # Every value is kept (1e999 is inf); a name that is not UTF-8 is not.
            (lambda: self.db.query(b'SELECT 1 AS "\xff"'), sqlr.UnwritableError,
             "failed to serialize JSON: the name of column 1 is not UTF-8"),
            (lambda: closed.tables(), sqlr.HandleError, "database is closed"),
        ]
        for call, cls, text_part in cases:
            with self.subTest(cls=cls.__name__, text=text_part):
                with self.assertRaises(cls) as cm:
                    call()
                e = cm.exception
                self.assertIs(type(e), cls)
                self.assertEqual(e.code, cls.code)
                self.assertIn(text_part, str(e))
                self.assertEqual(e.message, str(e))

    def test_execute_counts_changed_rows(self):
        self.assertEqual(self.w.execute("UPDATE c SET name = ? WHERE id > ?", ["z", 0]), 2)
        self.assertEqual(self.w.execute("DELETE FROM o WHERE id = :id", {"id": 5}), 0)
        self.assertEqual(self.db.query("SELECT name FROM c ORDER BY id").rows, [("z",), ("z",)])

    def test_error_text_belongs_to_the_failing_thread(self):
        # Threads failing and succeeding at once on one database: each error
        # carries its own statement's text, never another thread's.
        errors = []

        def work(k):
            for i in range(50):
                try:
                    if k % 2:
                        self.db.query("SELECT * FROM missing_%d_%d" % (k, i))
                        errors.append("no error")
                    else:
                        self.assertEqual(self.db.query("SELECT ?", [i]).rows, [(i,)])
                except sqlr.SQLError as e:
                    if str(e) != "prepare failed: no such table: missing_%d_%d" % (k, i):
                        errors.append(str(e))
                except Exception as e:  # noqa: BLE001 - reported below
                    errors.append(repr(e))

        threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])

    def test_describe_and_schema(self):
        d = self.db.describe("SELECT id, name AS who FROM c WHERE id = :id")
        self.assertEqual(d["params"], [":id"])
        self.assertEqual([c["name"] for c in d["columns"]], ["id", "who"])
        self.assertEqual(self.db.tables(), ["c", "o"])
        self.assertEqual([c["name"] for c in self.db.schema("c")["columns"]], ["id", "name"])

    def test_open_arguments_checked(self):
        for kwargs in ({"busy_timeout_ms": -1}, {"busy_timeout_ms": 30001},
                       {"time_limit_ms": 0}, {"time_limit_ms": 30001},
                       {"immutable": True, "writable": True}):
            with self.subTest(kwargs=kwargs):
                with self.assertRaises(sqlr.ArgumentError):
                    sqlr.open(self.path, **kwargs)


if __name__ == "__main__":
    unittest.main()
