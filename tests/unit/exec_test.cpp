// sqlr_exec: one UPDATE or DELETE on a writable handle, answered with the
// changed-row count. Every refusal must leave the database exactly as it was.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>

#include "fixture.h"
#include "sqlite3.h"

namespace {

constexpr const char *kRejected = "exec rejected: only UPDATE/DELETE allowed";

// t holds three rows; rows() prints them so a test can tell any change.
constexpr const char *kRowsScript =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
    "INSERT INTO t VALUES(1,'a'),(2,'b'),(3,'c');";

std::string rows(const std::string &path, const std::string &table = "t") {
  return fixture::scalar(path, "SELECT coalesce(group_concat(id || '=' || v, ','), '') FROM "
                               "(SELECT * FROM " + table + " ORDER BY id)");
}

TEST(Exec, ReturnsChangedRowCount) {
  struct Case {
    const char *sql;
    int32_t changed;
    const char *after;
  } cases[] = {
      {"UPDATE t SET v='x' WHERE id>=2", 2, "1=a,2=x,3=x"},
      {"UPDATE t SET v='x' WHERE id=99", 0, "1=a,2=b,3=c"},
      {"UPDATE t SET v='x' WHERE 0", 0, "1=a,2=b,3=c"},
      {"DELETE FROM t WHERE id=2", 1, "1=a,3=c"},
      {"DELETE FROM t WHERE id=99", 0, "1=a,2=b,3=c"},
      {"DELETE FROM t", 3, ""},
      {"  -- note\n /* c */ update t set v='y' where id=3;  ", 1, "1=a,2=b,3=y"},
      {"WITH ids(i) AS (VALUES(1),(3)) UPDATE t SET v='w' WHERE id IN ids", 2, "1=w,2=b,3=w"},
      {"WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i+1 FROM n WHERE i<3) "
       "DELETE FROM t WHERE id IN n",
       2, "1=a"},
      // RETURNING rows are discarded; every row is still changed.
      {"UPDATE t SET v=v||'!' RETURNING id", 3, "1=a!,2=b!,3=c!"},
      {"DELETE FROM t WHERE id<3 RETURNING *", 2, "3=c"},
      {"UPDATE t SET v='x' WHERE id=99 RETURNING id", 0, "1=a,2=b,3=c"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string path = fixture::make_db("count" + std::to_string(n++) + ".db", kRowsScript);
    {
      fixture::Handle h(path, 1);
      sqlr_exec(h, "");  // leaves a message behind that success must clear
      EXPECT_EQ(sqlr_exec(h, c.sql), c.changed);
      EXPECT_STREQ(sqlr_last_error(), "");
    }
    EXPECT_EQ(rows(path), c.after);
  }
}

// The classifier refuses these before the handle is looked up, so the
// message is the same for every handle.
TEST(Exec, RefusedTextWinsOverAnyHandle) {
  const char *texts[] = {
      "SELECT * FROM t",
      "VALUES(1)",
      "INSERT INTO t VALUES(9,'z')",
      "REPLACE INTO t VALUES(1,'z')",
      "PRAGMA user_version=5",
      "CREATE TABLE x(a)",
      "DROP TABLE t",
      "EXPLAIN UPDATE t SET v='z'",
      "WITH a AS (SELECT 9,'z') INSERT INTO t SELECT * FROM a",
      "UPDATE t SET v='z'; DELETE FROM t",
      "   ",
      "\t\n",
      "-- only a comment",
      "/* only */",
      " /* a */ -- b\n  ",
  };
  const std::string path = fixture::make_db("refused.db", kRowsScript);
  fixture::Handle open(path, 1);
  const int32_t closed = [&] {
    fixture::Handle h(path, 1);
    return h.get();
  }();
  const int32_t handles[] = {open.get(), -1, 64, INT32_MIN, closed};
  for (const char *sql : texts) {
    for (int32_t handle : handles) {
      SCOPED_TRACE(std::string(sql) + " on handle " + std::to_string(handle));
      EXPECT_EQ(sqlr_exec(handle, sql), -1);
      EXPECT_STREQ(sqlr_last_error(), kRejected);
    }
  }
  sqlr_close(open);
  EXPECT_EQ(rows(path), "1=a,2=b,3=c");
  EXPECT_EQ(fixture::scalar(path, "SELECT count(*) FROM sqlite_master"), "1");
  EXPECT_EQ(fixture::scalar(path, "PRAGMA user_version"), "0");
}

TEST(Exec, SqlRequiredForNullAndEmpty) {
  const std::string path = fixture::make_db("required.db", kRowsScript);
  fixture::Handle h(path, 1);
  for (int32_t handle : {h.get(), -1}) {
    EXPECT_EQ(sqlr_exec(handle, nullptr), -1);
    EXPECT_STREQ(sqlr_last_error(), "sql is required");
    EXPECT_EQ(sqlr_exec(handle, ""), -1);
    EXPECT_STREQ(sqlr_last_error(), "sql is required");
  }
}

TEST(Exec, ReadOnlyAndInvalidHandles) {
  const std::string path = fixture::make_db("readonly.db", kRowsScript);
  {
    fixture::Handle ro(path, 0);
    for (const char *sql : {"UPDATE t SET v='z'", "DELETE FROM t"}) {
      EXPECT_EQ(sqlr_exec(ro, sql), -1);
      EXPECT_STREQ(sqlr_last_error(),
                   "database opened read-only; reopen with writable=1 for UPDATE/DELETE");
    }
  }
  EXPECT_EQ(rows(path), "1=a,2=b,3=c");

  int32_t closed;
  {
    fixture::Handle h(path, 1);
    closed = h.get();
  }
  for (int32_t handle : {closed, -1, 64, INT32_MIN}) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(sqlr_exec(handle, "UPDATE t SET v='z'"), -1);
    EXPECT_STREQ(sqlr_last_error(), "invalid handle");
  }
  EXPECT_EQ(rows(path), "1=a,2=b,3=c");
}

// Texts the classifier takes for an UPDATE or DELETE (it reads "[update]" as
// the keyword) but whose compiled statement writes something else, or
// nothing: the compiled statement must be refused before it runs.
TEST(Exec, CompiledStatementMustBeUpdateOrDelete) {
  const std::string script = std::string(kRowsScript) +
                             "CREATE TABLE src(id INTEGER PRIMARY KEY, v TEXT);"
                             "INSERT INTO src VALUES(7,'s');"
                             "CREATE VIEW v AS SELECT id, v FROM t;"
                             "CREATE TRIGGER v_ins INSTEAD OF INSERT ON v "
                             "BEGIN INSERT INTO t VALUES(NEW.id, NEW.v); END;";
  const char *texts[] = {
      "WITH [update] AS (SELECT 1) INSERT INTO t VALUES(9,'z')",
      "WITH [delete] AS (SELECT 1) REPLACE INTO t VALUES(1,'z')",
      "WITH [update] AS (SELECT 1) SELECT 1",
      "WITH [delete] AS (SELECT 1) SELECT * FROM t",
      "WITH [update] AS (SELECT 1) INSERT INTO t SELECT * FROM src",
      ("WITH [update] AS (SELECT 1) INSERT INTO t VALUES(1,'z') "
       "ON CONFLICT(id) DO UPDATE SET v='z'"),
      "WITH [update] AS (SELECT 1) INSERT INTO v VALUES(9,'z')",
  };
  const std::string path = fixture::make_db("smuggle.db", script);
  {
    fixture::Handle h(path, 1);
    for (const char *sql : texts) {
      SCOPED_TRACE(sql);
      const int32_t cls = sqlr_classify_sql(sql);
      ASSERT_TRUE(cls == SQLR_SQL_UPDATE || cls == SQLR_SQL_DELETE) << "first gate stops it";
      EXPECT_EQ(sqlr_exec(h, sql), -1);
      EXPECT_STREQ(sqlr_last_error(), kRejected);
    }
    // The gate is per call: a real UPDATE on the same handle still runs.
    EXPECT_EQ(sqlr_exec(h, "UPDATE src SET v='u'"), 1);
  }
  EXPECT_EQ(rows(path), "1=a,2=b,3=c");
  EXPECT_EQ(rows(path, "src"), "7=u");
}

// What a statement's triggers and foreign-key actions write is part of the
// UPDATE or DELETE and must not trip the gate.
TEST(Exec, TriggersAndForeignKeyActionsRun) {
  const std::string path = fixture::make_db(
      "actions.db",
      std::string(kRowsScript) +
          "CREATE TABLE log(id INTEGER PRIMARY KEY, v TEXT);"
          "CREATE TRIGGER t_upd AFTER UPDATE ON t "
          "BEGIN INSERT INTO log(v) VALUES(OLD.v || '>' || NEW.v); END;"
          "CREATE VIEW tv AS SELECT id, v FROM t;"
          "CREATE TRIGGER tv_upd INSTEAD OF UPDATE ON tv "
          "BEGIN UPDATE t SET v = upper(NEW.v) WHERE id = OLD.id; END;"
          "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
          "INSERT INTO parent VALUES(1),(2);"
          "CREATE TABLE kid(id INTEGER PRIMARY KEY, "
          "  p INTEGER REFERENCES parent(id) ON DELETE CASCADE);"
          "INSERT INTO kid VALUES(10,1),(11,1),(12,2);"
          "CREATE TABLE ward(id INTEGER PRIMARY KEY, "
          "  p INTEGER REFERENCES parent(id) ON DELETE SET NULL);"
          "INSERT INTO ward VALUES(20,1);");
  fixture::Handle h(path, 1);

  EXPECT_EQ(sqlr_exec(h, "UPDATE t SET v='x' WHERE id=1"), 1) << sqlr_last_error();
  // SQLite does not count rows that an INSTEAD OF trigger takes over.
  EXPECT_EQ(sqlr_exec(h, "UPDATE tv SET v='q' WHERE id=2"), 0) << sqlr_last_error();
  EXPECT_EQ(sqlr_exec(h, "DELETE FROM parent WHERE id=1"), 1) << sqlr_last_error();
  sqlr_close(h);

  EXPECT_EQ(rows(path), "1=x,2=Q,3=c");
  EXPECT_EQ(fixture::scalar(path, "SELECT group_concat(v, ',') FROM (SELECT v FROM log ORDER BY id)"),
            "a>x,b>Q");
  EXPECT_EQ(fixture::scalar(path, "SELECT group_concat(id, ',') FROM kid"), "12");
  EXPECT_EQ(fixture::scalar(path, "SELECT coalesce(p, 'null') FROM ward"), "null");
}

// A virtual table connects on its first use on a connection, and some
// (FTS3/4, R*Tree) compile statements of their own while doing so. The
// first UPDATE or DELETE on a fresh handle must run like any later one.
TEST(Exec, VirtualTablesOnFreshHandle) {
  struct Case {
    const char *create;
    const char *sql;
    const char *check;
    const char *expected;
  } cases[] = {
      {"CREATE VIRTUAL TABLE vt USING fts4(body); INSERT INTO vt VALUES('a');",
       "UPDATE vt SET body='b'", "SELECT body FROM vt", "b"},
      {"CREATE VIRTUAL TABLE vt USING fts4(body); INSERT INTO vt VALUES('a');",
       "DELETE FROM vt", "SELECT count(*) FROM vt", "0"},
      {"CREATE VIRTUAL TABLE vt USING fts5(body); INSERT INTO vt VALUES('a');",
       "UPDATE vt SET body='b'", "SELECT body FROM vt", "b"},
      {"CREATE VIRTUAL TABLE vt USING rtree(id, x0, x1); INSERT INTO vt VALUES(1, 0, 1);",
       "UPDATE vt SET x1=2", "SELECT x1 FROM vt", "2.0"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.create) + " / " + c.sql);
    const std::string path = fixture::make_db("vtab" + std::to_string(n++) + ".db", c.create);
    {
      fixture::Handle h(path, 1);
      EXPECT_EQ(sqlr_exec(h, c.sql), 1) << sqlr_last_error();
    }
    EXPECT_EQ(fixture::scalar(path, c.check), c.expected);
  }
}

