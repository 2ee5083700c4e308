"""Row iterators over cursors, cancelling from another thread, waiting on a lock."""

import gc
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

import sqlr
from helpers import ENDLESS, TempDirCase, counting

TABLE = """
CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500)
INSERT INTO t SELECT i, 'v' || i FROM n;
"""


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class Iteration(TempDirCase):
    def setUp(self):
        super().setUp()
        self.path = self.make_db(TABLE)
        self.db = sqlr.open(self.path, writable=True)
        self.addCleanup(self.db.close)

    def cursor_open(self):
        """Whether the database has a cursor reading: exec is refused while one is."""
        try:
            self.db.execute("UPDATE t SET v = v WHERE id = 0")
            return False
        except sqlr.BusyError as e:
            self.assertEqual(str(e), "exec refused: a cursor is reading this database")
            return True

    def test_every_row_once_across_pages(self):
        for page_size in (1, 7, 1000, 2500, 100000):
            ids = [r[0] for r in self.db.rows("SELECT id FROM t ORDER BY id", page_size=page_size)]
            self.assertEqual(ids, list(range(1, 2501)), page_size)
        self.assertEqual(list(self.db.rows("SELECT id FROM t WHERE id < 0")), [])

    def test_cursor_closed_at_end_close_and_collection(self):
        it = self.db.rows("SELECT id FROM t", page_size=100)
        self.assertTrue(self.cursor_open())      # open from the call on, before any row
        for _ in it:
            pass
        self.assertFalse(self.cursor_open())     # at its end

        it = self.db.rows("SELECT id FROM t", page_size=100)
        next(it)
        it.close()
        self.assertFalse(self.cursor_open())     # closed
        with self.assertRaises(StopIteration):
            next(it)

        it = self.db.rows("SELECT id FROM t", page_size=100)
        next(it)
        del it
        gc.collect()
        self.assertFalse(self.cursor_open())     # collected mid-way

        it = self.db.rows("SELECT id FROM t")
        del it
        self.assertFalse(self.cursor_open())     # collected before its first row

    def test_abandoned_iterators_never_exhaust_the_cursors(self):
        for _ in range(200):  # the library has 64 cursors for the whole process
            next(self.db.rows("SELECT id FROM t", page_size=10))
        self.assertEqual(next(self.db.rows("SELECT 1")), (1,))

    def test_iterator_outliving_its_database_leaves_other_cursors_alone(self):
        # Closing a database frees its cursor numbers for reuse at once: an
        # iterator collected after that must not close the number's new owner.
        old = self.db.rows("SELECT id FROM t", page_size=10)
        next(old)
        self.db.close()
        with sqlr.open(self.path) as other:
            it = other.rows("SELECT id FROM t ORDER BY id", page_size=10)
            self.assertEqual(next(it), (1,))
            with self.assertRaises(sqlr.HandleError):
                list(old)  # the rows of its last page, then the closed database
            del old
            gc.collect()
            self.assertEqual(sum(1 for _ in it), 2499)

    def test_errors_raise_at_the_call_and_mid_way(self):
        with self.assertRaises(sqlr.SQLError):
            self.db.rows("SELECT * FROM nope")
        with self.assertRaises(sqlr.RejectedError):
            self.db.rows("DELETE FROM t")
        with self.assertRaises(sqlr.ArgumentError):
            self.db.rows("SELECT 1", page_size=0)
        # A step error after the first pages: raised by the iteration, cursor closed.
        it = self.db.rows("SELECT CASE WHEN id = 1500 THEN abs(-9223372036854775807 - 1) "
                          "ELSE id END FROM t ORDER BY id", page_size=100)
        got = 0
        with self.assertRaises(sqlr.SQLError) as cm:
            for _ in it:
                got += 1
        self.assertIn("integer overflow", str(cm.exception))
        self.assertEqual(got, 1400)
        self.assertFalse(self.cursor_open())

    def test_million_rows_in_flat_memory(self):
        sql = counting(1000000, "i, 'row ' || i, i * 0.5, CASE WHEN i % 3 = 0 THEN x'0102' END")
        n = 0
        base = peak = 0
        for row in self.db.rows(sql, page_size=1000):
            n += 1
            if n == 50000:
                gc.collect()
                base = rss_bytes()
            elif n % 50000 == 0:
                peak = max(peak, rss_bytes())
        self.assertEqual(n, 1000000)
        self.assertEqual(row, (1000000, "row 1000000", 500000.0, None))
        # Pages are dropped as they are read: what stays is a page or two.
        self.assertLess(peak - base, 16 << 20)


