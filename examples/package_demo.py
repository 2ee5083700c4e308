"""A Python host through the sqlr package (bindings/python; pip install the
wheel `make wheel` builds): the values come back as Python values, errors as
exceptions, and a long query is cancelled from a second thread.

    python3 package_demo.py DIR      (makes DIR/package-sample.db)
"""
import os
import sqlite3
import sys
import threading

import sqlr


def make_sample(path):
    if os.path.exists(path):
        os.remove(path)
    con = sqlite3.connect(path)
    con.executescript("""
        CREATE TABLE orders(id INTEGER PRIMARY KEY, customer TEXT, total REAL, receipt BLOB);
        INSERT INTO orders VALUES (1, 'Ada', 12.5, x'cafe'), (2, 'Linus', 310.25, NULL),
                                  (3, 'Grace', 99.99, x'00');
    """)
    con.close()


def main(argv):
    os.makedirs(argv[1], exist_ok=True)
    path = os.path.join(argv[1], "package-sample.db")
    make_sample(path)
    with sqlr.open(path, time_limit_ms=5000) as db:
        print("tables:", db.tables())
        page = db.query("SELECT id, customer, total, receipt FROM orders WHERE total > ? ORDER BY id",
                        [50], limit=1)
        print("first page:", page.columns, page.rows, "more:", page.more)
        print("every row:", list(db.rows("SELECT id, receipt FROM orders ORDER BY id", page_size=2)))
        print("last operation:", {k: db.stats()[k] for k in ("op", "ok", "rows")})
        try:
            db.execute("UPDATE orders SET total = 0")
        except sqlr.Error as e:
            print("refused:", e.name, str(e))
        timer = threading.Timer(0.1, db.interrupt)
        timer.start()
        try:
            db.query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                     "SELECT count(*) FROM c")
        except sqlr.Error as e:
            print("cancelled:", e.name, str(e))
        timer.join()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
