"""W9 with Python's sqlite3: 10,000 lookups of distinct ids, each answer made
into the JSON text of a one-row page, through the module's own statement
cache (the same SQL text every call).

Usage: peer_lookups.py DATABASE ROWS REPS. Prints "python <median us per lookup>".
"""
import base64
import json
import sqlite3
import statistics
import sys
import time

SQL = "SELECT * FROM wide WHERE id = ?"


def main():
    path, rows, reps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    per = []
    for _ in range(reps):
        start = time.perf_counter()
        for i in range(10000):
            cur = con.execute(SQL, (1 + (i * 7919) % rows,))
            columns = [d[0] for d in cur.description]
            row = cur.fetchone()
            values = {c: base64.b64encode(v).decode("ascii") if isinstance(v, bytes) else v
                      for c, v in zip(columns, row)}
            json.dumps({"columns": columns, "rows": [values], "offset": 0, "limit": 1,
                        "returned": 1}, separators=(",", ":"), ensure_ascii=False)
        per.append((time.perf_counter() - start) / 10000 * 1e6)
    print(f"python {statistics.median(per):.2f}")


if __name__ == "__main__":
    main()
