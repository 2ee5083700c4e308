// Another process changes a table or view between two identical calls: the
// second answer is the one a fresh handle gives, names, count and values
// alike, for pages, pages with options, a cursor's first page and a
// description, whether or not another call ran in between, and failures too.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixture.h"
#include "sqlite3.h"

namespace {

using fixture::take;

constexpr char kStart[] =
    "CREATE TABLE t(a, b, c);"
    "INSERT INTO t VALUES (1, 2, 3), (4, 5, 6);"
    "CREATE VIEW v AS SELECT a, c FROM t;";

// The change, made by the tests' SQLite in a child process: a lock of this
// process's would not keep the library's own copy out.
void change_elsewhere(const std::string &path, const char *sql) {
  int status = 0;
  const std::string got = fixture::in_child(
      [&] {
        sqlite3 *db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        char *err = nullptr;
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
        std::string out = rc == SQLITE_OK ? "ok" : std::string(err ? err : "?");
        sqlite3_free(err);
        sqlite3_close(db);
        return out;
      },
      &status);
  ASSERT_EQ(got, "ok");
}

struct Call {
  const char *what;
  std::function<std::string(int32_t)> run;
};

// A cursor opened before the change answers its first page after it.
std::string first_page_of(int32_t h, const char *sql) {
  const int32_t c = sqlr_cursor_open(h, sql, nullptr);
  if (c < 0) return std::string("<open: ") + sqlr_last_error() + ">";
  std::string page = take(sqlr_cursor_next(c, 10, SQLR_PAGE_MORE));
  sqlr_cursor_close(c);
  return page;
}

TEST(SchemaChange, AnswersComeFromTheStatementThatRan) {
  struct Change {
    const char *what;
    const char *sql;
  };
  const Change changes[] = {
      {"column added", "ALTER TABLE t ADD COLUMN d DEFAULT 'new';"},
      {"column dropped", "ALTER TABLE t DROP COLUMN b;"},
      {"view redefined",
       "DROP VIEW v; CREATE VIEW v AS SELECT b AS bb, a AS aa, a + b AS s FROM t;"},
      {"view of fewer columns", "DROP VIEW v; CREATE VIEW v AS SELECT c FROM t;"},
      {"table made again",
       "DROP VIEW v; DROP TABLE t; CREATE TABLE t(z, y); INSERT INTO t VALUES ('q', 9);"
       "CREATE VIEW v AS SELECT y, z, y FROM t;"},
  };
  const Call calls[] = {
      {"query table", [](int32_t h) { return take(sqlr_query(h, "SELECT * FROM t", 0, 10)); }},
      {"query view", [](int32_t h) { return take(sqlr_query(h, "SELECT * FROM v", 0, 10)); }},
      {"query with options",
       [](int32_t h) {
         return take(sqlr_query_params(h, "SELECT * FROM v WHERE 1 = ?", "[1]", 0, 10,
                                       SQLR_PAGE_MORE | SQLR_PAGE_BLOB_OBJECTS));
       }},
      {"describe", [](int32_t h) { return take(sqlr_describe(h, "SELECT * FROM v")); }},
  };
  for (const Change &change : changes) {
    SCOPED_TRACE(change.what);
    const std::string path =
        fixture::make_db(std::string("schema_change_") + change.what + ".db", kStart);
    fixture::Handle h(path, 0);
    ASSERT_GE(h.get(), 0) << sqlr_last_error();
    std::string before[std::size(calls)];
    for (size_t i = 0; i < std::size(calls); ++i) before[i] = calls[i].run(h);
    const int32_t cursor = sqlr_cursor_open(h, "SELECT * FROM v", nullptr);
    ASSERT_GE(cursor, 0) << sqlr_last_error();

    change_elsewhere(path, change.sql);
    const std::string cursor_page = take(sqlr_cursor_next(cursor, 10, SQLR_PAGE_MORE));
    sqlr_cursor_close(cursor);
    std::string after[std::size(calls)];
    for (size_t i = 0; i < std::size(calls); ++i) after[i] = calls[i].run(h);

    fixture::Handle fresh(path, 0);
    int changed = 0;
    for (size_t i = 0; i < std::size(calls); ++i) {
      SCOPED_TRACE(calls[i].what);
      const std::string want = calls[i].run(fresh);
      EXPECT_EQ(after[i], want);
      changed += want != before[i] ? 1 : 0;
    }
    EXPECT_GT(changed, 0);
    EXPECT_EQ(cursor_page, first_page_of(fresh, "SELECT * FROM v"));
  }
}

// Each call alone after the change, on a handle that kept its statement:
// the first thing the handle does after the change is this call, so a
// statement kept from before answers unless the library notices the change.
TEST(SchemaChange, FirstCallAfterTheChangeAnswersAsAFreshHandle) {
  struct Change {
    const char *what;
    const char *sql;
  };
  const Change changes[] = {
      {"column added", "ALTER TABLE t ADD COLUMN d DEFAULT 'new';"},
      {"table dropped", "DROP VIEW v; DROP TABLE t;"},
      {"view dropped", "DROP VIEW v;"},
  };
  const Call calls[] = {
      {"describe", [](int32_t h) { return take(sqlr_describe(h, "SELECT * FROM t")); }},
      {"describe view", [](int32_t h) { return take(sqlr_describe(h, "SELECT * FROM v")); }},
      {"query", [](int32_t h) { return take(sqlr_query(h, "SELECT * FROM t", 0, 10)); }},
      {"page of limit 0", [](int32_t h) { return take(sqlr_query(h, "SELECT * FROM t", 0, 0)); }},
      {"query with options",
       [](int32_t h) {
         return take(sqlr_query_params(h, "SELECT * FROM v WHERE 1 = ?", "[1]", 0, 10,
                                       SQLR_PAGE_MORE | SQLR_PAGE_ROWS_AS_ARRAYS));
       }},
  };
  for (const Change &change : changes) {
    for (const Call &call : calls) {
      SCOPED_TRACE(std::string(change.what) + ", " + call.what);
      const std::string path = fixture::make_db(
          std::string("schema_change_alone_") + change.what + "_" + call.what + ".db", kStart);
      fixture::Handle h(path, 0);
      ASSERT_GE(h.get(), 0) << sqlr_last_error();
      const std::string before = call.run(h);
      ASSERT_EQ(before, call.run(h));  // the second from the kept statement
      change_elsewhere(path, change.sql);
      const std::string after = call.run(h);
      const int32_t after_code = sqlr_last_error_code();
      fixture::Handle fresh(path, 0);
      EXPECT_EQ(after, call.run(fresh));
      EXPECT_EQ(after_code, sqlr_last_error_code());
      // And the next call on the changed handle answers the same again.
      EXPECT_EQ(after, call.run(h));
    }
  }
}

}  // namespace
