#!/usr/bin/env python3
"""Writes the committed seed corpus of the fuzz targets into fuzz/corpus/.

Run it again after changing a seed below; the fuzz runs never write here
(scripts/run-fuzz.sh fuzzes a scratch copy).
"""
import os
import sqlite3
import struct
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

# Small pages keep the database seeds a few kilobytes each.
DATABASES = {
    "shop": """
        PRAGMA page_size=512;
        CREATE TABLE items(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,
                           price REAL DEFAULT 0.5, data BLOB, "t$1" TEXT DEFAULT 'x');
        CREATE TABLE orders(id INTEGER PRIMARY KEY,
                            item INTEGER REFERENCES items(id) ON DELETE CASCADE, qty INT);
        CREATE TABLE log(what TEXT, at INT);
        CREATE INDEX orders_item ON orders(item);
        CREATE VIEW v1 AS SELECT i.name, sum(o.qty) AS n FROM items i JOIN orders o ON o.item = i.id
                          GROUP BY i.name;
        CREATE TRIGGER items_upd AFTER UPDATE ON items BEGIN
          INSERT INTO log VALUES('update ' || new.name, 1);
        END;
        CREATE TRIGGER items_del BEFORE DELETE ON items BEGIN
          INSERT INTO log VALUES('delete ' || old.name, 2);
        END;
        INSERT INTO items(name, price, data) VALUES
          ('apple', 1.25, x'00ff10'), ('caf\u00e9', NULL, x''), ('big', 9.0e300, NULL),
          ('neg', -0.0, zeroblob(40));
        INSERT INTO orders(item, qty) VALUES (1, 3), (2, -1), (4, 9223372036854775807), (4, NULL);
    """,
    "small": """
        PRAGMA page_size=512;
        CREATE TABLE t1(a, b);
        CREATE TABLE kv(k TEXT PRIMARY KEY, v) WITHOUT ROWID;
        CREATE TABLE "select"(x);
        CREATE VIEW v1 AS SELECT a, b FROM t1 WHERE a > 1;
        INSERT INTO t1 VALUES (1, 'one'), (2, x'0102'), (3, 3.5), (NULL, NULL);
        INSERT INTO kv VALUES ('a', 1), ('b', 'two');
    """,
    "vtab": """
        PRAGMA page_size=512;
        CREATE VIRTUAL TABLE docs USING fts5(title, body);
        CREATE VIRTUAL TABLE notes USING fts4(body);
        CREATE VIRTUAL TABLE boxes USING rtree(id, x0, x1);
        INSERT INTO docs VALUES ('a', 'red fox'), ('b', 'blue sky');
        INSERT INTO notes VALUES ('first note'), ('second');
        INSERT INTO boxes VALUES (1, 0, 5), (2, 3, 9);
    """,
    "wal": """
        PRAGMA page_size=512;
        PRAGMA journal_mode=WAL;
        CREATE TABLE t1(a INTEGER PRIMARY KEY, b TEXT);
        INSERT INTO t1(b) VALUES ('w1'), ('w2');
    """,
    # Stored UTF-16 sorts apart from the UTF-8 handed out.
    "utf16": """
        PRAGMA encoding='UTF-16le';
        PRAGMA page_size=512;
        CREATE TABLE "\u0100"(x); CREATE TABLE "\uff21"(x);
        CREATE TABLE "\U0001f600"(x, "\u00e9t\u00e9");
        CREATE TABLE B(x); CREATE VIEW a AS SELECT 1;
        INSERT INTO "\U0001f600" VALUES ('\u00e9', x'00');
    """,
}

