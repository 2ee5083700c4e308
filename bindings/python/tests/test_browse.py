"""Database.browse and browse_rows: pages of a table by filters, sorts and tokens."""

import sqlite3
import unittest

import sqlr
from helpers import TempDirCase

TABLE = """
CREATE TABLE "order"(id INTEGER PRIMARY KEY, "a b" TEXT, n INT, data BLOB);
CREATE INDEX order_n ON "order"(n);
WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 250)
INSERT INTO "order" SELECT i, CASE WHEN i % 5 = 0 THEN NULL ELSE 'v' || (i % 7) END, i % 11,
  CASE WHEN i = 3 THEN x'00ff' END FROM c;
CREATE VIEW evens AS SELECT id, n FROM "order" WHERE id % 2 = 0;
"""


class Browse(TempDirCase):
    def setUp(self):
        super().setUp()
        self.path = self.make_db(TABLE)
        self.db = sqlr.open(self.path)
        self.addCleanup(self.db.close)

    def reference(self, sql, params=()):
        con = sqlite3.connect(self.path)
        try:
            return [tuple(r) for r in con.execute(sql, params)]
        finally:
            con.close()

    def test_pages_forwards_and_backwards_match_the_sorted_result(self):
        want = self.reference('SELECT id, "a b" FROM "order" WHERE n != ? '
                              'ORDER BY "a b" DESC, id', (3,))
        kwargs = dict(columns=["id", "a b"], where=[("n", "!=", 3)], order=[("a b", "desc")])
        got, pages, token = [], [], None
        while True:
            page = self.db.browse("order", limit=17, after=token, **kwargs)
            pages.append(page)
            got.extend(page.rows)
            if page.next is None:
                break
            token = page.next
        self.assertEqual(got, want)
        self.assertIsNone(pages[0].prev)
        self.assertEqual(pages[0].paging, "keyset")
        back, token = [], pages[-1].prev
        while token is not None:
            page = self.db.browse("order", limit=17, before=token, **kwargs)
            back = page.rows + back
            token = page.prev
        self.assertEqual(back + pages[-1].rows, want)
        self.assertEqual(list(self.db.browse_rows("order", page_size=9, **kwargs)), want)

    def test_values_blobs_in_and_null_tests(self):
        page = self.db.browse("order", columns=["id", "data"],
                              where=[("data", "=", b"\x00\xff")])
        self.assertEqual(page.rows, [(3, b"\x00\xff")])
        self.assertEqual(page.params, [b"\x00\xff"])
        page = self.db.browse("order", columns=["id"], where=[("id", "in", [4, 5, 6]),
                                                             ("a b", "is null")])
        self.assertEqual(page.rows, [(5,)])
        self.assertIn('"a b" IS NULL', page.sql)

    def test_count_and_views(self):
        page = self.db.browse("order", limit=1, where=[("n", "<", 2)], count=True)
        self.assertEqual(page.count, {"count": 45, "exact": True})
        page = self.db.browse("evens", limit=10)
        self.assertEqual(page.paging, "offset")
        self.assertEqual(len(list(self.db.browse_rows("evens", page_size=7))), 125)

    def test_refusals(self):
        first = self.db.browse("order", limit=5)
        with self.assertRaises(sqlr.ArgumentError) as e:
            self.db.browse("order", limit=5, order=["n"], after=first.next)
        self.assertIn("belongs to another request", str(e.exception))
        with self.assertRaises(sqlr.ArgumentError) as e:
            self.db.browse("order", columns=["nope"])
        self.assertEqual(str(e.exception), "unknown column: nope")
        with self.assertRaises(sqlr.ArgumentError):
            self.db.browse("order", limit=0)
        with self.assertRaises(sqlr.ArgumentError):
            self.db.browse("order", where=[("n", "~", 1)])
        with self.assertRaises(sqlr.NotFoundError):
            self.db.browse("nope")


if __name__ == "__main__":
    unittest.main()
