// The heap ceiling of the library's SQLite and the bounds on work done inside
// one instruction: hostile statements and files end with an error, not with
// gigabytes allocated or a call that outlives its cancel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "fixture.h"

namespace {

constexpr const char *kOutOfMemory = "out of memory";
constexpr long kRssBoundKib = 1536L * 1024;

std::string query(int32_t h, const std::string &sql) {
  return fixture::take(sqlr_query(h, sql.c_str(), 0, -1));
}

// n terms of length(printf(...)) summed in one expression: SQLite runs it
// without a jump, so its own interrupt check never comes. The widths differ
// so no two terms are folded into one; `var` makes them per-row work.
std::string loop_free_sum(int n, const char *var = "") {
  std::string sql;
  for (int i = 0; i < n; ++i) {
    if (i > 0) sql += " + ";
    sql += "length(printf('%.*c', " + std::to_string(30000000 + i) + var + ", 'x'))";
  }
  return sql;
}

struct Attack {
  const char *name;
  std::string script;  // the file's schema and rows
  std::string sql;     // a query, or the table name for sqlr_schema
  bool schema;
};

std::string twelve_wide_printfs() {
  std::string sql = "SELECT ";
  for (int i = 0; i < 12; ++i) {
    if (i > 0) sql += ", ";
    sql += "printf('%.*c', 999999999, '" + std::string(1, static_cast<char>('a' + i)) + "')";
  }
  return sql;
}

// The row goes in before the columns exist, so the fixture's own SQLite never
// computes them.
std::string generated_columns() {
  std::string script = "CREATE TABLE t(a TEXT); INSERT INTO t VALUES ('z');";
  for (int i = 0; i < 8; ++i) {
    script += "ALTER TABLE t ADD COLUMN g";
    script += std::to_string(i);
    script += " AS (printf('%.*c', 999999999, a)) VIRTUAL;";
  }
  return script;
}

std::string long_in_list() {
  std::string sql = "SELECT 1 WHERE 1 IN (0";
  for (int i = 1; i < 8000000; ++i) {
    sql += ',';
    sql += std::to_string(i);
  }
  return sql + ")";
}

// Four views, each joining 40 copies of the one below, over a 2000-column
// view: a small file whose expansion has no end.
std::string nested_views() {
  std::string script = "CREATE VIEW v0 AS SELECT 0 AS c0";
  for (int i = 1; i < 2000; ++i) {
    const std::string n = std::to_string(i);
    script += ", " + n + " AS c" + n;
  }
  script += ";";
  for (int level = 1; level <= 4; ++level) {
    const std::string below = std::string("v") + std::to_string(level - 1);
    script += "CREATE VIEW v";
    script += std::to_string(level);
    script += " AS SELECT a0.c0 AS c0 FROM ";
    for (int i = 0; i < 40; ++i) {
      if (i > 0) script += ", ";
      script += below + " a" + std::to_string(i);
    }
    script += ";";
  }
  return script;
}

// Runs one attack in a child process and answers its message and peak RSS.
std::string run_in_child(const Attack &a, long *peak_kib) {
  const std::string path = fixture::make_db(std::string(a.name) + ".db", a.script);
  const fixture::ChildRun run = fixture::run_child([&] {
    const int32_t h = sqlr_open(path.c_str(), 0);
    char *text = h < 0 ? nullptr
                 : a.schema ? sqlr_schema(h, a.sql.c_str())
                            : sqlr_query(h, a.sql.c_str(), 0, -1);
    return std::string(text != nullptr ? "<text>" : sqlr_last_error());
  });
  *peak_kib = run.peak_kib;
  return run.finished() ? run.text : "<child died>";
}

TEST(HeapLimit, HostileStatementsEndOutOfMemory) {
  SQLR_SKIP_UNDER_TSAN();
  const std::string table = "CREATE TABLE t(x);";
  const Attack attacks[] = {
      {"printf12", table, twelve_wide_printfs(), false},
      {"doubling", table,
       "WITH RECURSIVE r(s) AS (SELECT 'x' UNION ALL SELECT s||s FROM r) SELECT max(length(s)) FROM r",
       false},
      {"group_array", table,
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 2000) "
       "SELECT json_group_array(printf('%.*c', 1000000, 'a')) FROM c",
       false},
      {"generated", generated_columns(), "SELECT * FROM t", false},
      {"in_list", table, long_in_list(), false},
      {"views", nested_views(), "v4", true},
  };
  for (const Attack &a : attacks) {
    SCOPED_TRACE(a.name);
    long peak_kib = 0;
    const std::string message = run_in_child(a, &peak_kib);
    EXPECT_NE(message.find(kOutOfMemory), std::string::npos) << message;
    if (!SQLR_SANITIZED) {
      EXPECT_LT(peak_kib, kRssBoundKib);
    }
  }
}

