// sqlr_query: admission, paging, value rendering, the watchdog and the size cap.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "fixture.h"
#include "registry.h"

namespace {

constexpr const char *kRejected = "query rejected: only SELECT/EXPLAIN/WITH-SELECT allowed";

// Runs forever unless something stops it; the recursive queue stays one row long.
constexpr const char *kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";

std::string query(int32_t h, const char *sql, int32_t offset = 0, int32_t limit = -1) {
  return fixture::take(sqlr_query(h, sql, offset, limit));
}

std::string null_with(const std::string &message) { return "<null: " + message + ">"; }

sqlr_conn *slot_of(int32_t h) {
  sqlr_conn_lock();
  sqlr_conn *slot = sqlr_conn_get(h);
  sqlr_conn_unlock();
  return slot;
}

int64_t started_at(int32_t h) { return slot_of(h)->started_at.load(); }

// Waits until an operation has armed the slot; false if none does in time.
bool wait_armed(sqlr_conn *slot) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (slot->started_at.load() == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The query runs on another thread; the error text is read there, where it lives.
std::future<std::string> query_async(int32_t h, const char *sql) {
  return std::async(std::launch::async, [h, sql] { return query(h, sql); });
}

std::string numbers_db(const std::string &name) {
  return fixture::make_db(name,
                          "CREATE TABLE t(x INTEGER PRIMARY KEY);"
                          "INSERT INTO t VALUES(1),(2),(3),(4),(5);");
}

TEST(Query, WorkedExampleByteForByte) {
  auto path = fixture::make_db("example.db",
                               "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, data BLOB);"
                               "INSERT INTO t VALUES(1,'a',x'0001'),(2,NULL,x''),(3,'c',x'ff');");
  fixture::Handle h(path, 0);
  EXPECT_EQ(query(h, "SELECT id, name, data FROM t", 1, -1),
            "{\"columns\":[\"id\",\"name\",\"data\"],\"rows\":[{\"id\":2,\"name\":null,\"data\":"
            "\"\"},{\"id\":3,\"name\":\"c\",\"data\":\"/w==\"}],\"offset\":1,\"limit\":100000,"
            "\"returned\":2}");
  EXPECT_STREQ(sqlr_last_error(), "");
}

TEST(Query, PagingAndClamping) {
  struct Case {
    int32_t offset, limit;
    const char *rows;
    const char *tail;  // "offset", "limit" and "returned" as echoed
  } cases[] = {
      {0, 2, "{\"x\":1},{\"x\":2}", "\"offset\":0,\"limit\":2,\"returned\":2"},
      {1, 2, "{\"x\":2},{\"x\":3}", "\"offset\":1,\"limit\":2,\"returned\":2"},
      {-5, 2, "{\"x\":1},{\"x\":2}", "\"offset\":0,\"limit\":2,\"returned\":2"},
      {3, -1, "{\"x\":4},{\"x\":5}", "\"offset\":3,\"limit\":100000,\"returned\":2"},
      {4, 100001, "{\"x\":5}", "\"offset\":4,\"limit\":100000,\"returned\":1"},
      {INT32_MIN, INT32_MIN, "{\"x\":1},{\"x\":2},{\"x\":3},{\"x\":4},{\"x\":5}",
       "\"offset\":0,\"limit\":100000,\"returned\":5"},
      {0, 0, "", "\"offset\":0,\"limit\":0,\"returned\":0"},
      {5, 10, "", "\"offset\":5,\"limit\":10,\"returned\":0"},
      {INT32_MAX, INT32_MAX, "", "\"offset\":2147483647,\"limit\":100000,\"returned\":0"},
  };
  fixture::Handle h(numbers_db("paging.db"), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " limit " + std::to_string(c.limit));
    EXPECT_EQ(query(h, "SELECT x FROM t", c.offset, c.limit),
              std::string("{\"columns\":[\"x\"],\"rows\":[") + c.rows + "]," + c.tail + "}");
  }
}

TEST(Query, DuplicateColumnNamesKeptInOrder) {
  fixture::Handle h(numbers_db("dup.db"), 0);
  EXPECT_EQ(query(h, "SELECT 1 AS a, 2 AS a"),
            "{\"columns\":[\"a\",\"a\"],\"rows\":[{\"a\":1,\"a\":2}],\"offset\":0,"
            "\"limit\":100000,\"returned\":1}");
}

// One untyped column holding every storage class, so the JSON type follows the
// value of each row rather than the column.
TEST(Query, ValuesRenderedByStorageClassOfEachRow) {
  auto path = fixture::make_db("mixed.db",
                               "CREATE TABLE m(v);"
                               "INSERT INTO m VALUES(-9223372036854775808),(9223372036854775807),"
                               "(2.5),('x'),(CAST(x'610062' AS TEXT)),(x''),(x'ff'),(NULL);");
  // The fixture really holds three bytes with a NUL in the middle.
  ASSERT_EQ(fixture::scalar(path, "SELECT length(CAST(v AS BLOB)) FROM m WHERE rowid = 5"), "3");
  fixture::Handle h(path, 0);
  EXPECT_EQ(query(h, "SELECT v FROM m"),
            "{\"columns\":[\"v\"],\"rows\":[{\"v\":-9223372036854775808},"
            "{\"v\":9223372036854775807},{\"v\":2.5},{\"v\":\"x\"},{\"v\":\"a\"},{\"v\":\"\"},"
            "{\"v\":\"/w==\"},{\"v\":null}],\"offset\":0,\"limit\":100000,\"returned\":8}");
}

// The message names the first value the page cannot hold: its row, its
// column and what it is, after the text of earlier versions.
TEST(Query, UnwritableValuesFailWholeCall) {
  const std::string real = "a REAL that is not finite (SQLR_PAGE_EXACT_VALUES keeps it)";
  const std::string text = "a TEXT that is not UTF-8 (SQLR_PAGE_EXACT_VALUES keeps it)";
  struct Case {
    const char *sql;
    std::string message;
  } cases[] = {
      {"SELECT 1e999", "row 1, column \"1e999\": " + real},
      {"SELECT -1e999 AS v, 1 AS w", "row 1, column \"v\": " + real},
      {"SELECT CAST(x'ff' AS TEXT)", "row 1, column \"CAST(x'ff' AS TEXT)\": " + text},
      // A truncated sequence, in the second row.
      {"SELECT 1 UNION ALL SELECT CAST(x'61c3' AS TEXT)", "row 2, column \"1\": " + text},
      // The name, not the value.
      {"SELECT 1 AS \"\xff\"", "the name of column 1 is not UTF-8"},
  };
  fixture::Handle h(numbers_db("unwritable.db"), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(query(h, c.sql), null_with("failed to serialize JSON: " + c.message));
  }
  // Rows that are skipped or lie past the page never reach the writer.
  const char *inf_first = "SELECT v FROM (SELECT 1e999 AS v UNION ALL SELECT 7)";
  EXPECT_EQ(query(h, inf_first, 1, 5),
            "{\"columns\":[\"v\"],\"rows\":[{\"v\":7}],\"offset\":1,\"limit\":5,\"returned\":1}");
  const char *inf_last = "SELECT v FROM (SELECT 7 AS v UNION ALL SELECT 1e999)";
  EXPECT_EQ(query(h, inf_last, 0, 1),
            "{\"columns\":[\"v\"],\"rows\":[{\"v\":7}],\"offset\":0,\"limit\":1,\"returned\":1}");
}

TEST(Query, ArgumentChecksComeBeforeHandleLookup) {
  int32_t closed = -1;
  {
    fixture::Handle h(numbers_db("order.db"), 0);
    closed = h;
  }
  for (int32_t handle : {int32_t{-1}, int32_t{SQLR_MAX_CONNS}, closed}) {
    SCOPED_TRACE("handle " + std::to_string(handle));
    EXPECT_EQ(fixture::take(sqlr_query(handle, nullptr, 0, 10)), null_with("sql is required"));
    EXPECT_EQ(query(handle, ""), null_with("sql is required"));
    EXPECT_EQ(query(handle, "DELETE FROM t"), null_with(kRejected));
    EXPECT_EQ(query(handle, "SELECT 1; SELECT 2"), null_with(kRejected));
    EXPECT_EQ(query(handle, "SELECT 1"), null_with("invalid handle"));
  }
}

// The classifier is lexical; these pass it and must be stopped by what SQLite
// compiled, before anything runs.
TEST(Query, WritesThatPassClassifierRefusedAfterCompiling) {
  const char *writes[] = {
      "WITH [select] AS (SELECT 1) INSERT INTO t VALUES(100)",
      "WITH [select] AS (SELECT 1) UPDATE t SET x = x + 100",
      "EXPLAIN WITH a AS (SELECT 1) DELETE FROM t",
  };
  auto path = numbers_db("gate.db");
  {
    fixture::Handle h(path, 1);
    for (const char *sql : writes) {
      SCOPED_TRACE(sql);
      ASSERT_EQ(sqlr_classify_sql(sql), SQLR_SQL_READ);
      EXPECT_EQ(query(h, sql), null_with(kRejected));
      EXPECT_EQ(started_at(h), 0);
    }
    EXPECT_NE(query(h, "EXPLAIN SELECT 1").find("\"columns\":[\"addr\",\"opcode\""),
              std::string::npos);
    EXPECT_NE(query(h, "EXPLAIN QUERY PLAN SELECT * FROM t").find("\"columns\":[\"id\",\"parent\""),
              std::string::npos);
  }
  EXPECT_EQ(fixture::scalar(path, "SELECT group_concat(x) FROM t"), "1,2,3,4,5");
}

TEST(Query, FailuresAfterArmingLeaveSlotIdleAndUsable) {
  struct Case {
    const char *sql;
    const char *error;
  } cases[] = {
      {"SELECT * FROM missing", "prepare failed: no such table: missing"},
      {"SELECT x FROM t WHERE", "prepare failed: incomplete input"},
      {"SELECT abs(-9223372036854775807 - x) FROM t", "query failed: integer overflow"},
      {"SELECT 1e999", "failed to serialize JSON: row 1, column \"1e999\": " "a REAL that is not finite (SQLR_PAGE_EXACT_VALUES keeps it)"},
  };
  fixture::Handle h(numbers_db("idle.db"), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(query(h, c.sql), null_with(c.error));
    EXPECT_EQ(started_at(h), 0);
    EXPECT_EQ(query(h, "SELECT count(*) AS n FROM t"),
              "{\"columns\":[\"n\"],\"rows\":[{\"n\":5}],\"offset\":0,\"limit\":100000,"
              "\"returned\":1}");
  }
}

// Row 4 raises an error when SQLite produces it, which shows which rows are
// produced: every skipped row, the page, and exactly one row past a full page.
TEST(Query, OneRowPastFullPageIsProduced) {
  const char *sql =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 10) "
      "SELECT CASE WHEN x = 4 THEN abs(-9223372036854775804 - x) ELSE x END AS v FROM c";
  struct Case {
    int32_t offset, limit;
    const char *rows;  // nullptr: the call fails
  } cases[] = {
      {0, 2, "{\"v\":1},{\"v\":2}"},  // row 3 is the one past; row 4 never produced
      {2, 0, ""},                    // limit 0 still produces offset + 1 rows
      {0, 3, nullptr},               // the full page is lost to the row past it
      {1, 2, nullptr},
      {3, 0, nullptr},
      {4, 1, nullptr},  // skipped rows are produced in full
      {3, 1, nullptr},  // the page itself holds row 4
  };
  fixture::Handle h(numbers_db("steps.db"), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " limit " + std::to_string(c.limit));
    const std::string got = query(h, sql, c.offset, c.limit);
    if (c.rows == nullptr) {
      EXPECT_EQ(got, null_with("query failed: integer overflow"));
    } else {
      EXPECT_EQ(got, "{\"columns\":[\"v\"],\"rows\":[" + std::string(c.rows) + "],\"offset\":" +
                         std::to_string(c.offset) + ",\"limit\":" + std::to_string(c.limit) +
                         ",\"returned\":" + std::to_string(c.limit) + "}");
    }
  }
}

