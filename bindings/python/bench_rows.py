"""Iterates 1,000,000 mixed rows with sqlr's db.rows() and with Python's sqlite3.

    python3 bench_rows.py [--rows N] [--reps R] [--dir DIR] [--page-size P]

Makes DIR/rows.db once (with Python's sqlite3): an INTEGER key, a big
integer, a REAL, a TEXT, a BLOB every tenth row and NULL otherwise. Each
repetition converts every value to a Python value on both sides and keeps
nothing. Prints the medians and "ratio X.XX" (sqlr time / sqlite3 time) as
its last line. The library is found as the package finds it (SQLR_LIBRARY).
"""

import argparse
import os
import sqlite3
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sqlr  # noqa: E402

SQL = "SELECT id, big, r, t, b FROM mixed"


def make_db(path, n):
    if os.path.exists(path):
        con = sqlite3.connect(path)
        try:
            if con.execute("SELECT count(*) FROM mixed").fetchone()[0] == n:
                return
        except sqlite3.Error:
            pass
        finally:
            con.close()
        os.remove(path)
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE mixed(id INTEGER PRIMARY KEY, big INTEGER, r REAL, t TEXT, b BLOB)")
    con.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO mixed SELECT i, i * 1000000007, i / 7.0, 'name ' || i || ' caf\u00e9', "
        "CASE WHEN i % 10 = 0 THEN randomblob(8) END FROM n", (n,))
    con.commit()
    con.close()


def run_sqlite3(path):
    con = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    start = time.perf_counter()
    count = 0
    for _row in con.execute(SQL):
        count += 1
    elapsed = time.perf_counter() - start
    con.close()
    return elapsed, count


def run_sqlr(path, page_size):
    with sqlr.open(path) as db:
        start = time.perf_counter()
        count = 0
        for _row in db.rows(SQL, page_size=page_size):
            count += 1
        return time.perf_counter() - start, count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1000000)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--dir", default=".")
    ap.add_argument("--page-size", type=int, default=1000)
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    path = os.path.join(args.dir, "rows.db")
    make_db(path, args.rows)
    a, b = [], []
    for _ in range(args.reps):  # interleaved, so both see the same machine load
        t, n = run_sqlite3(path)
        assert n == args.rows, n
        a.append(t)
        t, n = run_sqlr(path, args.page_size)
        assert n == args.rows, n
        b.append(t)
    ms_a, ms_b = statistics.median(a) * 1e3, statistics.median(b) * 1e3
    print("sqlite3 %.1f ms" % ms_a)
    print("sqlr %.1f ms (rows as arrays: %s)" % (ms_b, sqlr._native.native().rows_as_arrays))
    print("ratio %.2f" % (ms_b / ms_a))


if __name__ == "__main__":
    main()