// SQLite's own refusals while stepping; the statement is rolled back whole,
// including rows it changed before the failing one.
TEST(Exec, StepFailuresChangeNothing) {
  const std::string script = std::string(kRowsScript) +
                             "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
                             "INSERT INTO parent VALUES(1),(2);"
                             "CREATE TABLE kid(id INTEGER PRIMARY KEY, "
                             "  p INTEGER REFERENCES parent(id));"
                             "INSERT INTO kid VALUES(10,1);"
                             "CREATE TABLE n(id INTEGER PRIMARY KEY, v TEXT NOT NULL "
                             "  CHECK (length(v) < 3));"
                             "INSERT INTO n VALUES(1,'a'),(2,'bb');"
                             "CREATE TRIGGER t_guard BEFORE DELETE ON t WHEN OLD.id = 3 "
                             "BEGIN SELECT RAISE(ABORT, 'keep row 3'); END;";
  const std::string snapshot =
      "SELECT (SELECT group_concat(id, ',') FROM parent) || '|' || "
      "(SELECT group_concat(id || ':' || p, ',') FROM kid) || '|' || "
      "(SELECT group_concat(id || '=' || v, ',') FROM (SELECT * FROM n ORDER BY id)) || '|' || "
      "(SELECT group_concat(id || '=' || v, ',') FROM (SELECT * FROM t ORDER BY id))";
  struct Case {
    const char *sql;
    const char *error;
  } cases[] = {
      {"DELETE FROM parent WHERE id=1", "exec failed: FOREIGN KEY constraint failed"},
      {"UPDATE kid SET p=99", "exec failed: FOREIGN KEY constraint failed"},
      {"UPDATE n SET v=NULL WHERE id=2", "exec failed: NOT NULL constraint failed: n.v"},
      // Row 1 passes the check before row 2 fails it.
      {"UPDATE n SET v=v||'x'", "exec failed: CHECK constraint failed: length(v) < 3"},
      {"DELETE FROM t", "exec failed: keep row 3"},
  };
  const std::string path = fixture::make_db("stepfail.db", script);
  const std::string before = fixture::scalar(path, snapshot);
  {
    fixture::Handle h(path, 1);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.sql);
      EXPECT_EQ(sqlr_exec(h, c.sql), -1);
      EXPECT_STREQ(sqlr_last_error(), c.error);
    }
  }
  EXPECT_EQ(fixture::scalar(path, snapshot), before);
}