TEST(QueryWatchdog, InterruptCancelsRunningQueryAndHandleRecovers) {
  fixture::Handle h(numbers_db("cancel.db"), 0);
  sqlr_conn *slot = slot_of(h);
  ASSERT_NE(slot, nullptr);

  auto running = query_async(h, kEndless);
  ASSERT_TRUE(wait_armed(slot));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_EQ(sqlr_interrupt(h), 0);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(5));
  EXPECT_EQ(running.get(), null_with("operation cancelled"));
  EXPECT_EQ(slot->started_at.load(), 0);

  // The next query arms afresh: a long one passes many watchdog checks, so a
  // cancel that outlived its operation would stop it.
  const char *long_count =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 200000) "
      "SELECT count(*) AS n FROM c";
  const std::string counted =
      "{\"columns\":[\"n\"],\"rows\":[{\"n\":200000}],\"offset\":0,\"limit\":100000,"
      "\"returned\":1}";
  EXPECT_EQ(query(h, long_count), counted);
  // An interrupt of an idle handle is dropped as well.
  ASSERT_EQ(sqlr_interrupt(h), 0);
  EXPECT_EQ(query(h, long_count), counted);
}

// The clock is moved back instead of waiting: the slot is stable for the
// handle's life, and the watchdog reads started_at at each check.
TEST(QueryWatchdog, QueryPastTimeLimitIsStopped) {
  fixture::Handle h(numbers_db("clock.db"), 0);
  sqlr_conn *slot = slot_of(h);
  ASSERT_NE(slot, nullptr);

  auto running = query_async(h, kEndless);
  ASSERT_TRUE(wait_armed(slot));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  slot->started_at.store(static_cast<int64_t>(time(nullptr)) - (SQLR_OP_TIMEOUT_SECS + 1));
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(running.get(), null_with("operation timed out after 30 seconds"));
  EXPECT_EQ(slot->started_at.load(), 0);
  EXPECT_EQ(query(h, "SELECT 1 AS one"),
            "{\"columns\":[\"one\"],\"rows\":[{\"one\":1}],\"offset\":0,\"limit\":100000,"
            "\"returned\":1}");
}