// A failed attack gives back everything it was counted for: a value near
// the JSON cap still reads afterwards in the same process.
TEST(HeapLimit, CeilingFreedAfterRefusal) {
  fixture::Handle h(fixture::make_db("after.db", "CREATE TABLE t(x);"), 0);
  for (int round = 0; round < 3; ++round) {
    EXPECT_NE(query(h, twelve_wide_printfs()).find(kOutOfMemory), std::string::npos);
    char *text = sqlr_query(h, "SELECT length(printf('%.*c', 100000000, 'x')) AS n, "
                               "printf('%.*c', 100000000, 'y') AS v", 0, 1);
    ASSERT_NE(text, nullptr) << sqlr_last_error();
    EXPECT_EQ(std::strncmp(text, "{\"columns\":[\"n\",\"v\"],\"rows\":[{\"n\":100000000,", 44), 0);
    sqlr_free_string(text);
  }
}

TEST(InstructionBounds, LikePatternLength) {
  fixture::Handle h(fixture::make_db("like.db", "CREATE TABLE t(x);"), 0);
  const auto like = [&](int pattern_bytes) {
    return query(h, "SELECT printf('%.*c', 900000, 'a') LIKE '%' || printf('%.*c', " +
                        std::to_string(pattern_bytes - 2) + ", 'a') || 'b' AS m");
  };
  const std::string no_match =
      "{\"columns\":[\"m\"],\"rows\":[{\"m\":0}],\"offset\":0,\"limit\":100000,\"returned\":1}";
  EXPECT_EQ(like(256), no_match);
  EXPECT_EQ(like(257), "<null: query failed: LIKE or GLOB pattern too complex>");
  EXPECT_EQ(like(50000), "<null: query failed: LIKE or GLOB pattern too complex>");
}

// A cancel reaches a statement without loops at its next large allocation;
// before, it waited for the whole statement (about 30 s each here).
TEST(InstructionBounds, CancelStopsLoopFreeStatements) {
  const std::string sum = loop_free_sum(500, "+x");
  const struct {
    const char *name;
    std::string script;
    const char *sql;
  } cases[] = {
      {"from_row", "CREATE TABLE t0(x); INSERT INTO t0 VALUES (0);", nullptr},
      {"in_view", "CREATE TABLE t0(x); INSERT INTO t0 VALUES (0); CREATE VIEW v AS SELECT " + sum +
                      " AS n FROM t0;",
       "SELECT * FROM v"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fixture::Handle h(fixture::make_db(std::string(c.name) + ".db", c.script), 0);
    const std::string sql = c.sql != nullptr ? c.sql : "SELECT " + sum + " AS n FROM t0";
    auto running = std::async(std::launch::async, [&] { return query(h, sql); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(sqlr_interrupt(h), 0);
    const auto cancelled = std::chrono::steady_clock::now();
    const bool ended = running.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "still running 10 s after the cancel";
    EXPECT_EQ(running.get(), "<null: operation cancelled>");
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(20));
  }
}

}  // namespace
