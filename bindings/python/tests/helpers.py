"""Fixtures for the binding's tests: databases made with Python's sqlite3."""

import os
import sqlite3
import tempfile
import unittest


class TempDirCase(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="sqlr-py-")
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def make_db(self, sql, name="t.db"):
        """A database file made by running sql, closed before the library opens it."""
        path = os.path.join(self.dir, name)
        con = sqlite3.connect(path)
        try:
            con.executescript(sql)
        finally:
            con.close()
        return path

    def empty_db(self, name="empty.db"):
        path = os.path.join(self.dir, name)
        open(path, "wb").close()  # 0 bytes: an empty database
        return path


# A statement of n rows, needing no table.
def counting(n, columns="i"):
    return ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
            "SELECT %s FROM n" % (n, columns))


# Runs until cancelled or stopped by the time limit.
ENDLESS = ("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) "
           "SELECT count(*) FROM n")