// The size cap. Large texts are checked by length and ends rather than copied.

constexpr size_t kCap = SQLR_MAX_JSON_BYTES;

std::string repeat_sql(size_t n, const char *ch) {
  return "SELECT printf('%.*c', " + std::to_string(n) + ", '" + ch + "') AS v";
}

TEST(QueryCap, OversizePagesRefused) {
  const char *cases[] = {
      // About 200 MB of text in 100000 rows.
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 100000) "
      "SELECT x, printf('%.*c', 2000, 'x') AS s FROM c",
      // 80 MB of bytes fit, but their base64 text does not.
      "SELECT zeroblob(80000000) AS b",
  };
  fixture::Handle h(numbers_db("cap.db"), 0);
  for (const char *sql : cases) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(query(h, sql), null_with("JSON result exceeds 100MB limit"));
    EXPECT_EQ(started_at(h), 0);
  }
}

TEST(QueryCap, TextOfExactlyCapLengthReturned) {
  fixture::Handle h(numbers_db("boundary.db"), 0);
  // With one-digit counts the running bound equals the text's length, so both
  // the bound and the final check meet the cap exactly. printf repeats the
  // character at least once, so the frame is measured around one letter.
  const std::string one = fixture::take(sqlr_query(h, repeat_sql(1, "x").c_str(), 0, 1));
  ASSERT_EQ(one,
            "{\"columns\":[\"v\"],\"rows\":[{\"v\":\"x\"}],\"offset\":0,\"limit\":1,"
            "\"returned\":1}");
  const size_t n = kCap - (one.size() - 1);

  std::unique_ptr<char, decltype(&sqlr_free_string)> owned(
      sqlr_query(h, repeat_sql(n, "x").c_str(), 0, 1), &sqlr_free_string);
  const char *text = owned.get();
  ASSERT_NE(text, nullptr) << sqlr_last_error();
  ASSERT_EQ(std::strlen(text), kCap);
  const size_t open = one.find("\"x\"") + 1;
  const std::string close = one.substr(open + 1);
  EXPECT_EQ(std::string(text, open), one.substr(0, open));
  EXPECT_EQ(text[open + n - 1], 'x');
  EXPECT_EQ(std::string(text + open + n), close);
  owned.reset();

  EXPECT_EQ(query(h, repeat_sql(n + 1, "x").c_str(), 0, 1),
            null_with("JSON result exceeds 100MB limit"));
}

