"""Values between Python and the library, both ways."""

import math
import unittest

import sqlr
from helpers import TempDirCase


class ResultValues(TempDirCase):
    # SQL expression, the Python value it must come back as (type included).
    CASES = [
        ("9223372036854775807", 9223372036854775807),
        ("-9223372036854775808", -9223372036854775808),
        ("9007199254740993", 9007199254740993),            # past a double's integers
        ("'9007199254740993'", "9007199254740993"),        # digits as TEXT stay text
        ("0", 0),
        ("1.5", 1.5),
        ("140.0", 140.0),                                  # a REAL, not an int
        ("-0.0", -0.0),
        ("1e-7", 1e-7),
        ("NULL", None),
        ("x''", b""),
        ("x'00ff10'", b"\x00\xff\x10"),
        ("'{\"base64\":\"AA==\"}'", '{"base64":"AA=="}'),  # a TEXT that looks like a BLOB
        ("'caf\u00e9 \"q\" \\ tab\t'", 'caf\u00e9 "q" \\ tab\t'),
        ("''", ""),
    ]

    def setUp(self):
        super().setUp()
        self.db = sqlr.open(self.empty_db())
        self.addCleanup(self.db.close)

    def test_each_storage_class_as_its_python_value(self):
        sql = "SELECT " + ", ".join(e for e, _ in self.CASES)
        want = tuple(v for _, v in self.CASES)
        page = self.db.query(sql)
        self.assertEqual(len(page.rows), 1)
        for got_rows in (page.rows, list(self.db.rows(sql))):
            got = got_rows[0]
            self.assertEqual(got, want)
            self.assertEqual([type(v) for v in got], [type(v) for v in want])
        self.assertEqual(math.copysign(1, page.rows[0][7]), -1.0)

    def test_every_value_exactly(self):
        # The values JSON has no text for, from a file written around the
        # package: infinities as floats, a text that is not UTF-8 as a str
        # whose bad bytes are surrogate escapes (encode it back with
        # "surrogateescape" for the bytes), and their neighbours unchanged.
        path = self.make_db("""
            CREATE TABLE v(id INTEGER PRIMARY KEY, x);
            INSERT INTO v(x) VALUES (1e999), (-1e999), (CAST(x'61ff62' AS TEXT)),
              (CAST(x'eda080e282' AS TEXT)), (9223372036854775807), (''), (x''), (NULL), (2.5);
            """, name="exact.db")
        with sqlr.open(path) as db:
            sql = "SELECT x FROM v ORDER BY id"
            for rows in (db.query(sql).rows, list(db.rows(sql, page_size=2))):
                values = [r[0] for r in rows]
                self.assertEqual(values[:2], [math.inf, -math.inf])
                self.assertEqual([type(v) for v in values[2:4]], [str, str])
                self.assertEqual([v.encode("utf-8", "surrogateescape") for v in values[2:4]],
                                 [b"a\xffb", b"\xed\xa0\x80\xe2\x82"])
                self.assertEqual(values[4:], [9223372036854775807, "", b"", None, 2.5])

    def test_default_page_is_a_thousand_rows(self):
        sql = ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
               "SELECT i FROM n")
        page = self.db.query(sql)
        self.assertEqual((len(page.rows), page.more), (1000, True))
        self.assertEqual(sqlr._native.DEFAULT_PAGE_ROWS, 1000)

    def test_one_column_changes_type_row_by_row(self):
        sql = "SELECT v FROM (SELECT 1 AS k, 7 AS v UNION ALL SELECT 2, x'01' " \
              "UNION ALL SELECT 3, 'x' UNION ALL SELECT 4, NULL UNION ALL SELECT 5, 2.5) ORDER BY k"
        want = [(7,), (b"\x01",), ("x",), (None,), (2.5,)]
        self.assertEqual(self.db.query(sql).rows, want)
        self.assertEqual(list(self.db.rows(sql, page_size=2)), want)

    def test_duplicate_column_names_keep_every_value(self):
        sql = "SELECT 1 AS a, 'two' AS a, x'03' AS a, NULL AS b"
        page = self.db.query(sql)
        self.assertEqual(page.columns, ["a", "a", "a", "b"])
        self.assertEqual(page.rows, [(1, "two", b"\x03", None)])
        self.assertEqual(list(self.db.rows(sql)), [(1, "two", b"\x03", None)])

    def test_a_column_named_base64_holds_text(self):
        # The one column's row looks like a BLOB object when rows are objects.
        for sql, want in [("SELECT 'AP8=' AS base64", [("AP8=",)]),
                          ("SELECT 'not base64!' AS base64", [("not base64!",)]),
                          ("SELECT x'00ff' AS base64", [(b"\x00\xff",)])]:
            self.assertEqual(self.db.query(sql).rows, want, sql)
            self.assertEqual(list(self.db.rows(sql)), want, sql)

    def test_page_offset_limit_and_more(self):
        sql = "SELECT i FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n " \
              "WHERE i < 5) SELECT i FROM n)"
        for offset, limit, rows, more in [(0, 2, [1, 2], True), (3, 2, [4, 5], False),
                                          (4, 100, [5], False), (5, 1, [], False),
                                          (0, 0, [], True)]:
            page = self.db.query(sql, offset=offset, limit=limit)
            self.assertEqual(([r[0] for r in page.rows], page.more, page.offset),
                             (rows, more, offset), (offset, limit))


