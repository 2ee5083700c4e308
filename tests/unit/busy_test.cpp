// sqlr_set_busy_timeout and the wait for a database another process holds
// locked: how long it waits, and what ends it early.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "fixture.h"
#include "registry.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kScript =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
    "INSERT INTO t VALUES (1, 'a'), (2, 'b');";

sqlr_conn *slot_of(int32_t h) {
  sqlr_conn_lock();
  sqlr_conn *slot = sqlr_conn_get(h);
  sqlr_conn_unlock();
  return slot;
}

// One call that meets the lock, and its answer as text.
struct Call {
  const char *name;
  std::function<std::string(int32_t)> run;
  std::string ok;
  std::string locked;
};

const Call kCalls[] = {
    {"query", [](int32_t h) { return fixture::take(sqlr_query(h, "SELECT v FROM t", 0, 1)); },
     "{\"columns\":[\"v\"],\"rows\":[{\"v\":\"a\"}],\"offset\":0,\"limit\":1,\"returned\":1}",
     "<null: query failed: database is locked>"},
    {"exec",
     [](int32_t h) {
       const int32_t n = sqlr_exec(h, "UPDATE t SET v = 'z' WHERE id = 2");
       return n >= 0 ? std::to_string(n) : "<null: " + std::string(sqlr_last_error()) + ">";
     },
     "1", "<null: exec failed: database is locked>"},
};

TEST(BusyTimeout, AcceptsOnlyOpenHandlesAndValuesInRange) {
  const std::string path = fixture::make_db("busy_args.db", kScript);
  fixture::Handle h(path, 0);
  const int32_t closed = sqlr_open(path.c_str(), 0);
  ASSERT_GE(closed, 0);
  sqlr_close(closed);
  struct Case {
    int32_t handle, ms, want;
  };
  const Case cases[] = {
      {h, 0, 0},           {h, 1, 0},         {h, 30000, 0},   {h, 250, 0},
      {h, -1, -1},         {h, 30001, -1},    {h, INT_MIN, -1}, {h, INT_MAX, -1},
      {-1, 100, -1},       {64, 100, -1},     {INT_MIN, 100, -1}, {closed, 100, -1},
  };
  // Like sqlr_interrupt, it neither sets nor clears the error text.
  ASSERT_EQ(sqlr_query(h, "", 0, 1), nullptr);
  const std::string earlier = sqlr_last_error();
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.handle) + ", " + std::to_string(c.ms));
    EXPECT_EQ(sqlr_set_busy_timeout(c.handle, c.ms), c.want);
    EXPECT_EQ(sqlr_last_error(), earlier);
  }
  // A refused value keeps the last accepted one.
  EXPECT_EQ(slot_of(h)->busy_timeout_ms.load(), 250);
  // A handle number handed out again starts with no wait.
  sqlr_close(h);
  fixture::Handle again(path, 0);
  ASSERT_EQ(again.get(), h.get());
  EXPECT_EQ(slot_of(again)->busy_timeout_ms.load(), 0);
}

// A lock held for 300 ms is outlasted by a 2 s wait; one held until the call
// has returned fails it with SQLite's message, at once with no wait.
TEST(BusyTimeout, WaitsForTheLockOrFailsWhenItsTimeRunsOut) {
  struct Case {
    int32_t ms;
    bool succeeds;
  };
  const Case cases[] = {{0, false}, {50, false}, {2000, true}};
  for (const Call &call : kCalls) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(call.name) + " with " + std::to_string(c.ms) + " ms");
      const std::string path = fixture::make_db(std::string("busy_wait_") + call.name + ".db", kScript);
      fixture::Handle h(path, 1);
      ASSERT_EQ(sqlr_set_busy_timeout(h, c.ms), 0);
      fixture::LockHolder lock(path, c.succeeds ? 300 : -1);
      ASSERT_TRUE(lock.locked());
      const auto started = Clock::now();
      EXPECT_EQ(call.run(h), c.succeeds ? call.ok : call.locked);
      const auto elapsed = Clock::now() - started;
      if (c.ms == 50) {
        EXPECT_GE(elapsed, std::chrono::milliseconds(50));
      }
      EXPECT_LT(elapsed, std::chrono::seconds(10));
    }
  }
}

// A cancel, or the operation's time limit passing, ends the wait long
// before its own 20 s, with the operation's stop message; the handle then
// works as before.
TEST(BusyTimeout, CancelAndTimeLimitEndTheWait) {
  struct Stop {
    const char *name;
    std::function<void(int32_t, sqlr_conn *)> stop;
    std::string message;
  };
  const Stop stops[] = {
      {"cancel", [](int32_t h, sqlr_conn *) { ASSERT_EQ(sqlr_interrupt(h), 0); },
       "<null: operation cancelled>"},
      // The clock is moved back instead of waiting half a minute.
      {"time limit",
       [](int32_t, sqlr_conn *slot) {
         slot->started_at.store(static_cast<int64_t>(time(nullptr)) - (SQLR_OP_TIMEOUT_SECS + 1));
       },
       "<null: operation timed out after 30 seconds>"},
  };
  for (const Call &call : kCalls) {
    for (const Stop &s : stops) {
      SCOPED_TRACE(std::string(call.name) + ", " + s.name);
      const std::string path = fixture::make_db(std::string("busy_stop_") + call.name + ".db", kScript);
      fixture::Handle h(path, 1);
      sqlr_conn *slot = slot_of(h);
      ASSERT_EQ(sqlr_set_busy_timeout(h, 20000), 0);
      {
        fixture::LockHolder lock(path);
        ASSERT_TRUE(lock.locked());
        auto running = std::async(std::launch::async, [&] { return call.run(h); });
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (slot->started_at.load() == 0 && Clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Well into the wait, past its longest pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        const auto stopped = Clock::now();
        s.stop(h, slot);
        ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(1));
        EXPECT_EQ(running.get(), s.message);
        EXPECT_EQ(slot->started_at.load(), 0);
      }
      EXPECT_EQ(call.run(h), call.ok);
    }
  }
}

}  // namespace