// A page padded by one text (the first row's "pad", NULL in the others) to
// exactly the cap's length, after whatever the select list puts before it.
struct CapCase {
  const char *what;
  std::string select_list;
  int rows;
  int32_t offset, limit;
  uint32_t flags = 0;  // through sqlr_query_params when set
};

// The page of exactly the cap's length is returned, one byte more is refused.
template <size_t N>
void expect_exact_cap(const CapCase (&cases)[N]) {
  fixture::Handle h(numbers_db("exact.db"), 0);
  for (const CapCase &c : cases) {
    SCOPED_TRACE(c.what);
    const auto sql = [&](size_t pad) {
      return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT " +
             std::to_string(c.offset + c.rows) + ") SELECT " + c.select_list +
             ", CASE WHEN x = " + std::to_string(c.offset + 1) + " THEN printf('%.*c', " +
             std::to_string(pad) + ", 'x') END AS pad FROM c";
    };
    const auto run = [&](size_t pad) {
      const std::string text = sql(pad);
      return c.flags == 0
                 ? sqlr_query(h, text.c_str(), c.offset, c.limit)
                 : sqlr_query_params(h, text.c_str(), nullptr, c.offset, c.limit, c.flags);
    };
    const std::string one = fixture::take(run(1));
    ASSERT_EQ(one.rfind("{\"columns\":", 0), 0u) << one.substr(0, 200);
    const size_t n = kCap - (one.size() - 1);
    std::unique_ptr<char, decltype(&sqlr_free_string)> text(run(n), &sqlr_free_string);
    ASSERT_NE(text.get(), nullptr) << sqlr_last_error();
    ASSERT_EQ(std::strlen(text.get()), kCap);
    EXPECT_EQ(std::string(text.get() + kCap - 1000), one.substr(one.size() - 1000));
    text.reset();
    EXPECT_EQ(fixture::take(run(n + 1)), null_with("JSON result exceeds 100MB limit"));
  }
}

