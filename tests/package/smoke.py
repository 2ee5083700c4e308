"""The wheel, installed in a fresh venv: pages, iterates, binds and cancels on
a real database (proj.db of Debian's proj-data).

    python smoke.py DATABASE
"""
import sys
import threading
import time

import sqlr

LONG = ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
        "SELECT count(*) FROM c")

with sqlr.open(sys.argv[1]) as db:
    assert "metadata" in db.tables(), db.tables()
    page = db.query("SELECT key, value FROM metadata ORDER BY key", limit=2)
    assert page.columns == ["key", "value"] and len(page.rows) == 2 and page.more, page
    total = db.query("SELECT count(*) FROM unit_of_measure").rows[0][0]
    seen = sum(1 for _ in db.rows("SELECT name FROM unit_of_measure", page_size=10))
    assert seen == total and total > 10, (seen, total)
    assert tuple(db.query("SELECT ?1 + 1, ?2", [41, "x"]).rows[0]) == (42, "x")

    timer = threading.Timer(0.2, db.interrupt)
    timer.start()
    started = time.monotonic()
    try:
        db.query(LONG)
        raise AssertionError("the long query was not cancelled")
    except sqlr.Error as e:
        assert e.name == "SQLR_ERR_CANCELLED", (e.name, str(e))
    assert time.monotonic() - started < 10
    timer.join()
print(f"python package ok: {total} units of measure, paged, iterated, bound and cancelled")
