"""db.catalog(): the whole file in one answer, counts within a budget."""

import threading
import unittest

import sqlr
from helpers import TempDirCase

SCHEMA = """
CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE orders(id INTEGER PRIMARY KEY, customer INTEGER REFERENCES customers(id));
CREATE INDEX orders_customer ON orders(customer);
CREATE VIEW named AS SELECT upper(name) AS n FROM customers;
INSERT INTO customers VALUES (1, 'Ada'), (2, 'Linus');
INSERT INTO orders VALUES (1, 1), (2, 1), (3, 2);
"""

ENDLESS_VIEW = ("CREATE VIEW endless AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                "SELECT x + 1 FROM c) SELECT x FROM c;")


@unittest.skipUnless(sqlr._native.native().catalog is not None, "the library has no sqlr_catalog")
class Catalog(TempDirCase):
    def test_tables_counts_and_warnings(self):
        with sqlr.open(self.make_db(SCHEMA)) as db:
            cat = db.catalog(budget_ms=30000, sizes=True, check="quick")
        by_name = {t["name"]: t for t in cat["tables"]}
        self.assertEqual(list(by_name), ["customers", "named", "orders"])
        self.assertEqual(by_name["orders"]["rows"], {"count": 3, "exact": True})
        self.assertIsNone(by_name["named"]["rows"])
        self.assertEqual(by_name["orders"]["foreign_keys"][0]["table"], "customers")
        self.assertEqual(by_name["orders"]["indexes"][0]["name"], "orders_customer")
        self.assertEqual(by_name["customers"]["size"], {"bytes": 4096, "exact": True})
        self.assertEqual(cat["warnings"], [{"kind": "functions", "object": "named", "type": "view",
                                            "functions": ["upper"]}])
        self.assertEqual(cat["check"], {"kind": "quick", "finished": True, "ok": True,
                                        "problems": []})
        self.assertTrue(cat["complete"])

    def test_budget_ends_a_count_that_never_ends(self):
        with sqlr.open(self.make_db(SCHEMA + ENDLESS_VIEW)) as db:
            cat = db.catalog(budget_ms=20, counts="exact")
        endless = [t for t in cat["tables"] if t["name"] == "endless"][0]
        self.assertEqual(endless["rows"]["kind"], "at_least")
        self.assertFalse(endless["rows"]["exact"])
        self.assertFalse(cat["complete"])

    def test_bad_options_and_cancel(self):
        db = sqlr.open(self.make_db(SCHEMA + ENDLESS_VIEW))
        self.addCleanup(db.close)
        for kwargs, message in [
                ({"budget_ms": 0}, "catalog option budget_ms must be an integer from 1 to 30000"),
                ({"check": "full"}, 'catalog option check must be "none" or "quick"'),
                ({"counts": "some"}, 'catalog option counts must be "auto", "exact" or "none"')]:
            with self.assertRaises(sqlr.ArgumentError) as cm:
                db.catalog(**kwargs)
            self.assertEqual(str(cm.exception), message)
        done = threading.Event()

        def cancel():
            while not done.wait(0.005):
                db.interrupt()

        t = threading.Thread(target=cancel)
        t.start()
        try:
            with self.assertRaises(sqlr.CancelledError):
                db.catalog(budget_ms=30000, counts="exact")
        finally:
            done.set()
            t.join()
        self.assertTrue(db.catalog()["complete"])


if __name__ == "__main__":
    unittest.main()
