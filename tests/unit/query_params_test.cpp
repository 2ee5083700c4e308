// sqlr_query_params: where its own checks and the binding stand among the
// query's steps, values bound by index and by name, each page option, and
// sqlr_version.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "catalogue.h"
#include "fixture.h"
#include "guarded_text.h"
#include "registry.h"

namespace {

constexpr const char *kRejected = "query rejected: only SELECT/EXPLAIN/WITH-SELECT allowed";

std::string page(int32_t h, const char *sql, const char *params, uint32_t flags,
                 int32_t offset = 0, int32_t limit = -1) {
  return fixture::take(sqlr_query_params(h, sql, params, offset, limit, flags));
}

// The rows of a one-page answer, with its frame taken off.
std::string rows_of(const std::string &text) {
  const size_t from = text.find("\"rows\":[");
  const size_t to = text.find("],\"offset\":");
  if (from == std::string::npos || to == std::string::npos) return text;
  return text.substr(from + 8, to - from - 8);
}

sqlr_conn *slot_of(int32_t h) {
  sqlr::RegistryLock lock;
  return sqlr_conn_get(h);
}

std::string options_db() {
  return fixture::make_db("options.db",
                          "CREATE TABLE t(v);"
                          "INSERT INTO t VALUES (9007199254740991), (9007199254740992),"
                          " (-9007199254740991), (-9007199254740992), (-9223372036854775808),"
                          " (x'0001ff'), (x''), (1e999), (-1e999), (CAST(x'61ff62' AS TEXT)),"
                          " (2.5), (NULL), ('ok');");
}

TEST(Version, IsTheHeadersAndLeavesTheErrorTextAlone) {
  EXPECT_EQ(sqlr_query(-1, "SELECT 1", 0, 1), nullptr);
  ASSERT_STREQ(sqlr_last_error(), "invalid handle");
  const char *v = sqlr_version();
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "0.4.0");
  EXPECT_STREQ(v, SQLR_VERSION_STRING);
  EXPECT_EQ(sqlr_version(), v);
  EXPECT_STREQ(sqlr_last_error(), "invalid handle");
}

