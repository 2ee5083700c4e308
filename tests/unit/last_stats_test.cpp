// What the last operation on a handle cost, and the statements a handle
// keeps so that a repeated one skips its compile.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "yyjson.h"

namespace {

using fixture::take;

std::string db_path() {
  static const std::string path = fixture::make_db(
      "stats.db",
      "CREATE TABLE t(id INTEGER PRIMARY KEY, g INTEGER, v TEXT);"
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 500)"
      "  INSERT INTO t SELECT x, x % 7, printf('v%03d', x) FROM c;"
      "CREATE TABLE u(g INTEGER, w TEXT);"
      "INSERT INTO u VALUES (1, 'one'), (2, 'two'), (3, 'three');");
  return path;
}

// The record as a small map of its members' texts.
struct Stats {
  std::string op, ok, cached;
  int64_t rows = -1, bytes = -1, vm_steps = -1, fullscan = -1, sorts = -1, autoindexes = -1,
          reprepares = -1, peak_heap = -1;
  double ms = -1;
};

Stats stats_of(int32_t h) {
  Stats s;
  char *text = sqlr_last_stats(h);
  if (text == nullptr) return s;
  yyjson_doc *doc = yyjson_read(text, std::strlen(text), 0);
  yyjson_val *root = yyjson_doc_get_root(doc);
  yyjson_val *op = yyjson_obj_get(root, "op");
  s.op = yyjson_is_str(op) ? yyjson_get_str(op) : yyjson_is_null(op) ? "null" : "?";
  s.ok = yyjson_get_bool(yyjson_obj_get(root, "ok")) ? "true" : "false";
  s.cached = yyjson_get_bool(yyjson_obj_get(root, "cached")) ? "true" : "false";
  s.ms = yyjson_get_num(yyjson_obj_get(root, "ms"));
  const auto n = [&](const char *k) { return yyjson_get_sint(yyjson_obj_get(root, k)); };
  s.rows = n("rows");
  s.bytes = n("bytes");
  s.vm_steps = n("vm_steps");
  s.fullscan = n("fullscan_steps");
  s.sorts = n("sorts");
  s.autoindexes = n("autoindexes");
  s.reprepares = n("reprepares");
  s.peak_heap = n("peak_heap");
  EXPECT_EQ(yyjson_obj_size(root), 12u) << text;
  yyjson_doc_free(doc);
  sqlr_free_string(text);
  return s;
}