TEST(Exec, PrepareFailuresChangeNothing) {
  struct Case {
    const char *sql;
    const char *error;
  } cases[] = {
      {"UPDATE t SET nope=1", "prepare failed: no such column: nope"},
      {"UPDATE t SET v=1 WHERE nope=1", "prepare failed: no such column: nope"},
      {"DELETE FROM missing", "prepare failed: no such table: missing"},
      {"UPDATE t SET", "prepare failed: incomplete input"},
      {"DELETE FROM t WHERE id IN (SELECT", "prepare failed: incomplete input"},
  };
  const std::string path = fixture::make_db("preparefail.db", kRowsScript);
  {
    fixture::Handle h(path, 1);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.sql);
      EXPECT_EQ(sqlr_exec(h, c.sql), -1);
      EXPECT_STREQ(sqlr_last_error(), c.error);
    }
  }
  EXPECT_EQ(rows(path), "1=a,2=b,3=c");
}

// No busy timeout: a database another process holds locked fails at once.
TEST(Exec, LockedDatabaseFailsAtOnce) {
  const std::string path = fixture::make_db("locked.db", kRowsScript);
  fixture::Handle h(path, 1);
  {
    fixture::LockHolder lock(path);
    ASSERT_TRUE(lock.locked());
    EXPECT_EQ(sqlr_exec(h, "UPDATE t SET v='z'"), -1);
    EXPECT_STREQ(sqlr_last_error(), "exec failed: database is locked");
  }
  EXPECT_EQ(sqlr_exec(h, "UPDATE t SET v='z' WHERE id=1"), 1) << sqlr_last_error();
  sqlr_close(h);
  EXPECT_EQ(rows(path), "1=z,2=b,3=c");
}

