"""What the package asks of the library follows the library's version."""

import os
import threading
import unittest
from unittest import mock

import sqlr
from sqlr import _native as N
from helpers import TempDirCase


class PageFlagsByVersion(unittest.TestCase):
    def test_each_version_text_and_the_options_it_takes(self):
        early = [N.PAGE_MORE, N.PAGE_BLOB_OBJECTS, N.PAGE_BIG_INTS_AS_STRINGS, N.PAGE_LENIENT]
        # version text, whether it takes rows as arrays
        cases = [
            ("0.2.0", False),
            ("0.2.99", False),
            ("0.3.0", True),
            ("0.3.1", True),
            ("0.10.0", True),   # a number, not a text: 10 > 3
            ("1.0.0", True),
            ("0.3.0-rc1", True),
            ("0.3", False),     # not three numbers: the oldest library
            ("", False),
            ("sqlr", False),
            ("\ufffd.3.0", False),  # what decoding a bad byte leaves
        ]
        for text, arrays in cases:
            with self.subTest(version=text):
                self.assertEqual(N.knows_page_flag(text, N.PAGE_ROWS_AS_ARRAYS), arrays)
                for flag in early:
                    self.assertTrue(N.knows_page_flag(text, flag), flag)
        self.assertFalse(N.knows_page_flag("9.0.0", 32), "a bit no library has")

    def test_version_parts(self):
        self.assertEqual(N.version_parts("0.3.0"), (0, 3, 0))
        self.assertEqual(N.version_parts("12.34.56"), (12, 34, 56))
        self.assertIsNone(N.version_parts("v0.3.0"))
        self.assertIsNone(N.version_parts("0.x.0"))


class LoadedLibrary(TempDirCase):
    def test_this_build_takes_rows_as_arrays_by_its_version(self):
        lib = N.native()
        self.assertIsNotNone(N.version_parts(sqlr.library_version()))
        self.assertTrue(lib.rows_as_arrays)

    def test_loading_leaves_the_thread_without_error_text(self):
        # Learning what the library offers makes no call that fails.
        seen = []

        def load():
            lib = N.Native(N.native().path)
            seen.append((lib.last_error_code(), lib.last_error()))

        t = threading.Thread(target=load)
        t.start()
        t.join()
        self.assertEqual(seen, [(0, b"")])

    def test_an_older_library_pages_as_objects_with_the_same_rows(self):
        # 0.2 writes rows as objects; the package reads the same values from
        # them, duplicate names, a column named base64 and BLOBs included.
        path = self.make_db("""
            CREATE TABLE t(a, b, base64, x);
            INSERT INTO t VALUES (1, 'one', 'Zm9v', x'00ff'), (2, NULL, 'bar', 2.5);
            """)
        queries = [
            "SELECT a, b, x FROM t ORDER BY a",
            "SELECT a, a, b AS a FROM t ORDER BY 1",
            "SELECT base64 FROM t ORDER BY a",
            "SELECT x AS base64 FROM t ORDER BY a",
        ]

        class Older(N.Native):
            def version_text(self):
                return "0.2.0"

        def read_all():
            with sqlr.open(path) as db:
                return [(db.query(q).columns, db.query(q).rows, list(db.rows(q, page_size=1)))
                        for q in queries]

        want = read_all()
        older = Older(N.native().path)
        self.assertFalse(older.rows_as_arrays)
        with mock.patch.object(N, "_native", older):
            self.assertEqual(read_all(), want)
        self.assertEqual(want[1][1], [(1, 1, "one"), (2, 2, None)])
        self.assertEqual(want[3][1], [(b"\x00\xff",), (2.5,)])


if __name__ == "__main__":
    unittest.main()