TEST(LastStats, EachOperationRecordsItsCost) {
  fixture::Handle h(db_path(), 1);
  EXPECT_EQ(stats_of(h).op, "null");  // nothing ran yet

  // A scan, sorted, handed out whole.
  const std::string page = take(sqlr_query(h, "SELECT v FROM t ORDER BY v DESC", 0, 10));
  Stats s = stats_of(h);
  EXPECT_EQ(s.op, "query");
  EXPECT_EQ(s.ok, "true");
  EXPECT_EQ(s.rows, 10);
  EXPECT_EQ(s.bytes, static_cast<int64_t>(page.size()));
  EXPECT_GT(s.vm_steps, 0);
  EXPECT_GT(s.fullscan, 0);
  EXPECT_EQ(s.sorts, 1);
  EXPECT_EQ(s.cached, "false");
  EXPECT_GT(s.peak_heap, 0);
  EXPECT_GE(s.ms, 0);

  // The same text again: the kept statement, its counters its own again.
  EXPECT_EQ(take(sqlr_query(h, "SELECT v FROM t ORDER BY v DESC", 0, 10)), page);
  const Stats again = stats_of(h);
  EXPECT_EQ(again.cached, "true");
  EXPECT_EQ(again.vm_steps, s.vm_steps);

  // A join SQLite answers with an automatic index.
  take(sqlr_query_params(h, "SELECT t.id, u.w FROM t JOIN u ON u.g = t.g WHERE t.id < ?", "[50]",
                         0, 100, SQLR_PAGE_MORE));
  s = stats_of(h);
  EXPECT_EQ(s.op, "query_params");
  EXPECT_GT(s.autoindexes, 0);

  struct Case {
    const char *what;
    std::function<void()> run;
    const char *op, *ok;
    int64_t rows;
  };
  const Case cases[] = {
      {"failed query", [&] { take(sqlr_query(h, "SELECT * FROM missing", 0, 1)); }, "query", "false",
       0},
      {"refused query", [&] { take(sqlr_query(h, "DELETE FROM t", 0, 1)); }, "query", "false", 0},
      {"exec", [&] { sqlr_exec(h, "UPDATE t SET v = v WHERE g = 3"); }, "exec", "true", 72},
      {"exec with params", [&] { sqlr_exec_params(h, "DELETE FROM u WHERE g = ?", "[9]"); },
       "exec_params", "true", 0},
      {"tables", [&] { take(sqlr_tables(h)); }, "tables", "true", 0},
      {"schema", [&] { take(sqlr_schema(h, "t")); }, "schema", "true", 0},
      {"describe", [&] { take(sqlr_describe(h, "SELECT * FROM t")); }, "describe", "true", 0},
      {"cursor pages",
       [&] {
         const int32_t c = sqlr_cursor_open(h, "SELECT id FROM t", nullptr);
         take(sqlr_cursor_next(c, 7, 0));
         sqlr_cursor_close(c);
       },
       "cursor_next", "true", 7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.run();
    s = stats_of(h);
    EXPECT_EQ(s.op, c.op);
    EXPECT_EQ(s.ok, c.ok);
    EXPECT_EQ(s.rows, c.rows);
    if (s.ok == "false") {
      EXPECT_EQ(s.bytes, 0);
    }
  }
}

// Reading the record changes neither the handle's outcome nor the thread's
// text; a handle that is not open has none.
TEST(LastStats, ReadingChangesNothing) {
  fixture::Handle h(db_path(), 0);
  take(sqlr_query(h, "SELECT * FROM missing", 0, 1));
  const std::string message = sqlr_last_error();
  char kept[SQLR_ERR_CAP];
  const int32_t code = sqlr_handle_error(h, kept, sizeof kept);
  take(sqlr_last_stats(h));
  EXPECT_EQ(sqlr_last_error(), message);
  char after[SQLR_ERR_CAP];
  EXPECT_EQ(sqlr_handle_error(h, after, sizeof after), code);
  EXPECT_STREQ(after, kept);
  EXPECT_EQ(take(sqlr_last_stats(-1)), "<null: invalid handle>");
  EXPECT_EQ(take(sqlr_last_stats(SQLR_MAX_CONNS)), "<null: invalid handle>");
}

// A kept statement answers byte for byte what a fresh compile answers, holds
// no lock between calls, and the list keeps the 32 most recent texts.
TEST(KeptStatements, SameAnswersNoLockBoundedList) {
  const std::string path = db_path();
  fixture::Handle h(path, 0);
  struct Case {
    const char *sql, *params;
    uint32_t flags;
  };
  const Case cases[] = {
      {"SELECT * FROM t WHERE id <= 5", nullptr, 0},
      {"SELECT id, v FROM t WHERE g = ? ORDER BY id", "[2]", SQLR_PAGE_MORE},
      {"SELECT id, v FROM t WHERE g = :g ORDER BY id", R"({"g":4})", SQLR_PAGE_BLOB_OBJECTS},
      {"SELECT x'00ff' AS b, 9007199254740993 AS n", nullptr, 15},
      {"VALUES (1, 'a'), (2, 'b')", nullptr, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string cold = take(sqlr_query_params(h, c.sql, c.params, 1, 3, c.flags));
    const std::string warm = take(sqlr_query_params(h, c.sql, c.params, 1, 3, c.flags));
    EXPECT_EQ(stats_of(h).cached, "true");
    EXPECT_EQ(warm, cold);
    fixture::Handle fresh(path, 0);
    EXPECT_EQ(take(sqlr_query_params(fresh, c.sql, c.params, 1, 3, c.flags)), cold);
    // Nothing read is held: another process takes the write lock at once.
    fixture::LockHolder writer(path);
    EXPECT_TRUE(writer.locked());
  }
  // Other values bound to the kept statement, and none left from before.
  EXPECT_EQ(take(sqlr_query_params(h, "SELECT ?1 AS a, ?2 AS b", "[1, 2]", 0, 1, 0)),
            R"({"columns":["a","b"],"rows":[{"a":1,"b":2}],"offset":0,"limit":1,"returned":1})");
  EXPECT_EQ(take(sqlr_query_params(h, "SELECT ?1 AS a, ?2 AS b", "[3, null]", 0, 1, 0)),
            R"({"columns":["a","b"],"rows":[{"a":3,"b":null}],"offset":0,"limit":1,"returned":1})");
  EXPECT_EQ(take(sqlr_query(h, "SELECT ?1 AS a, ?2 AS b", 0, 1)),
            R"({"columns":["a","b"],"rows":[{"a":null,"b":null}],"offset":0,"limit":1,"returned":1})");

  // 33 texts: the first is gone, the last 32 kept.
  const auto text_of = [](int i) { return "SELECT " + std::to_string(i) + " AS n"; };
  for (int i = 0; i < 33; ++i) take(sqlr_query(h, text_of(i).c_str(), 0, 1));
  take(sqlr_query(h, text_of(32).c_str(), 0, 1));
  EXPECT_EQ(stats_of(h).cached, "true");
  take(sqlr_query(h, text_of(1).c_str(), 0, 1));
  EXPECT_EQ(stats_of(h).cached, "true");
  take(sqlr_query(h, text_of(0).c_str(), 0, 1));
  EXPECT_EQ(stats_of(h).cached, "false");

  // Not kept: an EXPLAIN, and a cursor's statement, which a query of the
  // same text meanwhile does not get.
  take(sqlr_query(h, "EXPLAIN SELECT 1", 0, 1));
  take(sqlr_query(h, "EXPLAIN SELECT 1", 0, 1));
  EXPECT_EQ(stats_of(h).cached, "false");
  const int32_t c = sqlr_cursor_open(h, "SELECT id FROM t ORDER BY id", nullptr);
  ASSERT_GE(c, 0);
  EXPECT_EQ(take(sqlr_cursor_next(c, 1, 0)),
            R"({"columns":["id"],"rows":[{"id":1}],"offset":0,"limit":1,"returned":1})");
  EXPECT_EQ(take(sqlr_query(h, "SELECT id FROM t ORDER BY id", 0, 2)),
            R"({"columns":["id"],"rows":[{"id":1},{"id":2}],"offset":0,"limit":2,"returned":2})");
  EXPECT_EQ(take(sqlr_cursor_next(c, 1, 0)),
            R"({"columns":["id"],"rows":[{"id":2}],"offset":1,"limit":1,"returned":1})");
  sqlr_cursor_close(c);
}

}  // namespace