// The checks that need no database come first (the options with them, after
// the SQL's own); the parameters come after both gates. Every failure after
// the lookup leaves the slot disarmed and no statement behind, and the handle
// answers the next call.
TEST(QueryParams, OrderOfChecksAndCleanEndings) {
  const std::string path = fixture::make_db("order.db", "CREATE TABLE t(a);");
  fixture::Handle h(path, 1);
  sqlr_conn *slot = slot_of(h);
  struct Case {
    bool open;  // on the open handle, else on -1
    const char *sql;
    const char *params;
    uint32_t flags;
    std::string message;
  };
  const Case cases[] = {
      {false, nullptr, "[", 99, "sql is required"},
      {false, "", "[", 99, "sql is required"},
      {false, "DELETE FROM t", "[", 99, kRejected},
      {false, "SELECT 1", "[", 256, "unknown page flags: 256"},
      {false, "SELECT 1", "[", 272, "unknown page flags: 256"},
      {false, "SELECT 1", "[", 0xFFFFFFF1u, "unknown page flags: 4294967040"},
      {false, "SELECT 1", "[", 192, "SQLR_PAGE_CSV and SQLR_PAGE_JSON_LINES exclude each other"},
      {false, "SELECT 1", "[", 31, "invalid handle"},
      {false, "SELECT 1", "[", 255 - 64, "invalid handle"},
      {true, "SELECT * FROM missing", "[", 15, "prepare failed: no such table: missing"},
      {true, "EXPLAIN WITH a AS (SELECT 1) DELETE FROM t", "[", 0, kRejected},
      {true, "SELECT ?", "[", 0, "invalid parameters: unexpected end of data at byte 1"},
      {true, "SELECT ?", "[1,2]", 15, "parameter count mismatch: statement has 1, got 2"},
      {true, "SELECT :a", "{\"b\":1}", 0, "unknown parameter: b"},
      {true, "SELECT :a", "{\"a\":[1]}", 0, "unsupported value for parameter :a"},
      {true, "SELECT ?1 || ?2", "[\"x\", {\"base64\":\"Zh==\"}]", 0,
       "invalid base64 for parameter ?2"},
      {true, "SELECT ?", "[9223372036854775808]", 0, "number out of range for parameter ?1"},
      {true, "SELECT 1e999", "[]", 0,
       "failed to serialize JSON: row 1, column \"1e999\": a REAL that is not finite (SQLR_PAGE_EXACT_VALUES keeps it)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.sql != nullptr ? c.sql : "NULL") + " <- " + c.params);
    EXPECT_EQ(sqlr_query_params(c.open ? int32_t{h} : -1, c.sql, c.params, 0, -1, c.flags),
              nullptr);
    EXPECT_EQ(sqlr_last_error(), c.message);
    EXPECT_TRUE(is_catalogue_message(sqlr_last_error()));
    EXPECT_EQ(slot->started_at.load(), 0);
    // Statements the handle keeps for the next call are reset, holding
    // nothing; any other is finalized.
    for (sqlite3_stmt *s = sqlite3_next_stmt(slot->db, nullptr); s != nullptr;
         s = sqlite3_next_stmt(slot->db, s)) {
      EXPECT_EQ(sqlite3_stmt_busy(s), 0) << sqlite3_sql(s);
    }
    EXPECT_EQ(page(h, "SELECT ? AS v", "[1]", 0),
              "{\"columns\":[\"v\"],\"rows\":[{\"v\":1}],\"offset\":0,\"limit\":100000,"
              "\"returned\":1}");
  }
  EXPECT_EQ(fixture::scalar(path, "SELECT count(*) FROM t"), "0");
}

// Looked at no further than one byte past the cap and refused unparsed,
// though it is a well-formed empty array; the same array at the cap is read.
TEST(QueryParams, ParamsPastTheCapRefusedUnread) {
  fixture::Handle h(fixture::make_db("bigparams.db", "PRAGMA user_version=1;"), 0);
  {
    GuardedText over(size_t{SQLR_MAX_JSON_BYTES} + 1);
    ASSERT_NE(over.get(), nullptr);
    EXPECT_EQ(page(h, "SELECT 1", over.get(), 0), "<null: parameters exceed 100MB limit>");
    EXPECT_EQ(slot_of(h)->started_at.load(), 0);
    for (sqlite3_stmt *s = sqlite3_next_stmt(slot_of(h)->db, nullptr); s != nullptr;
         s = sqlite3_next_stmt(slot_of(h)->db, s)) {
      EXPECT_EQ(sqlite3_stmt_busy(s), 0) << sqlite3_sql(s);  // kept for the next call
    }
  }
  std::string at_cap(SQLR_MAX_JSON_BYTES, ' ');
  at_cap.front() = '[';
  at_cap.back() = ']';
  EXPECT_EQ(rows_of(page(h, "SELECT 1 AS one", at_cap.c_str(), 0)), "{\"one\":1}");
}

// Each kind of value reaches the statement as itself, by index and under
// every way of naming it; a BLOB goes out in the form it came in.
TEST(QueryParams, ValuesBoundByIndexAndByName) {
  fixture::Handle h(fixture::make_db("bind.db", "PRAGMA user_version=1;"), 0);
  struct Kind {
    const char *json;
    const char *value;  // as the page writes it, with BLOB objects
    const char *type;
  };
  const Kind kinds[] = {
      {"null", "null", "null"},
      {"true", "1", "integer"},
      {"false", "0", "integer"},
      {"9223372036854775807", "9223372036854775807", "integer"},
      {"-9223372036854775808", "-9223372036854775808", "integer"},
      {"1.5", "1.5", "real"},
      {"1e2", "100.0", "real"},
      {"\"caf\\u00e9 \\\"q\\\"\"", "\"caf\xc3\xa9 \\\"q\\\"\"", "text"},
      {"\"\"", "\"\"", "text"},
      {"{\"base64\":\"AAH/\"}", "{\"base64\":\"AAH/\"}", "blob"},
      {"{\"base64\":\"\"}", "{\"base64\":\"\"}", "blob"},
  };
  struct Form {
    const char *sql;
    const char *before, *after;  // around the value in the params text
  };
  const Form forms[] = {
      {"SELECT ?1 AS v, typeof(?1) AS t", "[", "]"},
      {"SELECT ? AS v, 'x' AS t", "[", "]"},  // one anonymous ?: none left for typeof
      {"SELECT ?2 AS v, typeof(?2) AS t", "[7,", "]"},
      {"SELECT :v AS v, typeof(:v) AS t", "{\"v\":", "}"},
      {"SELECT :v AS v, typeof(:v) AS t", "{\":v\":", "}"},
      {"SELECT @v AS v, typeof(@v) AS t", "{\"v\":", "}"},
      {"SELECT @v AS v, typeof(@v) AS t", "{\"@v\":", "}"},
      {"SELECT $v AS v, typeof($v) AS t", "{\"v\":", "}"},
      {"SELECT $v AS v, typeof($v) AS t", "{\"$v\":", "}"},
      {"SELECT :v AS v, typeof(:v) AS t", "[", "]"},  // a named one by index
  };
  for (const Form &f : forms) {
    for (const Kind &k : kinds) {
      const std::string params = std::string(f.before) + k.json + f.after;
      SCOPED_TRACE(std::string(f.sql) + " <- " + params);
      const std::string type = std::strstr(f.sql, "typeof") != nullptr ? k.type : "x";
      EXPECT_EQ(rows_of(page(h, f.sql, params.c_str(), SQLR_PAGE_BLOB_OBJECTS)),
                std::string("{\"v\":") + k.value + ",\"t\":\"" + type + "\"}");
    }
  }
}

// Text that would be SQL if pasted into the statement is compared and
// returned as text, and nothing it names happens.
TEST(QueryParams, SqlInAValueStaysAValue) {
  const std::string path = fixture::make_db(
      "inject.db", "CREATE TABLE t(name TEXT); INSERT INTO t VALUES ('a'), ('''; DROP TABLE t; --');");
  fixture::Handle h(path, 1);
  EXPECT_EQ(rows_of(page(h, "SELECT name, (SELECT count(*) FROM t) AS n FROM t WHERE name = ?",
                         "[\"'; DROP TABLE t; --\"]", 0)),
            "{\"name\":\"'; DROP TABLE t; --\",\"n\":2}");
  EXPECT_EQ(rows_of(page(h, "SELECT count(*) AS n FROM t WHERE name = :n",
                         "{\"n\":\"a' OR '1'='1\"}", 0)),
            "{\"n\":0}");
  EXPECT_EQ(fixture::scalar(path, "SELECT count(*) FROM t"), "2");
}

// Each option alone changes only its own values; together they make every
// value of the table writable.
TEST(QueryParams, PageOptionsAloneAndTogether) {
  fixture::Handle h(options_db(), 0);
  struct Case {
    uint32_t flags;
    const char *where;
    int32_t limit;
    std::string rows_and_tail;  // from "rows" on
  };
  const Case cases[] = {
      {0, "", -1, "<null: failed to serialize JSON: row 8, column \"v\": a REAL that is not finite (SQLR_PAGE_EXACT_VALUES keeps it)>"},
      {SQLR_PAGE_MORE | SQLR_PAGE_BLOB_OBJECTS | SQLR_PAGE_BIG_INTS_AS_STRINGS, "", -1,
       "<null: failed to serialize JSON: row 8, column \"v\": a REAL that is not finite (SQLR_PAGE_EXACT_VALUES keeps it)>"},
      {SQLR_PAGE_MORE, "WHERE typeof(v) = 'integer'", 2,
       "[{\"v\":9007199254740991},{\"v\":9007199254740992}],\"offset\":0,\"limit\":2,"
       "\"returned\":2,\"more\":true}"},
      {SQLR_PAGE_BLOB_OBJECTS, "WHERE typeof(v) = 'blob'", -1,
       "[{\"v\":{\"base64\":\"AAH/\"}},{\"v\":{\"base64\":\"\"}}],\"offset\":0,"
       "\"limit\":100000,\"returned\":2}"},
      {SQLR_PAGE_BIG_INTS_AS_STRINGS, "WHERE typeof(v) = 'integer'", -1,
       "[{\"v\":9007199254740991},{\"v\":\"9007199254740992\"},{\"v\":-9007199254740991},"
       "{\"v\":\"-9007199254740992\"},{\"v\":\"-9223372036854775808\"}],\"offset\":0,"
       "\"limit\":100000,\"returned\":5}"},
      {SQLR_PAGE_LENIENT, "WHERE typeof(v) IN ('real', 'text', 'null')", -1,
       "[{\"v\":null},{\"v\":null},{\"v\":\"a\xef\xbf\xbd" "b\"},{\"v\":2.5},{\"v\":null},"
       "{\"v\":\"ok\"}],\"offset\":0,\"limit\":100000,\"returned\":6}"},
      {15, "", -1,
       "[{\"v\":9007199254740991},{\"v\":\"9007199254740992\"},{\"v\":-9007199254740991},"
       "{\"v\":\"-9007199254740992\"},{\"v\":\"-9223372036854775808\"},"
       "{\"v\":{\"base64\":\"AAH/\"}},{\"v\":{\"base64\":\"\"}},{\"v\":null},{\"v\":null},"
       "{\"v\":\"a\xef\xbf\xbd" "b\"},{\"v\":2.5},{\"v\":null},{\"v\":\"ok\"}],\"offset\":0,"
       "\"limit\":100000,\"returned\":13,\"more\":false}"},
      {SQLR_PAGE_ROWS_AS_ARRAYS, "WHERE typeof(v) IN ('integer', 'blob')", 3,
       "[[9007199254740991],[9007199254740992],[-9007199254740991]],\"offset\":0,"
       "\"limit\":3,\"returned\":3}"},
      {SQLR_PAGE_ROWS_AS_ARRAYS, "WHERE typeof(v) = 'real'", -1,
       "<null: failed to serialize JSON: row 1, column \"v\": a REAL that is not finite (SQLR_PAGE_EXACT_VALUES keeps it)>"},
      // Every value kept: the REALs that are not finite and the bad bytes.
      {SQLR_PAGE_EXACT_VALUES | SQLR_PAGE_ROWS_AS_ARRAYS | SQLR_PAGE_LENIENT,
       "WHERE typeof(v) IN ('real', 'text')", -1,
       "[[{\"real\":\"Infinity\"}],[{\"real\":\"-Infinity\"}],[{\"text_base64\":\"Yf9i\"}],"
       "[2.5],[\"ok\"]],\"offset\":0,\"limit\":100000,\"returned\":5}"},
      {31, "", -1,
       "[[9007199254740991],[\"9007199254740992\"],[-9007199254740991],"
       "[\"-9007199254740992\"],[\"-9223372036854775808\"],"
       "[{\"base64\":\"AAH/\"}],[{\"base64\":\"\"}],[null],[null],"
       "[\"a\xef\xbf\xbd" "b\"],[2.5],[null],[\"ok\"]],\"offset\":0,"
       "\"limit\":100000,\"returned\":13,\"more\":false}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags) + " " + c.where);
    const std::string sql = std::string("SELECT v FROM t ") + c.where;
    const std::string got = page(h, sql.c_str(), nullptr, c.flags, 0, c.limit);
    if (c.rows_and_tail[0] == '<') {
      EXPECT_EQ(got, c.rows_and_tail);
    } else {
      EXPECT_EQ(got, "{\"columns\":[\"v\"],\"rows\":" + c.rows_and_tail);
    }
  }
}

// Rows as arrays keep every column, in order, whatever the names: two of one
// name, a name that needs escapes, and an empty one; the names are only in
// "columns". No rows is an empty array, and a page of columns alone too.
TEST(QueryParams, RowsAsArraysKeepEveryColumnInOrder) {
  fixture::Handle h(fixture::make_db("arrays.db",
                                     "CREATE TABLE t(a, b);"
                                     "INSERT INTO t VALUES (1, 'x'), (2, x'00ff'), (NULL, 2.5);"),
                    0);
  struct Case {
    const char *sql;
    uint32_t flags;
    int32_t offset, limit;
    std::string text;
  };
  const Case cases[] = {
      {"SELECT 1 AS a, 2 AS a", SQLR_PAGE_ROWS_AS_ARRAYS, 0, -1,
       "{\"columns\":[\"a\",\"a\"],\"rows\":[[1,2]],\"offset\":0,\"limit\":100000,"
       "\"returned\":1}"},
      {"SELECT a, b, a AS \"q\"\"\t\", '' AS \"\" FROM t", SQLR_PAGE_ROWS_AS_ARRAYS, 0, -1,
       "{\"columns\":[\"a\",\"b\",\"q\\\"\\t\",\"\"],\"rows\":[[1,\"x\",1,\"\"],"
       "[2,\"AP8=\",2,\"\"],[null,2.5,null,\"\"]],\"offset\":0,\"limit\":100000,"
       "\"returned\":3}"},
      {"SELECT * FROM t", SQLR_PAGE_ROWS_AS_ARRAYS | SQLR_PAGE_MORE, 1, 1,
       "{\"columns\":[\"a\",\"b\"],\"rows\":[[2,\"AP8=\"]],\"offset\":1,\"limit\":1,"
       "\"returned\":1,\"more\":true}"},
      {"SELECT * FROM t", SQLR_PAGE_ROWS_AS_ARRAYS | SQLR_PAGE_BLOB_OBJECTS, 1, 1,
       "{\"columns\":[\"a\",\"b\"],\"rows\":[[2,{\"base64\":\"AP8=\"}]],\"offset\":1,"
       "\"limit\":1,\"returned\":1}"},
      {"SELECT * FROM t", SQLR_PAGE_ROWS_AS_ARRAYS | SQLR_PAGE_MORE, 3, 5,
       "{\"columns\":[\"a\",\"b\"],\"rows\":[],\"offset\":3,\"limit\":5,"
       "\"returned\":0,\"more\":false}"},
      {"SELECT * FROM t", SQLR_PAGE_ROWS_AS_ARRAYS, 0, 0,
       "{\"columns\":[\"a\",\"b\"],\"rows\":[],\"offset\":0,\"limit\":0,"
       "\"returned\":0}"},
      // Without the option the same names collide in one object.
      {"SELECT 1 AS a, 2 AS a", 0, 0, -1,
       "{\"columns\":[\"a\",\"a\"],\"rows\":[{\"a\":1,\"a\":2}],\"offset\":0,"
       "\"limit\":100000,\"returned\":1}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.sql) + " flags " + std::to_string(c.flags));
    EXPECT_EQ(page(h, c.sql, nullptr, c.flags, c.offset, c.limit), c.text);
  }
  // A cursor's pages take the option page by page.
  const int32_t cur = sqlr_cursor_open(h, "SELECT a, b FROM t", nullptr);
  ASSERT_GE(cur, 0) << sqlr_last_error();
  EXPECT_EQ(rows_of(fixture::take(sqlr_cursor_next(cur, 1, SQLR_PAGE_ROWS_AS_ARRAYS))),
            "[1,\"x\"]");
  EXPECT_EQ(rows_of(fixture::take(sqlr_cursor_next(cur, 1, 0))), "{\"a\":2,\"b\":\"AP8=\"}");
  EXPECT_EQ(rows_of(fixture::take(sqlr_cursor_next(cur, 5, SQLR_PAGE_ROWS_AS_ARRAYS))),
            "[null,2.5]");
  EXPECT_EQ(fixture::take(sqlr_cursor_next(cur, 1, 256)), "<null: unknown page flags: 256>");
  sqlr_cursor_close(cur);
}

// "more" says whether a row follows the page: the step past a full page
// that every page takes already tells.
TEST(QueryParams, MoreTellsWhetherARowFollows) {
  fixture::Handle h(fixture::make_db("more.db",
                                     "CREATE TABLE t(x INTEGER PRIMARY KEY);"
                                     "INSERT INTO t VALUES(1),(2),(3),(4),(5);"),
                    0);
  struct Case {
    int32_t offset, limit;
    bool more;
  };
  const Case cases[] = {{0, 2, true},  {3, 2, false}, {0, 5, false}, {0, 4, true},  {0, 0, true},
                        {4, 0, true},  {5, 0, false}, {9, 3, false}, {-1, -1, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + ", " + std::to_string(c.limit));
    const std::string text = page(h, "SELECT x FROM t", nullptr, SQLR_PAGE_MORE, c.offset, c.limit);
    EXPECT_TRUE(text.ends_with(c.more ? ",\"more\":true}" : ",\"more\":false}")) << text;
  }
}

// Under SQLR_PAGE_LENIENT each byte that is not part of a well-formed
// sequence becomes one U+FFFD: a truncated sequence gives one per byte. The
// escapes stay as they are; a column name is not a value and is not mended.
TEST(QueryParams, LenientReplacesEachBadByte) {
  fixture::Handle h(fixture::make_db("lenient.db", "PRAGMA user_version=1;"), 0);
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    const char *hex;
    std::string written;
  };
  const Case cases[] = {
      {"61FF62", "a" + r + "b"},
      {"80", r},
      {"C3", r},
      {"E282", r + r},
      {"F09F98", r + r + r},
      {"C0AF", r + r},
      {"EDA080", r + r + r},
      {"F4908080", r + r + r + r},
      {"F5808080", r + r + r + r},
      {"E2E282AC", r + "\xe2\x82\xac"},
      {"F09F9880", "\xf0\x9f\x98\x80"},
      {"FF01", r + "\\u0001"},
      {"22FF5C", "\\\"" + r + "\\\\"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hex);
    const std::string sql = std::string("SELECT CAST(x'") + c.hex + "' AS TEXT) AS t";
    EXPECT_EQ(rows_of(page(h, sql.c_str(), nullptr, SQLR_PAGE_LENIENT)),
              "{\"t\":\"" + c.written + "\"}");
  }
  EXPECT_EQ(page(h, "SELECT 1 AS \"\xff\"", nullptr, SQLR_PAGE_LENIENT),
            "<null: failed to serialize JSON: the name of column 1 is not UTF-8>");
}

}  // namespace