# (database, offset, limit, name selector, query text, exec text)
API_SEEDS = [
    ("shop", 0, 10, 2, "SELECT * FROM items ORDER BY id",
     "UPDATE items SET price = price + 1 WHERE id = 1"),
    ("shop", 1, -1, 1, "SELECT * FROM v1", "DELETE FROM items WHERE id = 1"),
    ("shop", -3, 2, 0, "EXPLAIN QUERY PLAN SELECT * FROM orders WHERE item = 1",
     "WITH a AS (SELECT 2) DELETE FROM orders WHERE item IN (SELECT * FROM a)"),
    ("shop", 0, 5, 0x84, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c "
     "LIMIT 40) SELECT x, zeroblob(x % 7) FROM c",
     "UPDATE items SET name = name || '!' RETURNING id, data"),
    ("shop", 0, 3, 3, "SELECT [name], hex(data) /* c */ FROM items -- x\n",
     "WITH [update] AS (SELECT 1) INSERT INTO log VALUES ('x', 1)"),
    ("small", 0, 0, 4, "VALUES (1, 'a', x'00ff', 1.5, NULL)", "UPDATE t1 SET b = b || 'x'"),
    ("small", 0, 1, 0, "SELECT 1e308 * 10, CAST(x'ff' AS TEXT)", "DELETE FROM t1; DELETE FROM kv"),
    ("small", 0, 100, 7, "SELECT * FROM sqlite_master", "PRAGMA writable_schema = 1"),
    ("small", 0, 20, 5, "EXPLAIN SELECT * FROM kv", "DELETE FROM kv WHERE k = 'a'"),
    ("vtab", 0, 10, 0, "SELECT rowid, * FROM docs WHERE docs MATCH 'fox'",
     "UPDATE docs SET body = 'green' WHERE title = 'b'"),
    ("vtab", 0, 10, 0, "SELECT * FROM boxes WHERE x0 < 4", "DELETE FROM boxes WHERE id = 1"),
    ("vtab", 1, 10, 0, "SELECT snippet(notes) FROM notes WHERE notes MATCH 'note'",
     "WITH n AS (SELECT 1) UPDATE notes SET body = body || '!'"),
    ("wal", 0, 10, 0, "SELECT * FROM t1", "UPDATE t1 SET b = 'changed' WHERE a = 2"),
    ("utf16", 0, 10, 3, "SELECT * FROM \"\U0001f600\"",
     "UPDATE \"\U0001f600\" SET x = x || '\uff21'"),
]

# SQL pairs run on the target's built-in database (file length 0xffff).
BUILTIN_SEEDS = [
    (0, 10, 0, "SELECT * FROM items", "UPDATE items SET price = price * 2 WHERE id < 3"),
    (1, -1, 1, "SELECT * FROM v1 ORDER BY n", "DELETE FROM items WHERE id = 1"),
    (0, 5, 0x84, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 30) "
     "SELECT x, randomblob(x % 5), x * 1.5 FROM c",
     "WITH old AS (SELECT id FROM items WHERE price IS NULL) DELETE FROM items "
     "WHERE id IN old RETURNING *"),
    (0, 20, 0, "EXPLAIN QUERY PLAN SELECT * FROM orders JOIN items ON items.id = orders.item",
     "UPDATE orders SET qty = qty + 1 RETURNING id, qty"),
    (0, 3, 0, "EXPLAIN SELECT * FROM kv", "WITH [update] AS (SELECT 1) INSERT INTO log VALUES (1, 2)"),
    (0, 10, 0, "SELECT docs.title, bm25(docs) FROM docs WHERE docs MATCH 'fox OR sky'",
     "DELETE FROM docs WHERE title = 'a'"),
    (0, 10, 0, "SELECT * FROM boxes WHERE x0 < 4 /* r-tree */",
     "UPDATE boxes SET x1 = x1 + 1 WHERE id = 2"),
    (0, 10, 0, "SELECT offsets(notes), snippet(notes) FROM notes WHERE notes MATCH 'note'",
     "UPDATE notes SET body = 'changed' -- fts4\n"),
    (0, 10, 0, "VALUES (json_object('a', 1, 'b', 'c\"d')), (json('[1,2]'))",
     "UPDATE kv SET v = json_array(v, k)"),
    (0, 10, 0, "SELECT name, row_number() OVER (ORDER BY price) FROM items",
     "DELETE FROM kv; DELETE FROM log"),
    (0, 10, 0, "SELECT * FROM pragma_table_info('items')", "PRAGMA foreign_keys = 0"),
    (0, 10, 0, "SELECT name, pageno FROM dbstat", "DELETE FROM sqlite_master"),
    (0, 10, 0, "SELECT char(0xd800), 'a' || x'80', CAST(x'c328' AS TEXT)",
     "UPDATE items SET name = name || char(233)"),
    (0, 10, 0, "SELECT * FROM items JOIN pragma_optimize",
     "UPDATE items SET price = price WHERE id = (SELECT count(*) FROM pragma_optimize(2))"),
    (0, 10, 0, "SELECT optimize(notes) FROM notes LIMIT 1",
     "UPDATE items SET name = (SELECT optimize(notes) FROM notes LIMIT 1) WHERE id = 1"),
    (0, 10, 0, "WITH p AS (SELECT * FROM pragma_index_list('orders')) SELECT rtreecheck('boxes'), * FROM p",
     "DELETE FROM notes_segdir"),
    (0, 10, 0, "SELECT matchinfo(notes), rtreenode(1, data) FROM notes, boxes_node",
     "UPDATE docs_data SET block = x'00' WHERE id = 10"),
]

