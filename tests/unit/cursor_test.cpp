// Cursors: pages that go on where the last stopped, on one snapshot, and
// the cursor's endings (last row, step error, cancel, time limit, close).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "dataset.h"
#include "fixture.h"
#include "floor.h"
#include "registry.h"

namespace {

using fixture::take;

constexpr uint32_t kAllFlags =
    SQLR_PAGE_MORE | SQLR_PAGE_BLOB_OBJECTS | SQLR_PAGE_BIG_INTS_AS_STRINGS | SQLR_PAGE_LENIENT;

std::string mixed_db() {
  static const std::string path = [] {
    const std::string p = fixture::temp_dir() + "/cursor_mixed.db";
    sqlite3 *db = nullptr;
    sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    dataset::generate(db, 250, 11);
    sqlite3_close(db);
    return p;
  }();
  return path;
}

// Every page of the cursor, until one comes back with no rows or NULL.
std::vector<std::string> drain(int32_t cursor, int32_t limit, uint32_t flags) {
  std::vector<std::string> pages;
  for (int i = 0; i < 100000; ++i) {
    pages.push_back(take(sqlr_cursor_next(cursor, limit, flags)));
    if (pages.back().find("\"returned\":0") != std::string::npos || pages.back()[0] == '<') break;
  }
  return pages;
}

// Each page is the straightforward build's page at the rows handed out
// before it, byte for byte, under every page option; then the whole equals
// one sqlr_query of everything.
TEST(Cursor, PagesMatchTheStraightforwardBuild) {
  const std::string path = mixed_db();
  fixture::Handle h(path, 0);
  sqlite3 *ref = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &ref, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const char *sql = "SELECT * FROM wide ORDER BY id";
  for (int32_t limit : {1, 7, 100000}) {
    for (uint32_t flags : {0u, kAllFlags}) {
      SCOPED_TRACE("limit " + std::to_string(limit) + ", flags " + std::to_string(flags));
      const int32_t c = sqlr_cursor_open(h, sql, nullptr);
      ASSERT_GE(c, 0) << sqlr_last_error();
      const std::vector<std::string> pages = drain(c, limit, flags);
      ASSERT_EQ(pages.size(), static_cast<size_t>((250 + limit - 1) / limit + 1));
      for (size_t i = 0; i < pages.size(); ++i) {
        size_t len = 0;
        const int32_t offset = static_cast<int32_t>(std::min<size_t>(i * limit, 250));
        char *want = baseline::page(ref, sql, offset, limit, &len, flags);
        ASSERT_NE(want, nullptr);
        EXPECT_EQ(pages[i], std::string(want, len)) << "page " << i;
        free(want);
      }
      // Past the end: empty pages, the same every time.
      EXPECT_EQ(take(sqlr_cursor_next(c, limit, flags)), pages.back());
      sqlr_cursor_close(c);
    }
  }
  sqlite3_close(ref);
}

TEST(Cursor, EmptyResultAndBoundValues) {
  fixture::Handle h(mixed_db(), 0);
  int32_t c = sqlr_cursor_open(h, "SELECT id FROM wide WHERE id < 0", nullptr);
  ASSERT_GE(c, 0);
  EXPECT_EQ(take(sqlr_cursor_next(c, 10, SQLR_PAGE_MORE)),
            R"({"columns":["id"],"rows":[],"offset":0,"limit":10,"returned":0,"more":false})");
  sqlr_cursor_close(c);

  c = sqlr_cursor_open(h, "SELECT id FROM wide WHERE id BETWEEN ? AND :hi ORDER BY id",
                       "[3, 5]");
  ASSERT_GE(c, 0) << sqlr_last_error();
  EXPECT_EQ(take(sqlr_cursor_next(c, 2, SQLR_PAGE_MORE)),
            R"({"columns":["id"],"rows":[{"id":3},{"id":4}],"offset":0,"limit":2,"returned":2,"more":true})");
  EXPECT_EQ(take(sqlr_cursor_next(c, 2, SQLR_PAGE_MORE)),
            R"({"columns":["id"],"rows":[{"id":5}],"offset":2,"limit":2,"returned":1,"more":false})");
  sqlr_cursor_close(c);
  sqlr_cursor_close(c);  // closed: nothing
}

// Checks before the cursor exists, each with its message, and the cursor
// number checks of the other two functions.
TEST(Cursor, RefusalsAndInvalidCursors) {
  fixture::Handle h(mixed_db(), 0);
  struct Case {
    int32_t handle;
    const char *sql;
    const char *params;
    const char *message;
  };
  const Case cases[] = {
      {h, nullptr, nullptr, "sql is required"},
      {h, "DELETE FROM wide", nullptr, "query rejected: only SELECT/EXPLAIN/WITH-SELECT allowed"},
      {63, "SELECT 1", nullptr, "invalid handle"},
      {h, "SELECT nope FROM wide", nullptr, "prepare failed: no such column: nope"},
      {h, "SELECT ?", "[1, 2]", "parameter count mismatch: statement has 1, got 2"},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(sqlr_cursor_open(k.handle, k.sql, k.params), -1);
    EXPECT_STREQ(sqlr_last_error(), k.message);
  }
  for (int32_t c : {-1, 0, 63, 64}) {
    EXPECT_EQ(take(sqlr_cursor_next(c, 1, 0)), "<null: invalid cursor>");
    sqlr_cursor_close(c);
  }
  const int32_t c = sqlr_cursor_open(h, "SELECT 1", nullptr);
  EXPECT_EQ(take(sqlr_cursor_next(c, 1, 256)), "<null: unknown page flags: 256>");
  EXPECT_EQ(take(sqlr_cursor_next(c, 1, 0)),
            R"({"columns":["1"],"rows":[{"1":1}],"offset":0,"limit":1,"returned":1})");
  sqlr_cursor_close(c);
}

// 64 cursors in the process, lowest free first; sqlr_close of a handle frees
// its own and no others, and the connection really closes.
TEST(Cursor, SixtyFourAtOnceAndClosedWithTheirHandle) {
  const int32_t a = sqlr_open(mixed_db().c_str(), 0);
  fixture::Handle b(mixed_db(), 0);
  std::vector<int32_t> cursors;
  for (int i = 0; i < SQLR_MAX_CURSORS; ++i) {
    cursors.push_back(sqlr_cursor_open(i % 2 == 0 ? a : b.get(), "SELECT id FROM narrow", nullptr));
    ASSERT_EQ(cursors.back(), i);
  }
  EXPECT_EQ(sqlr_cursor_open(b, "SELECT 1", nullptr), -1);
  EXPECT_STREQ(sqlr_last_error(), "too many open cursors (max 64)");
  ASSERT_NE(take(sqlr_cursor_next(0, 3, 0))[0], '<');
  sqlr_close(a);
  EXPECT_EQ(take(sqlr_cursor_next(0, 1, 0)), "<null: invalid cursor>");
  EXPECT_NE(take(sqlr_cursor_next(1, 1, 0))[0], '<');
  EXPECT_EQ(sqlr_cursor_open(b, "SELECT 1", nullptr), 0);
  for (int32_t c = 0; c < SQLR_MAX_CURSORS; ++c) sqlr_cursor_close(c);
}

// exec is refused under an unfinished cursor, whether stepped or not, and
// goes through once the cursor has ended or is closed; the read calls go on.
TEST(Cursor, ExecRefusedWhileACursorReads) {
  const std::string path = fixture::make_db(
      "cursor_exec.db", "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);");
  fixture::Handle h(path, 1);
  const char *refused = "exec refused: a cursor is reading this database";
  int32_t c = sqlr_cursor_open(h, "SELECT x FROM t", nullptr);
  EXPECT_EQ(sqlr_exec(h, "UPDATE t SET x = x"), -1);
  EXPECT_STREQ(sqlr_last_error(), refused);
  ASSERT_NE(take(sqlr_cursor_next(c, 2, 0))[0], '<');
  EXPECT_EQ(sqlr_exec_params(h, "UPDATE t SET x = ?", "[1]"), -1);
  EXPECT_STREQ(sqlr_last_error(), refused);
  EXPECT_NE(take(sqlr_query(h, "SELECT 1", 0, 1))[0], '<');
  EXPECT_NE(take(sqlr_tables(h))[0], '<');
  EXPECT_NE(take(sqlr_schema(h, "t"))[0], '<');
  EXPECT_NE(take(sqlr_describe(h, "SELECT x FROM t"))[0], '<');
  EXPECT_EQ(take(sqlr_cursor_next(c, 2, 0)),
            R"({"columns":["x"],"rows":[{"x":3}],"offset":2,"limit":2,"returned":1})");
  EXPECT_EQ(sqlr_exec(h, "UPDATE t SET x = x + 10"), 3);  // ended: its transaction too
  c = sqlr_cursor_open(h, "SELECT x FROM t", nullptr);
  sqlr_cursor_close(c);
  EXPECT_EQ(sqlr_exec(h, "DELETE FROM t WHERE x = 11"), 1);
}

// In WAL mode another process's insert between two pages does not reach the
// cursor's later pages; a query after the cursor ended sees it.
TEST(Cursor, PagesAreOneSnapshot) {
  const std::string path = fixture::make_db(
      "cursor_wal.db",
      "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);");
  fixture::Handle h(path, 0);
  // No sort: rows come straight from the table, as the pages are asked for.
  const int32_t c = sqlr_cursor_open(h, "SELECT x FROM t", nullptr);
  EXPECT_EQ(take(sqlr_cursor_next(c, 1, 0)),
            R"({"columns":["x"],"rows":[{"x":1}],"offset":0,"limit":1,"returned":1})");
  int status = -1;
  const std::string inserted = fixture::in_child(
      [&] {
        sqlite3 *db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        const int rc = sqlite3_exec(db, "INSERT INTO t VALUES (4)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return std::to_string(rc);
      },
      &status);
  ASSERT_EQ(inserted, "0");
  EXPECT_EQ(take(sqlr_cursor_next(c, 5, SQLR_PAGE_MORE)),
            R"({"columns":["x"],"rows":[{"x":2},{"x":3}],"offset":1,"limit":5,"returned":2,"more":false})");
  EXPECT_EQ(take(sqlr_query(h, "SELECT count(*) AS n FROM t", 0, 1)),
            R"({"columns":["n"],"rows":[{"n":4}],"offset":0,"limit":1,"returned":1})");
  sqlr_cursor_close(c);
}

// A failure ends the cursor: its message is the answer to every later call.
// A failure in the step after a full page comes one call late, the page
// going out first.
TEST(Cursor, FailuresEndTheCursor) {
  const std::string path = fixture::make_db(
      "cursor_fail.db",
      "CREATE TABLE t(x); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<9)"
      " INSERT INTO t SELECT x FROM c;");
  const char *sql = "SELECT CASE WHEN x=5 THEN abs(-9223372036854775808) ELSE x END AS v FROM t";
  const char *overflow = "<null: query failed: integer overflow>";
  struct Case {
    int32_t limit;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {3,
       {R"({"columns":["v"],"rows":[{"v":1},{"v":2},{"v":3}],"offset":0,"limit":3,"returned":3,"more":true})",
        overflow, overflow}},
      {4,
       {R"({"columns":["v"],"rows":[{"v":1},{"v":2},{"v":3},{"v":4}],"offset":0,"limit":4,"returned":4,"more":true})",
        overflow, overflow}},
      {0,
       {R"({"columns":["v"],"rows":[],"offset":0,"limit":0,"returned":0,"more":true})",
        R"({"columns":["v"],"rows":[],"offset":0,"limit":0,"returned":0,"more":true})"}},
  };
  fixture::Handle h(path, 1);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.limit);
    const int32_t c = sqlr_cursor_open(h, sql, nullptr);
    for (const std::string &want : k.answers) {
      EXPECT_EQ(take(sqlr_cursor_next(c, k.limit, SQLR_PAGE_MORE)), want);
    }
    // A failed cursor holds no read: exec goes through.
    if (k.limit != 0) {
      EXPECT_EQ(sqlr_exec(h, "UPDATE t SET x = x"), 9);
    }
    sqlr_cursor_close(c);
  }
}