TEST(Exec, CancelFromAnotherThreadRollsBack) {
  std::string script = "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);";
  script += "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<400) "
            "INSERT INTO t SELECT i, 'a' FROM n;";
  const std::string path = fixture::make_db("cancel.db", script);
  // The subquery reads t.id, so it is run again for every row: each row is
  // slow, and some are changed before the cancel arrives.
  const char *slow =
      "UPDATE t SET v = (WITH RECURSIVE c(x) AS "
      "(SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<200000) SELECT count(*) + 0*t.id FROM c)";
  fixture::Handle h(path, 1);
  std::atomic<bool> done{false};
  // A cancel that lands before the call arms is lost, so keep sending until
  // the call returns; the first one waits so that it reaches the step.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    while (!done.load()) {
      sqlr_interrupt(h);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const int32_t rc = sqlr_exec(h, slow);
  done = true;
  canceller.join();
  EXPECT_EQ(rc, -1);
  EXPECT_STREQ(sqlr_last_error(), "operation cancelled");

  // The handle stays usable, and arming clears the earlier cancel.
  EXPECT_EQ(sqlr_exec(h, "UPDATE t SET v='b' WHERE id=1"), 1) << sqlr_last_error();
  sqlr_close(h);
  EXPECT_EQ(fixture::scalar(path, "SELECT group_concat(DISTINCT v) FROM t WHERE id>1"), "a");
  EXPECT_EQ(fixture::scalar(path, "SELECT v FROM t WHERE id=1"), "b");
}

}  // namespace
