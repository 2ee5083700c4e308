// A time limit per handle: set by the host in milliseconds, for every later
// operation on the handle, a wait for a locked database included.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "fixture.h"

namespace {

using fixture::take;
using Clock = std::chrono::steady_clock;

constexpr char kEndless[] =
    "SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) "
    "SELECT x FROM c)";

std::string db_path() {
  static const std::string path =
      fixture::make_db("time_limit.db", "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);");
  return path;
}

TEST(TimeLimit, ValuesAndHandles) {
  fixture::Handle h(db_path(), 0);
  EXPECT_EQ(take(sqlr_query(h, "SELECT * FROM nothing_here", 0, 1)).substr(0, 7), "<null: ");
  const std::string before = sqlr_last_error();
  struct Case {
    int32_t handle, ms, want;
  };
  const Case cases[] = {
      {h, 1, 0},    {h, 30000, 0}, {h, 250, 0},      {h, 0, -1},      {h, -5, -1},
      {h, 30001, -1}, {-1, 100, -1}, {63, 100, -1}, {SQLR_MAX_CONNS, 100, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.handle) + " " + std::to_string(c.ms));
    EXPECT_EQ(sqlr_set_time_limit(c.handle, c.ms), c.want);
    EXPECT_EQ(sqlr_last_error(), before);  // never touched
  }
}

// Each operation that runs past the host's limit ends a little after it, with
// the limit in its message; a handle opened again under the same number
// starts at the default.
TEST(TimeLimit, OperationsStopAtTheHostsLimit) {
  const std::string path = db_path();
  struct Op {
    const char *name;
    std::function<std::string(int32_t)> run;
  };
  const Op ops[] = {
      {"query", [](int32_t h) { return take(sqlr_query(h, kEndless, 0, 10)); }},
      {"query with params",
       [](int32_t h) { return take(sqlr_query_params(h, kEndless, "[]", 0, 10, SQLR_PAGE_MORE)); }},
      {"cursor page",
       [](int32_t h) {
         const int32_t c = sqlr_cursor_open(h, kEndless, nullptr);
         std::string page = take(sqlr_cursor_next(c, 10, 0));
         sqlr_cursor_close(c);
         return page;
       }},
      {"exec",
       [](int32_t h) {
         const int32_t n = sqlr_exec(h, (std::string("UPDATE t SET x = x WHERE (") + kEndless +
                                         ") > 0")
                                            .c_str());
         return n < 0 ? std::string("<null: ") + sqlr_last_error() + ">" : std::to_string(n);
       }},
  };
  for (int32_t limit : {1, 50, 1000}) {
    for (const Op &op : ops) {
      SCOPED_TRACE(std::string(op.name) + ", " + std::to_string(limit) + " ms");
      fixture::Handle h(path, 1);
      ASSERT_EQ(sqlr_set_time_limit(h, limit), 0);
      const auto start = Clock::now();
      EXPECT_EQ(op.run(h), "<null: operation timed out after " + std::to_string(limit) + " ms>");
      EXPECT_EQ(sqlr_last_error_code(), SQLR_ERR_TIMEOUT);
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      EXPECT_GE(ms, limit - 1);
      // Well past the 20 ms and the watchdog's check, for a loaded machine.
      EXPECT_LT(ms, limit + 500);
      // The next operation runs as usual (given the time an emulated
      // processor needs for it).
      if (SQLR_EMULATED) {
        ASSERT_EQ(sqlr_set_time_limit(h, 30000), 0);
      }
      EXPECT_EQ(take(sqlr_query(h, "SELECT count(*) AS n FROM t", 0, 1)),
                R"({"columns":["n"],"rows":[{"n":2}],"offset":0,"limit":1,"returned":1})");
    }
  }
  // A limit goes with its handle.
  int32_t number = -1;
  {
    fixture::Handle h(path, 0);
    number = h;
    ASSERT_EQ(sqlr_set_time_limit(h, 5), 0);
  }
  fixture::Handle again(path, 0);
  ASSERT_EQ(again.get(), number);
  EXPECT_EQ(take(sqlr_query(again, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c "
                                   "WHERE x < 300000) SELECT count(*) AS n FROM c",
                            0, 1)),
            R"({"columns":["n"],"rows":[{"n":300000}],"offset":0,"limit":1,"returned":1})");
}

// The wait for a locked database counts, and the limit ends it.
TEST(TimeLimit, BusyWaitEndsAtTheLimit) {
  const std::string path = db_path();
  fixture::Handle h(path, 1);
  fixture::LockHolder lock(path);
  ASSERT_TRUE(lock.locked());
  ASSERT_EQ(sqlr_set_busy_timeout(h, 10000), 0);
  ASSERT_EQ(sqlr_set_time_limit(h, 100), 0);
  const auto start = Clock::now();
  EXPECT_EQ(sqlr_exec(h, "UPDATE t SET x = x + 1"), -1);
  EXPECT_STREQ(sqlr_last_error(), "operation timed out after 100 ms");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(ms, 99);
  EXPECT_LT(ms, 600);
}

}  // namespace
