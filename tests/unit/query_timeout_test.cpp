// The 30-second limit end to end, on the real clock. Kept in its own program
// so that its half minute runs beside the other tests.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "fixture.h"

TEST(QueryTimeout, QueryRunningPastLimitFailsWithTimeout) {
  auto path = fixture::make_db("timeout.db", "CREATE TABLE t(x);");
  fixture::Handle h(path, 0);
  const auto started = std::chrono::steady_clock::now();
  auto running = std::async(std::launch::async, [&h] {
    return fixture::take(sqlr_query(
        h, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c",
        0, -1));
  });
  // Well inside the test's own time-out; a cancel then ends a query the watchdog missed.
  if (running.wait_for(std::chrono::seconds(80)) != std::future_status::ready) {
    sqlr_interrupt(h);
    FAIL() << "query still running after 80 s: " << running.get();
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(running.get(), "<null: operation timed out after 30 seconds>");
  char text[SQLR_ERR_CAP];
  EXPECT_EQ(sqlr_handle_error(h, text, sizeof text), SQLR_ERR_TIMEOUT);
  EXPECT_STREQ(text, "operation timed out after 30 seconds");
  // Whole-second clock: the stop comes between 29 and 31 seconds after arming.
  EXPECT_GE(elapsed, std::chrono::seconds(28));
  EXPECT_LT(elapsed, std::chrono::seconds(60));
  EXPECT_EQ(fixture::take(sqlr_query(h, "SELECT 1 AS one", 0, 1)),
            "{\"columns\":[\"one\"],\"rows\":[{\"one\":1}],\"offset\":0,\"limit\":1,\"returned\":1}");
}

// SQLite checks the clock only at jumps of its program; this statement has
// none, so the limit holds only through the stop at its next large
// allocation. Each term makes 30 MB of random bytes and their 60 MB of hex
// (90 ms on a fast machine), 990 of them (near the expression depth limit):
// well past the limit on any machine, with under 100 MB live at a time.
TEST(QueryTimeout, LoopFreeStatementStoppedAtLimit) {
  std::string sql = "SELECT ";
  for (int i = 0; i < 990; ++i) {
    if (i > 0) sql += " + ";
    sql += "length(hex(randomblob(" + std::to_string(30000000 + i) + "+x)))";
  }
  sql += " AS n FROM t";
  fixture::Handle h(fixture::make_db("loop_free.db", "CREATE TABLE t(x); INSERT INTO t VALUES (0);"),
                    0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fixture::take(sqlr_query(h, sql.c_str(), 0, -1)),
            "<null: operation timed out after 30 seconds>");
  EXPECT_EQ(sqlr_last_error_code(), SQLR_ERR_TIMEOUT);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, std::chrono::seconds(28));
  EXPECT_LT(elapsed, std::chrono::seconds(45));
}