# As BUILTIN_SEEDS, with the page options and params text of sqlr_query_params.
BUILTIN_PARAMS_SEEDS = [
    (0, 10, 0, "SELECT * FROM items WHERE id > ? AND name <> :n", "DELETE FROM log", 15,
     '[1, "pear"]'),
    (0, 2, 0, "SELECT data, price FROM items WHERE name = :name", "DELETE FROM log", 3,
     '{"name": "apple"}'),
    (0, 10, 0, "SELECT ?1, typeof(?1)", "DELETE FROM log", 10, '[{"base64": "AAH/"}]'),
    (0, 10, 0, "SELECT qty FROM orders WHERE qty > @q", "DELETE FROM log", 4,
     '{"@q": -9223372036854775808}'),
    (0, 10, 0, "SELECT 1e999, CAST(x'ff' AS TEXT)", "DELETE FROM log", 8, ""),
    (0, 10, 0, "SELECT 1", "DELETE FROM log", 32 | 1, "[]"),
    (0, 10, 0, "SELECT ?", "DELETE FROM log", 0, '[1,'),
    # Rows as arrays (16) with the other options; the top two bits pick the
    # third handle's options: 1 read-only, 2 immutable and writable (refused),
    # 3 an unknown bit (refused).
    (0, 10, 0, "SELECT id, name, id AS name FROM items WHERE id >= ?", "DELETE FROM log", 16 | 15,
     "[2]"),
    (0, 10, 0, "SELECT * FROM items", "DELETE FROM log", 0x40 | 16, ""),
    (0, 10, 0, "SELECT * FROM kv", "DELETE FROM log", 0x80 | 16 | 1, "[]"),
    (0, 10, 0, "SELECT name FROM items", "DELETE FROM log", 0xC0, "[]"),
]

CLASSIFY_SEEDS = {
    "select": "SELECT 1",
    "noise": "  -- note\n /* c */ select * from t",
    "two-statements": "SELECT 1; DELETE FROM t",
    "trailing-noise": "SELECT 1 ; -- done",
    "quotes": "SELECT 'it''s', \"a;b\", `c;d`",
    "open-quote": "SELECT 'abc; DELETE FROM t",
    "parens": "SELECT (1;2)",
    "surplus-paren": "SELECT 1); DELETE FROM t",
    "brackets": "SELECT [a;b]",
    "explain": "EXPLAIN query /* x */ plan -- y\nselect 1",
    "explain-paren": "EXPLAIN(SELECT 1)",
    "with": "WITH a AS MATERIALIZED (SELECT 1),b AS (SELECT 2)SELECT 1",
    "with-recursive": "with recursive(x) as (select 1) select 1",
    "with-update": "WITH a AS (SELECT 1) UPDATE t SET v=1",
    "with-insert": "WITH xselect AS (SELECT 1) INSERT INTO t SELECT * FROM xselect",
    "with-comment": "WITH a AS (/* ) */ SELECT 1 -- it's\n) DELETE FROM t",
    "with-brackets": "WITH [update] AS (SELECT 1) INSERT INTO t SELECT 1",
    "with-explain": "WITH a AS (SELECT 1) EXPLAIN SELECT 1",
    "cr-comment": "SELECT 1 -- x\r; DELETE FROM t",
    "open-comment": "SELECT 1; /* open",
    "non-ascii": "\xa0SELECT\x85 select\xc3\xa9 1",
}