class Cancel(TempDirCase):
    def test_interrupt_from_another_thread(self):
        db = sqlr.open(self.empty_db())
        self.addCleanup(db.close)
        done = threading.Event()

        def cancel():
            # A cancel counts only once the operation runs: repeat until it ends.
            while not done.wait(0.02):
                db.interrupt()

        for call in (lambda: db.query(ENDLESS), lambda: list(db.rows(ENDLESS))):
            done.clear()
            t = threading.Thread(target=cancel)
            start = time.monotonic()
            t.start()
            try:
                with self.assertRaises(sqlr.CancelledError) as cm:
                    call()
            finally:
                done.set()
                t.join()
            self.assertEqual(str(cm.exception), "operation cancelled")
            self.assertEqual(cm.exception.name, "SQLR_ERR_CANCELLED")
            self.assertLess(time.monotonic() - start, 10)
        self.assertEqual(db.query("SELECT 1").rows, [(1,)])  # still usable

    def test_interrupt_between_pages_stops_the_iteration(self):
        # Nothing runs in the library between two pages, so the library has
        # nothing to cancel then: the package's own mark stops the next page.
        db = sqlr.open(self.empty_db())
        self.addCleanup(db.close)
        it = db.rows(counting(5000), page_size=100)
        got = [next(it) for _ in range(150)]
        db.interrupt()
        with self.assertRaises(sqlr.CancelledError) as cm:
            for row in it:
                got.append(row)
        self.assertEqual(str(cm.exception), "operation cancelled")
        self.assertEqual(len(got), 200)  # the page in hand, then no other
        # An interrupt touches only the iterations open when it came.
        db.interrupt()
        self.assertEqual(sum(1 for _ in db.rows(counting(250), page_size=100)), 250)
        self.assertEqual(db.query("SELECT 1").rows, [(1,)])

    def test_interrupt_from_another_thread_between_pages(self):
        db = sqlr.open(self.empty_db())
        self.addCleanup(db.close)
        it = db.rows(counting(100000000), page_size=10)
        next(it)
        t = threading.Thread(target=db.interrupt)
        with self.assertRaises(sqlr.CancelledError):
            for n, _ in enumerate(it):
                if n == 1000:
                    t.start()
        t.join()

    @unittest.skipUnless(sqlr._native.native().set_time_limit is not None,
                         "the library has no sqlr_set_time_limit")
    def test_time_limit(self):
        db = sqlr.open(self.empty_db(), time_limit_ms=200)
        self.addCleanup(db.close)
        start = time.monotonic()
        with self.assertRaises(sqlr.TimeLimitError) as cm:
            db.query(ENDLESS)
        self.assertEqual(str(cm.exception), "operation timed out after 200 ms")
        self.assertLess(time.monotonic() - start, 5)

    @unittest.skipUnless(sqlr._native.native().last_stats is not None, "the library has no sqlr_last_stats")
    def test_stats(self):
        db = sqlr.open(self.empty_db())
        self.addCleanup(db.close)
        db.query(counting(10))
        s = db.stats()
        # db.query pages through sqlr_query_params, with its page options.
        self.assertEqual((s["op"], s["ok"], s["rows"]), ("query_params", True, 10))


# Holds an exclusive lock on the file for a while, from another process.
LOCKER = """
import sqlite3, sys, time
con = sqlite3.connect(sys.argv[1], isolation_level=None)
con.execute("BEGIN EXCLUSIVE")
print("locked", flush=True)
time.sleep(float(sys.argv[2]))
con.execute("COMMIT")
con.close()
"""