// The running count is exact for every kind of value.
TEST(QueryCap, PagesOfExactlyCapLengthReturnedWhateverTheValues) {
  SQLR_SKIP_UNDER_TSAN();
  const CapCase cases[] = {
      {"reals", "x/7.0 AS r, -x*1e300 AS big, x*5e-324 AS tiny, x*1e15 AS whole, -0.0 AS z", 3000,
       0, -1},
      {"escapes quoted here",
       "printf('%.*c', 50, char(1)) AS c, printf('%.*c', 20, '\"') AS q,"
       " 'caf\xc3\xa9\t\\\n' AS t",
       3000, 0, -1},
      {"escapes of a text left to the writer",
       "CASE WHEN x = 2 THEN printf('%.*c', 1100000, char(1)) || '\"\xe6\x97\xa5' END AS long", 3,
       0, -1},
      {"names to escape", "x AS \"a\"\"b\", x AS \"\t\", x AS \"\xc3\xa9\x01\"", 3000, 0, -1},
      {"counts of several digits", "x AS i, x/3.0 AS r", 30000, 12345, 99999},
  };
  expect_exact_cap(cases);
}

// And for what every page option writes.
TEST(QueryCap, PagesOfExactlyCapLengthReturnedWithEveryPageOption) {
  SQLR_SKIP_UNDER_TSAN();
  const CapCase cases[] = {
      {"more: true", "x AS i", 3000, 5, 2000, SQLR_PAGE_MORE},
      {"more: false", "x AS i", 3000, 5, -1, SQLR_PAGE_MORE},
      {"BLOB objects", "zeroblob(x % 5) AS b, substr(x'0001ff02', 1 + x % 3) AS c, x'' AS e",
       3000, 0, -1, SQLR_PAGE_BLOB_OBJECTS},
      {"big integers as strings",
       "x * 3000000000000000 AS big, -x - 9007199254740990 AS edge, 9007199254740991 - x AS safe",
       3000, 0, -1, SQLR_PAGE_BIG_INTS_AS_STRINGS},
      {"lenient values",
       "CAST(x'61FF' AS TEXT) || x AS bad, 1e999 AS inf, -1e999 * x AS ninf,"
       " CAST(x'E282' AS TEXT) AS cut, CAST(x'22FF01' AS TEXT) AS esc",
       3000, 0, -1, SQLR_PAGE_LENIENT},
      {"lenient text left to the writer",
       "CASE WHEN x = 2 THEN printf('%.*c', 1100000, char(1)) || CAST(x'FFE282' AS TEXT) END"
       " AS long",
       3, 0, -1, SQLR_PAGE_LENIENT},
      {"every option",
       "x * 3000000000000000 AS i, substr(x'0001ff02', 1 + x % 3) AS b, 1e999 AS r,"
       " CAST(x'FF' AS TEXT) AS t",
       3000, 7, 2000, 15},
      {"rows as arrays",
       "x AS i, x/7.0 AS r, 'caf\xc3\xa9\t' AS t, substr(x'0001ff02', 1 + x % 3) AS b, NULL AS n,"
       " x AS \"a\"\"b\"",
       3000, 0, -1, SQLR_PAGE_ROWS_AS_ARRAYS},
      {"rows as arrays, a text left to the writer",
       "x AS i, CASE WHEN x = 2 THEN printf('%.*c', 1100000, char(1)) END AS long, x AS j", 3, 0,
       -1, SQLR_PAGE_ROWS_AS_ARRAYS},
      {"every option, rows as arrays",
       "x * 3000000000000000 AS i, substr(x'0001ff02', 1 + x % 3) AS b, 1e999 AS r,"
       " CAST(x'FF' AS TEXT) AS t",
       3000, 7, 2000, 31},
  };
  expect_exact_cap(cases);
}

// Each quotation mark is written as two bytes, so only the finished text shows
// that the page is too long.
TEST(QueryCap, EscapesPushingTextPastCapRefused) {
  fixture::Handle h(numbers_db("escapes.db"), 0);
  const size_t n = 60000000;
  ASSERT_LT(n + 100, kCap);
  ASSERT_GT(2 * n, kCap);
  EXPECT_EQ(query(h, repeat_sql(n, "\"").c_str()), null_with("JSON result exceeds 100MB limit"));
}

}  // namespace
