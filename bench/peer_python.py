"""W1 with Python's sqlite3 and json: one page of 100000 rows as JSON text.

Usage: peer_python.py DATABASE REPS. Prints "python <median ms> <bytes>".
Floats and duplicate column names are rendered Python's way, so the text is
close to the library's but not byte-identical.
"""
import base64
import json
import sqlite3
import statistics
import sys
import time


def page(con, sql, offset, limit):
    cur = con.execute(sql)
    columns = [d[0] for d in cur.description]
    rows = []
    skipped = 0
    for row in cur:
        if skipped < offset:
            skipped += 1
            continue
        if len(rows) >= limit:
            break
        rows.append({c: base64.b64encode(v).decode("ascii") if isinstance(v, bytes) else v
                     for c, v in zip(columns, row)})
    cur.close()
    return json.dumps({"columns": columns, "rows": rows, "offset": offset, "limit": limit,
                       "returned": len(rows)}, separators=(",", ":"), ensure_ascii=False)


def main():
    path, reps = sys.argv[1], int(sys.argv[2])
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    times = []
    size = 0
    for _ in range(reps):
        start = time.perf_counter()
        text = page(con, "SELECT * FROM wide", 0, 100000)
        times.append(time.perf_counter() - start)
        size = len(text.encode("utf-8"))
        del text
    print(f"python {statistics.median(times) * 1e3:.1f} {size}")


if __name__ == "__main__":
    main()
