// Writes that come from somewhere else than an exec's own statement: functions
// that write while they are stepped (pragma_optimize, FTS's optimize()), and
// statements aimed at the tables FTS and R*Tree keep their index in. A query
// must write nothing on either kind of handle and answer the same on both; an
// exec may change its rows, never the schema or an index's own tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fixture.h"

namespace {

namespace fs = std::filesystem;
using fixture::take;

constexpr const char *kReadonly = "query failed: attempt to write a readonly database";
constexpr const char *kExecRejected = "exec rejected: only UPDATE/DELETE allowed";

// t has an index and no statistics, so pragma_optimize would analyze it. Each
// FTS row is its own transaction and so its own segment, which optimize()
// would merge.
std::string make_base() {
  std::string script =
      "CREATE TABLE t(id INTEGER PRIMARY KEY, b TEXT);"
      "CREATE INDEX t_b ON t(b);"
      "INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, 'z');"
      "CREATE VIRTUAL TABLE f3 USING fts3(body);"
      "CREATE VIRTUAL TABLE f4 USING fts4(body);"
      "CREATE VIRTUAL TABLE f5 USING fts5(body);"
      "CREATE VIRTUAL TABLE rt USING rtree(id, x0, x1);";
  for (int i = 1; i <= 8; ++i) {
    const std::string n = std::to_string(i);
    for (const char *f : {"f3", "f4", "f5"}) {
      script += std::string("INSERT INTO ") + f + "(body) VALUES ('alpha beta" + n + "');";
    }
    script += "INSERT INTO rt VALUES (" + n + ", " + n + ", " + n + " + 1);";
  }
  return fixture::make_db("guard_base.db", script);
}

std::string bytes_of(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh copy of the base for one case.
std::string fresh_copy(const std::string &base, const char *name) {
  const std::string path = fixture::temp_dir() + "/" + name;
  fs::copy_file(base, path, fs::copy_options::overwrite_existing);
  return path;
}

// The schema, and what the indexes of the virtual tables answer.
constexpr const char *kIndexAnswers =
    "SELECT (SELECT group_concat(name || ':' || coalesce(sql, ''), '|') FROM"
    "  (SELECT * FROM sqlite_master ORDER BY name))"
    " || '#' || (SELECT group_concat(rowid) FROM f3 WHERE f3 MATCH 'alpha')"
    " || '#' || (SELECT group_concat(rowid) FROM f4 WHERE f4 MATCH 'alpha')"
    " || '#' || (SELECT group_concat(rowid) FROM f5 WHERE f5 MATCH 'alpha')"
    " || '#' || (SELECT group_concat(id) FROM rt WHERE x0 >= 3 AND x1 <= 7)"
    " || '#' || (SELECT count(*) FROM f4_segdir)";

// What a query answers on a handle of one kind, and whether the file stayed
// the same byte for byte.
struct Outcome {
  std::string answer;
  bool unchanged;
};

Outcome query_on(const std::string &base, const char *sql, int32_t writable) {
  const std::string path = fresh_copy(base, "guard_query.db");
  const std::string before = bytes_of(path);
  std::string answer;
  {
    fixture::Handle h(path, writable);
    answer = take(sqlr_query(h, sql, 0, 5));
  }
  return {answer, bytes_of(path) == before};
}

TEST(WriteGuard, QueriesWriteNothingAndAnswerAlikeOnBothKindsOfHandle) {
  const std::string base = make_base();
  // nullptr: a page, the same one on both kinds of handle.
  struct Case {
    const char *sql;
    const char *error;
  } cases[] = {
      {"SELECT * FROM pragma_optimize", kReadonly},
      {"SELECT * FROM pragma_optimize(2)", kReadonly},
      {"SELECT * FROM pragma_optimize(0x10002)", kReadonly},
      {"WITH o AS (SELECT * FROM pragma_optimize) SELECT * FROM o", kReadonly},
      {"SELECT * FROM t WHERE id IN (SELECT 1 FROM pragma_optimize)", kReadonly},
      {"SELECT * FROM t JOIN pragma_optimize", kReadonly},
      {"SELECT optimize(f3) FROM f3 LIMIT 1", kReadonly},
      {"SELECT optimize(f4) FROM f4 LIMIT 1", kReadonly},
      {"SELECT (SELECT optimize(f4) FROM f4 LIMIT 1)", kReadonly},
      {"SELECT * FROM pragma_table_info('t')", nullptr},
      {"SELECT * FROM pragma_index_list('t') JOIN pragma_integrity_check", nullptr},
      {"SELECT matchinfo(f4), snippet(f4) FROM f4 WHERE f4 MATCH 'beta3'", nullptr},
      {"SELECT bm25(f5), highlight(f5, 0, '[', ']') FROM f5 WHERE f5 MATCH 'alpha'", nullptr},
      {"SELECT rtreecheck('rt'), (SELECT rtreenode(1, data) FROM rt_node LIMIT 1)", nullptr},
      {"SELECT name, pageno FROM dbstat ORDER BY name, pageno", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    const Outcome ro = query_on(base, c.sql, 0);
    const Outcome rw = query_on(base, c.sql, 1);
    EXPECT_TRUE(ro.unchanged);
    EXPECT_TRUE(rw.unchanged);
    EXPECT_EQ(rw.answer, ro.answer);
    if (c.error != nullptr) {
      EXPECT_EQ(rw.answer, std::string("<null: ") + c.error + ">");
    } else {
      EXPECT_EQ(rw.answer.rfind("{\"columns\":", 0), 0u) << rw.answer;
    }
  }
}

// A write refused on one query leaves the handle as it was: later queries
// still refuse, and an exec in between lets only its own statement write.
TEST(WriteGuard, RefusalHoldsAcrossCallsAndAroundExec) {
  const std::string path = fresh_copy(make_base(), "guard_calls.db");
  const std::string answers = fixture::scalar(path, kIndexAnswers);
  {
    fixture::Handle h(path, 1);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      EXPECT_EQ(take(sqlr_query(h, "SELECT * FROM pragma_optimize", 0, 1)),
                std::string("<null: ") + kReadonly + ">");
      EXPECT_EQ(take(sqlr_query(h, "SELECT optimize(f4) FROM f4 LIMIT 1", 0, 1)),
                std::string("<null: ") + kReadonly + ">");
      EXPECT_EQ(sqlr_exec(h, "UPDATE t SET b = b || '!' WHERE id = 1"), 1) << sqlr_last_error();
      // A failed exec must put the guard back as well.
      EXPECT_EQ(sqlr_exec(h, "UPDATE t SET nosuch = 1"), -1);
      EXPECT_EQ(
          sqlr_exec(h, "UPDATE t SET b = b WHERE id = (SELECT count(*) FROM pragma_optimize)"), -1);
    }
  }
  EXPECT_EQ(fixture::scalar(path, kIndexAnswers), answers);
  EXPECT_EQ(fixture::scalar(path, "SELECT b FROM t WHERE id = 1"), "x!!!");
}

// Statements the classifier takes as an UPDATE or DELETE that would run a
// writing pragma or FTS's optimize() while they run, or that aim at the
// tables an index keeps, are refused with the file left as it was.
TEST(WriteGuard, ExecRefusesWritesBesideItsOwnRows) {
  const std::string base = make_base();
  struct Case {
    const char *sql;
    const char *error;
  } cases[] = {
      {"UPDATE t SET b = b WHERE id = (SELECT count(*) FROM pragma_optimize)", kExecRejected},
      {"UPDATE t SET b = b WHERE id = (SELECT count(*) FROM pragma_optimize(2))", kExecRejected},
      {"WITH o AS (SELECT * FROM pragma_optimize) DELETE FROM t WHERE id IN (SELECT 1 FROM o)",
       kExecRejected},
      {"UPDATE t SET b = o.optimize FROM pragma_optimize AS o", kExecRejected},
      {"DELETE FROM t WHERE id IN (SELECT 5 FROM t JOIN pragma_optimize)", kExecRejected},
      {"UPDATE t SET b = (SELECT optimize(f4) FROM f4 LIMIT 1) WHERE id = 1", kExecRejected},
      {"UPDATE t SET b = (SELECT optimize(f3) FROM f3 LIMIT 1) WHERE id = 1", kExecRejected},
      {"DELETE FROM f4_segdir", "prepare failed: table f4_segdir may not be modified"},
      {"UPDATE f3_content SET c0body = 'gone'",
       "prepare failed: table f3_content may not be modified"},
      {"UPDATE f5_data SET block = x'00' WHERE id = 10",
       "prepare failed: table f5_data may not be modified"},
      {"UPDATE rt_node SET data = zeroblob(100)",
       "prepare failed: table rt_node may not be modified"},
      {"DELETE FROM rt_rowid", "prepare failed: table rt_rowid may not be modified"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string path = fresh_copy(base, "guard_exec.db");
    const std::string before = bytes_of(path);
    {
      fixture::Handle h(path, 1);
      EXPECT_EQ(sqlr_exec(h, c.sql), -1);
      EXPECT_STREQ(sqlr_last_error(), c.error);
    }
    EXPECT_TRUE(bytes_of(path) == before);
  }
}

// Read-only pragmas and the virtual tables' functions stay usable inside an
// exec, and the virtual tables' own rows can still be changed; the schema
// never changes and the indexes answer for what was changed.
TEST(WriteGuard, ExecStillChangesRowsAndVirtualTables) {
  const std::string path = fresh_copy(make_base(), "guard_vtab.db");
  const std::string schema = "SELECT group_concat(name, ',') FROM sqlite_master";
  const std::string schema_before = fixture::scalar(path, schema);
  struct Case {
    const char *sql;
    int32_t changed;
  } cases[] = {
      {"UPDATE t SET b = (SELECT count(*) FROM pragma_table_info('t')) WHERE id = 1", 1},
      {"UPDATE t SET b = (SELECT group_concat(name) FROM pragma_index_list('t')) WHERE id = 2", 1},
      {"UPDATE t SET b = (SELECT integrity_check FROM pragma_integrity_check) WHERE id = 3", 1},
      {"UPDATE t SET b = (SELECT rtreecheck('rt')) WHERE id = 1", 1},
      {"UPDATE t SET b = (SELECT count(*) > 0 FROM dbstat) WHERE id = 2", 1},
      {"UPDATE t SET b = (SELECT snippet(f4) FROM f4 WHERE f4 MATCH 'beta2') WHERE id = 3", 1},
      {"DELETE FROM f3 WHERE rowid = 1", 1},
      {"DELETE FROM f4 WHERE f4 MATCH 'beta2'", 1},
      {"UPDATE f4 SET body = 'gamma' WHERE rowid = 3", 1},
      {"UPDATE f5 SET body = 'gamma' WHERE rowid = 4", 1},
      {"DELETE FROM f5 WHERE rowid = 5", 1},
      {"UPDATE rt SET x0 = 50, x1 = 60 WHERE id = 4", 1},
      {"DELETE FROM rt WHERE id = 5", 1},
  };
  {
    fixture::Handle h(path, 1);
    for (const Case &c : cases) {
      EXPECT_EQ(sqlr_exec(h, c.sql), c.changed) << c.sql << ": " << sqlr_last_error();
    }
    EXPECT_EQ(take(sqlr_query(h, "SELECT group_concat(b, '|') AS b FROM t", 0, 1)),
              "{\"columns\":[\"b\"],\"rows\":[{\"b\":\"ok|1|alpha <b>beta2</b>\"}],"
              "\"offset\":0,\"limit\":1,\"returned\":1}");
  }
  EXPECT_EQ(fixture::scalar(path, schema), schema_before);
  EXPECT_EQ(fixture::scalar(path, "SELECT group_concat(rowid) FROM f3 WHERE f3 MATCH 'alpha'"),
            "2,3,4,5,6,7,8");
  EXPECT_EQ(fixture::scalar(path, "SELECT group_concat(rowid) FROM f4 WHERE f4 MATCH 'alpha'"),
            "1,4,5,6,7,8");
  EXPECT_EQ(fixture::scalar(path, "SELECT group_concat(rowid) FROM f4 WHERE f4 MATCH 'gamma'"),
            "3");
  EXPECT_EQ(fixture::scalar(path, "SELECT group_concat(rowid) FROM f5 WHERE f5 MATCH 'gamma'"),
            "4");
  EXPECT_EQ(fixture::scalar(path, "SELECT group_concat(rowid) FROM f5 WHERE f5 MATCH 'alpha'"),
            "1,2,3,6,7,8");
  EXPECT_EQ(fixture::scalar(path, "SELECT group_concat(id) FROM rt WHERE x0 >= 3"), "3,6,7,8,4");
  EXPECT_EQ(fixture::scalar(path, "SELECT rtreecheck('rt')"), "ok");
}

// After refused writes to an index's tables, the index still answers.
TEST(WriteGuard, IndexesAnswerAfterRefusedShadowWrites) {
  const std::string path = fresh_copy(make_base(), "guard_shadow.db");
  const std::string answers = fixture::scalar(path, kIndexAnswers);
  {
    fixture::Handle h(path, 1);
    for (const char *sql :
         {"DELETE FROM f4_segdir", "DELETE FROM f3_segments",
          "UPDATE f5_data SET block = x'00' WHERE id = 10", "DELETE FROM f5_idx",
          "UPDATE rt_node SET data = zeroblob(100)", "UPDATE rt_parent SET parentnode = 7"}) {
      EXPECT_EQ(sqlr_exec(h, sql), -1) << sql;
    }
    EXPECT_EQ(take(sqlr_query(h, "SELECT count(*) AS n FROM f4 WHERE f4 MATCH 'alpha'", 0, 1)),
              "{\"columns\":[\"n\"],\"rows\":[{\"n\":8}],\"offset\":0,\"limit\":1,\"returned\":1}");
  }
  EXPECT_EQ(fixture::scalar(path, kIndexAnswers), answers);
}

}  // namespace