BASE64_SEEDS = {
    "empty": b"",
    "one": b"f",
    "two": b"fo",
    "foobar": b"foobar",
    "extremes": b"\x00\xff\x00\xff\xfb\xef",
    "all-bytes": bytes(range(256)),
}

# The params target: byte 0 picks the statement of its kShapes (bit 7: a
# base64 text alone), the rest is the text.
PARAMS_SEEDS = {
    "array": b"\x00" + b'[null,true,-9223372036854775808]',
    "array-kinds": b"\x00" + b'[1.5,"a\\u0000b",{"base64":"AP8="}]',
    "numbered": b"\x01" + b'[1,2,3,4,"five"]',
    "prefixes": b"\x02" + b'{":a":1,"@a":2,"b":"x","$c":null}',
    "ambiguous": b"\x02" + b'{"a":1,"b":2,"c":3}',
    "mixed": b"\x03" + b'[1,2,3]',
    "empty-object": b"\x04" + b"{}",
    "by-name": b"\x05" + b'{"id":9223372036854775807}',
    "tcl-name": b"\x06" + b'{"a::b(c)":1,"\xc3\xa9":{"base64":""}}',
    "too-big": b"\x07" + b"[18446744073709551616]",
    "bad-json": b"\x07" + b'[1,"x',
    "blob": b"\x80" + b"Zm9vYmFy",
    "blob-pad": b"\x80" + b"Zm8=",
    "blob-bits": b"\x80" + b"Zh==",
}


# Cells of the page target (fuzz/page_fuzz.cpp reads this layout).
def text(data, pad=0):
    return bytes([pad << 3, len(data)]) + data


def blob(data):
    return bytes([1, len(data)]) + data


def integer(v):
    return bytes([2]) + struct.pack("<q", v)


def real(v):
    return bytes([3]) + struct.pack("<d", v)


NULL = bytes([4])


def listed_real(i):  # an entry of the target's kReals
    return bytes([7, i])


def long_text(piece, count):
    return bytes([5, len(piece)]) + piece + struct.pack("<H", count - 1)


def page_seed(offset, limit, names, rows, repair=False, flags=0):
    shape = len(rows) - 1 | flags << 2 | (0x80 if repair else 0)
    out = struct.pack("<bbBB", offset, limit, shape, len(names) - 1)
    for name in names:
        out += bytes([len(name)]) + name
    for row in rows:
        out += b"".join(row)
    return out