class ParamValues(TempDirCase):
    def setUp(self):
        super().setUp()
        self.db = sqlr.open(self.empty_db())
        self.addCleanup(self.db.close)

    def bound(self, value):
        return self.db.query("SELECT typeof(?1), ?1", [value]).rows[0]

    def test_python_values_bind_as_their_storage_class(self):
        for value, want in [
            (None, ("null", None)),
            (True, ("integer", 1)),
            (False, ("integer", 0)),
            (2 ** 63 - 1, ("integer", 2 ** 63 - 1)),
            (-2 ** 63, ("integer", -2 ** 63)),
            (9007199254740993, ("integer", 9007199254740993)),
            (1.0, ("real", 1.0)),                  # a float stays REAL even when whole
            (0.1, ("real", 0.1)),                  # exactly, through repr
            (1e300, ("real", 1e300)),
            ("caf\u00e9 \u20ac \U0001f600", ("text", "caf\u00e9 \u20ac \U0001f600")),
            ('{"base64":"AA=="}', ("text", '{"base64":"AA=="}')),
            (b"", ("blob", b"")),
            (b"\x00\xff", ("blob", b"\x00\xff")),
            (bytearray(b"ab"), ("blob", b"ab")),
            (memoryview(b"cd"), ("blob", b"cd")),
        ]:
            with self.subTest(value=value):
                self.assertEqual(self.bound(value), want)

    def test_text_with_nul_binds_every_byte(self):
        self.assertEqual(self.db.query("SELECT length(CAST(? AS BLOB))", ["a\0b"]).rows, [(3,)])

    def test_by_name_and_by_position(self):
        sql = "SELECT :a, :b"
        self.assertEqual(self.db.query(sql, {"a": 1, "b": "x"}).rows, [(1, "x")])
        self.assertEqual(self.db.query(sql, {":a": 1, ":b": "x"}).rows, [(1, "x")])
        self.assertEqual(self.db.query("SELECT ?, ?", (1, None)).rows, [(1, None)])
        self.assertEqual(list(self.db.rows("SELECT ? + 1", [41])), [(42,)])

    def test_values_refused(self):
        for params in ([2 ** 63], [-2 ** 63 - 1], [float("nan")], [float("inf")], [object()],
                       [[1]], [{"base64": "AA=="}], ["\ud800"], {1: 2}, "ab", 5):
            with self.subTest(params=params):
                with self.assertRaises(sqlr.ArgumentError) as cm:
                    self.db.query("SELECT ?", params)
                self.assertEqual(cm.exception.code, 1)

    def test_params_json_text(self):
        self.assertIsNone(sqlr.params_json(None))
        self.assertEqual(sqlr.params_json([1, 0.5, None, True, b"\xff", "\u00e9"]),
                         '[1,0.5,null,true,{"base64":"/w=="},"\u00e9"]'.encode())
        self.assertEqual(sqlr.params_json({"id": 10 ** 18}), b'{"id":1000000000000000000}')


if __name__ == "__main__":
    unittest.main()