// A cancel or the time limit during a page ends the cursor like a step error.
TEST(Cursor, CancelAndTimeLimitEndTheCursor) {
  fixture::Handle h(fixture::make_db("cursor_stop.db", "CREATE TABLE t(x);"), 0);
  sqlr_conn *slot = sqlr_conn_get(h);
  struct Stop {
    const char *name;
    std::function<void()> stop;
    std::string message;
  };
  const Stop stops[] = {
      {"cancel", [&] { sqlr_interrupt(h); }, "<null: operation cancelled>"},
      // The clock is moved back instead of waiting half a minute.
      {"time limit",
       [&] {
         slot->started_at.store(static_cast<int64_t>(time(nullptr)) - (SQLR_OP_TIMEOUT_SECS + 1));
       },
       "<null: operation timed out after 30 seconds>"},
  };
  for (const Stop &s : stops) {
    SCOPED_TRACE(s.name);
    // One row, then a count that never ends.
    const int32_t c = sqlr_cursor_open(
        h,
        "SELECT 1 UNION ALL SELECT * FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 "
        "FROM c) SELECT count(*) FROM c)",
        nullptr);
    ASSERT_GE(c, 0) << sqlr_last_error();
    auto running = std::async(std::launch::async, [c] { return take(sqlr_cursor_next(c, 5, 0)); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (slot->started_at.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Repeated: a cancel sent before the page armed is cleared by it.
    while (running.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) s.stop();
    EXPECT_EQ(running.get(), s.message);
    EXPECT_EQ(take(sqlr_cursor_next(c, 5, 0)), s.message);
    sqlr_cursor_close(c);
  }
  EXPECT_EQ(take(sqlr_query(h, "SELECT 1 AS one", 0, 1)),
            R"({"columns":["one"],"rows":[{"one":1}],"offset":0,"limit":1,"returned":1})");
}

// A cancel sent while nothing runs is lost, with a cursor open between its
// pages as without one: the next operation and the next page run as usual.
TEST(Cursor, CancelWhileIdleIsLost) {
  fixture::Handle h(mixed_db(), 0);
  const int32_t c = sqlr_cursor_open(h, "SELECT id FROM wide ORDER BY id", nullptr);
  ASSERT_GE(c, 0) << sqlr_last_error();
  ASSERT_EQ(take(sqlr_cursor_next(c, 2, 0)).substr(0, 25), R"({"columns":["id"],"rows":)");
  ASSERT_EQ(sqlr_interrupt(h), 0);
  EXPECT_EQ(take(sqlr_query(h, "SELECT 1 AS one", 0, 1)),
            R"({"columns":["one"],"rows":[{"one":1}],"offset":0,"limit":1,"returned":1})");
  ASSERT_EQ(sqlr_interrupt(h), 0);
  EXPECT_EQ(take(sqlr_cursor_next(c, 1, 0)).substr(0, 35), R"({"columns":["id"],"rows":[{"id":3}])");
  sqlr_cursor_close(c);
}

int open_fds() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return n;
}

// A close sent while another thread makes a page of one of the handle's
// cursors (which the host must not do) waits for the page: the page comes
// out whole, and the statement, its values and the file are all let go.
TEST(Cursor, CloseDuringAPageWaitsForIt) {
  const std::string path = fixture::make_db("cursor_close_race.db", "CREATE TABLE t(x);");
  const int before = open_fds();
  for (const char *how : {"sqlr_close", "sqlr_cursor_close"}) {
    SCOPED_TRACE(how);
    const int32_t h = sqlr_open(path.c_str(), 0);
    ASSERT_GE(h, 0) << sqlr_last_error();
    // About half a second of work for the first row, with a bound text value.
    const int32_t c = sqlr_cursor_open(
        h,
        "SELECT ?1 || (SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
        "SELECT x+1 FROM c WHERE x < 3000000) SELECT x FROM c)) AS v",
        R"(["n="])");
    ASSERT_GE(c, 0) << sqlr_last_error();
    const sqlr_conn *slot = sqlr_conn_get(h);
    auto page = std::async(std::launch::async, [c] { return take(sqlr_cursor_next(c, 5, 0)); });
    // The close comes once the page is being made.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (slot->started_at.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (std::string(how) == "sqlr_close") {
      sqlr_close(h);
    } else {
      sqlr_cursor_close(c);
      sqlr_close(h);
    }
    EXPECT_EQ(page.get(),
              R"({"columns":["v"],"rows":[{"v":"n=3000000"}],"offset":0,"limit":5,"returned":1})");
    EXPECT_EQ(take(sqlr_cursor_next(c, 5, 0)), "<null: invalid cursor>");
  }
  EXPECT_EQ(open_fds(), before);
}

}  // namespace