PAGE_SEEDS = {
    "mixed": page_seed(0, -1, [b"id", b"t", b"b", b"r", b"n"], [
        [integer(1), text("caf\u00e9 \"q\"\t".encode()), blob(b"\x00\xff"), real(1.5), NULL],
        [integer(-2**63), NULL, blob(b""), real(-0.0), text(b"")],
    ]),
    # Sequences across the 16-byte blocks the library quotes in.
    "block-edges": page_seed(0, 5, [b"a", b"b", b"c"], [
        [text(b"\xe2\x82\xac", pad=14), text(b"\xf0\x9f\x98\x80", pad=13),
         text(b"\xc3\xa9", pad=15)],
    ]),
    "lone-lead": page_seed(0, 5, [b"a"], [[text(b"\xc3", pad=15)]]),
    "repaired": page_seed(0, 5, [b"\xed\xa0\x80", b"b"],
                          [[text(b"\xc3", pad=15), text(b"\xf4\x90\x80\x80\xe0\x80")]],
                          repair=True),
    "bad-name": page_seed(0, 5, [b"ok", b"\xff"], [[integer(1), integer(2)]]),
    "names": page_seed(0, 2, [b'q"', b"back\\slash", b"\x01\t\n", b"\xc3\xa9", b"/", b""], [
        [integer(7), text(b'"' * 17), text(b"\\" * 16 + b"\x1f"), integer(0), NULL, real(2.5)],
        [text(b"\x7f/"), blob(bytes(range(40))), integer(2**63 - 1), real(5e-324), NULL,
         listed_real(3)],
    ]),
    "infinite": page_seed(0, 1, [b"x", b"y"], [[integer(1), real(float("inf"))]]),
    "long": page_seed(0, 1, [b"t", b"u"], [
        [long_text("\u00e9\"\x01abcdefghijklmnop".encode(), 60000), text(b"tail")],
    ]),
    "wide": page_seed(1, 2, [b"c%d" % i for i in range(34)], [
        [integer(i) if i % 3 else text(b"v%d" % i) for i in range(34)] for _ in range(4)
    ]),
    # The page options: 1 more, 2 BLOB objects, 4 big integers, 8 lenient.
    "options-all": page_seed(0, 2, [b"i", b"b", b"r", b"t"], [
        [integer(2**53), blob(b"\x00\xff"), real(float("inf")), text(b"a\xffb\xe2\x82")],
        [integer(-2**53 + 1), blob(b""), real(-1.5), text(b"\xed\xa0\x80\x01")],
        [integer(-2**63), NULL, listed_real(6), text(b"ok")],
    ], flags=15),
    "lenient-long": page_seed(0, 1, [b"t"], [
        [long_text(b"\xc3\xa9\xff\"abcdefghijklmnop", 60000)],
    ], flags=8),
    "more-past-end": page_seed(3, 1, [b"x"], [[integer(1)], [integer(2)], [integer(3)]],
                               flags=1),
}


def make_db(script):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "seed.db")
        conn = sqlite3.connect(path)
        conn.executescript(script)
        conn.close()
        with open(path, "rb") as f:
            return f.read()


def write_dir(name, files):
    folder = os.path.join(CORPUS, name)
    os.makedirs(folder, exist_ok=True)
    for old in os.listdir(folder):
        os.remove(os.path.join(folder, old))
    for fname, data in files.items():
        with open(os.path.join(folder, fname), "wb") as f:
            f.write(data)


def main():
    dbs = {name: make_db(script) for name, script in DATABASES.items()}
    api = {}
    for i, (db, offset, limit, name_sel, query, exec_sql) in enumerate(API_SEEDS):
        file = dbs[db]
        header = struct.pack("<bbBH", offset, limit, name_sel, len(file))
        api[f"{db}-{i:02d}"] = header + file + query.encode() + b"\0" + exec_sql.encode()
    for i, (offset, limit, name_sel, query, exec_sql) in enumerate(BUILTIN_SEEDS):
        header = struct.pack("<bbBH", offset, limit, name_sel, 0xFFFF)
        api[f"builtin-{i:02d}"] = header + query.encode() + b"\0" + exec_sql.encode()
    for i, (offset, limit, name_sel, query, exec_sql, flags, params) in enumerate(
            BUILTIN_PARAMS_SEEDS):
        header = struct.pack("<bbBH", offset, limit, name_sel, 0xFFFF)
        api[f"builtin-params-{i:02d}"] = (header + query.encode() + b"\0" + exec_sql.encode() +
                                          b"\0" + bytes([flags]) + params.encode())
    # Files that are not databases: empty (SQLite reads it as an empty
    # database) and a few bytes of text.
    api["empty-file"] = struct.pack("<bbBH", 0, 5, 0, 0) + b"SELECT 1\0DELETE FROM t"
    api["not-a-db"] = struct.pack("<bbBH", 0, 5, 0, 12) + b"not a sqlite" + b"SELECT 1"
    write_dir("api", api)
    write_dir("classify", {k: v.encode("latin-1") for k, v in CLASSIFY_SEEDS.items()})
    write_dir("base64", BASE64_SEEDS)
    write_dir("params", PARAMS_SEEDS)
    write_dir("page", PAGE_SEEDS)


if __name__ == "__main__":
    main()