class Busy(TempDirCase):
    def test_busy_timeout_waits_for_another_process(self):
        path = self.make_db("CREATE TABLE t(x); INSERT INTO t VALUES (1);")
        at_once = sqlr.open(path)
        self.addCleanup(at_once.close)
        waits = sqlr.open(path, busy_timeout_ms=20000)
        self.addCleanup(waits.close)
        locker = subprocess.Popen([sys.executable, "-c", LOCKER, path, "0.8"],
                                  stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(locker.stdout.readline().strip(), "locked")
            with self.assertRaises(sqlr.BusyError) as cm:
                at_once.query("SELECT x FROM t")
            self.assertEqual(cm.exception.code, 8)
            start = time.monotonic()
            self.assertEqual(waits.query("SELECT x FROM t").rows, [(1,)])
            self.assertGreater(time.monotonic() - start, 0.2)
        finally:
            locker.wait(10)
            locker.stdout.close()
        self.assertEqual(at_once.query("SELECT x FROM t").rows, [(1,)])


    @unittest.skipUnless(sqlr._native.native().open_options is not None,
                         "the library has no sqlr_open_options")
    def test_open_waits_for_another_process(self):
        path = self.make_db("CREATE TABLE t(x); INSERT INTO t VALUES (1);")
        locker = subprocess.Popen([sys.executable, "-c", LOCKER, path, "0.5"],
                                  stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(locker.stdout.readline().strip(), "locked")
            with self.assertRaises(sqlr.BusyError) as cm:
                sqlr.open(path)
            self.assertEqual(str(cm.exception), "database is locked: %s (waited 0 ms)" % path)
            with sqlr.open(path, busy_timeout_ms=20000) as db:
                self.assertEqual(db.query("SELECT x FROM t").rows, [(1,)])
        finally:
            locker.wait(10)
            locker.stdout.close()


# A long query in the main thread of a child; the parent sends SIGINT.
CTRL_C = """
import sqlr, sys, time
db = sqlr.open(sys.argv[1])
mode = sys.argv[2]
print("running", flush=True)
try:
    if mode == "query":
        db.query(sys.argv[3])
    else:
        for _ in db.rows(sys.argv[3], page_size=10):
            pass
except KeyboardInterrupt:
    # The database is not left cancelled: the next call runs.
    print("interrupted", db.query("SELECT 42").rows, flush=True)
    sys.exit(3)
print("finished", flush=True)
"""


# An open waiting for a writer's lock, in the main thread of a child.
CTRL_C_OPEN = """
import sqlr, sys
print("opening", flush=True)
try:
    sqlr.open(sys.argv[1], busy_timeout_ms=30000)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(3)
print("opened", flush=True)
"""


class CtrlC(TempDirCase):
    @unittest.skipUnless(sqlr._native.native().open_options is not None,
                         "the library has no sqlr_open_options")
    def test_ctrl_c_ends_an_open_waiting_for_a_lock(self):
        path = self.make_db("CREATE TABLE t(x);")
        locker = subprocess.Popen([sys.executable, "-c", LOCKER, path, "20"],
                                  stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(locker.stdout.readline().strip(), "locked")
            child = subprocess.Popen([sys.executable, "-c", CTRL_C_OPEN, path],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.assertEqual(child.stdout.readline().strip(), "opening")
            time.sleep(0.3)
            start = time.monotonic()
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=20)
            self.assertEqual((child.returncode, out.strip()), (3, "interrupted"), err)
            self.assertLess(time.monotonic() - start, 1.0)
        finally:
            locker.kill()
            locker.wait(10)
            locker.stdout.close()

    def test_ctrl_c_cancels_the_running_call(self):
        path = self.empty_db()
        slow_rows = counting(100000000, "i, randomblob(100)")
        for mode, sql in (("query", ENDLESS), ("rows", slow_rows)):
            with self.subTest(mode=mode):
                child = subprocess.Popen([sys.executable, "-c", CTRL_C, path, mode, sql],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    self.assertEqual(child.stdout.readline().strip(), "running")
                    time.sleep(0.3)  # inside the library's call, or between pages
                    start = time.monotonic()
                    child.send_signal(signal.SIGINT)
                    out, err = child.communicate(timeout=20)
                    elapsed = time.monotonic() - start
                finally:
                    if child.poll() is None:
                        child.kill()
                        child.communicate()
                self.assertEqual((child.returncode, out.strip()), (3, "interrupted [(42,)]"), err)
                # Not the 30 seconds of the time limit: the call was cancelled.
                self.assertLess(elapsed, 1.0)


if __name__ == "__main__":
    unittest.main()
