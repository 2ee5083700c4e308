// The handle registry, the watchdog and sqlr_interrupt.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "error.h"
#include "registry.h"
#include "stop.h"

namespace {

using fixture::take;

std::string sample_db() {
  return fixture::make_db("registry.db",
                          "CREATE TABLE t(id INTEGER PRIMARY KEY, v); "
                          "INSERT INTO t(v) VALUES (1),(2);");
}

// A slot reserved the way sqlr_open reserves one before its file is opened:
// in use, no connection. Released at the end of the scope.
class Reserved {
 public:
  Reserved() {
    sqlr::RegistryLock lock;
    handle_ = sqlr_alloc_handle();
    slot_ = sqlr_conn_get(handle_);
  }
  ~Reserved() {
    sqlr::RegistryLock lock;
    sqlr_release_handle(handle_);
  }
  Reserved(const Reserved &) = delete;
  Reserved &operator=(const Reserved &) = delete;
  int32_t handle() const { return handle_; }
  sqlr_conn *slot() const { return slot_; }

 private:
  int32_t handle_ = -1;
  sqlr_conn *slot_ = nullptr;
};

sqlr_conn *locked_get(int32_t handle) {
  sqlr::RegistryLock lock;
  return sqlr_conn_get(handle);
}

void close_all(std::vector<int32_t> &handles) {
  for (int32_t h : handles) sqlr_close(h);
  handles.clear();
}

// Every entry point refuses a handle that names no open database, and the
// ones that do not report errors leave an earlier text in place.
void expect_refused_everywhere(int32_t h) {
  EXPECT_EQ(take(sqlr_tables(h)), "<null: invalid handle>");
  EXPECT_EQ(take(sqlr_schema(h, "t")), "<null: invalid handle>");
  EXPECT_EQ(take(sqlr_query(h, "SELECT 1", 0, 10)), "<null: invalid handle>");
  EXPECT_EQ(sqlr_exec(h, "DELETE FROM t"), -1);
  EXPECT_STREQ(sqlr_last_error(), "invalid handle");

  sqlr_set_error("earlier");
  EXPECT_EQ(sqlr_interrupt(h), -1);
  sqlr_close(h);
  EXPECT_STREQ(sqlr_last_error(), "earlier");
}

TEST(Registry, HandlesThatNameNoOpenDatabaseAreRefused) {
  const std::string path = sample_db();
  int32_t closed = sqlr_open(path.c_str(), 1);
  ASSERT_EQ(closed, 0);
  sqlr_close(closed);

  struct Case {
    const char *what;
    int32_t handle;
  };
  const Case cases[] = {
      {"minus one", -1},
      {"one past the table", SQLR_MAX_CONNS},
      {"most negative", INT32_MIN},
      {"most positive", INT32_MAX},
      {"never opened", 17},
      {"closed", closed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    expect_refused_everywhere(c.handle);
    EXPECT_EQ(locked_get(c.handle), nullptr);
    {
      sqlr::RegistryLock lock;
      sqlr_release_handle(c.handle);  // out of range or free: nothing happens
    }
  }

  // None of the above reserved or broke anything.
  fixture::Handle h(path, 0);
  EXPECT_EQ(h.get(), 0);
  EXPECT_EQ(take(sqlr_tables(h)), "[\"t\"]");
}

TEST(Registry, SixtyFourHandlesAndLowestFreeNumberFirst) {
  const std::string path = sample_db();
  std::vector<int32_t> open;
  for (int32_t i = 0; i < SQLR_MAX_CONNS; ++i) {
    const int32_t h = sqlr_open(path.c_str(), 0);
    ASSERT_EQ(h, i) << sqlr_last_error();
    open.push_back(h);
  }
  EXPECT_EQ(take(sqlr_tables(63)), "[\"t\"]");

  EXPECT_EQ(sqlr_open(path.c_str(), 0), -1);
  EXPECT_STREQ(sqlr_last_error(), "too many open databases (max 64)");
  {
    sqlr::RegistryLock lock;
    EXPECT_EQ(sqlr_alloc_handle(), -1);
  }

  // Freed numbers come back lowest first.
  sqlr_close(40);
  sqlr_close(5);
  sqlr_close(3);
  EXPECT_EQ(sqlr_open(path.c_str(), 0), 3);
  EXPECT_EQ(sqlr_open(path.c_str(), 0), 5);
  EXPECT_EQ(sqlr_open(path.c_str(), 0), 40);
  EXPECT_EQ(sqlr_open(path.c_str(), 0), -1);

  close_all(open);
  const int32_t again = sqlr_open(path.c_str(), 0);
  EXPECT_EQ(again, 0);
  sqlr_close(again);
}

TEST(Registry, ConcurrentOpensNeverShareASlot) {
  const std::string path = sample_db();
  constexpr int kThreads = 8;
  std::vector<std::vector<int32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < SQLR_MAX_CONNS / kThreads; ++i)
        got[t].push_back(sqlr_open(path.c_str(), 0));
    });
  }
  for (auto &th : threads) th.join();

  std::vector<int32_t> all;
  for (auto &v : got) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  std::vector<int32_t> expected(SQLR_MAX_CONNS);
  for (int32_t i = 0; i < SQLR_MAX_CONNS; ++i) expected[i] = i;
  EXPECT_EQ(all, expected);

  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { close_all(got[t]); });
  }
  for (auto &th : threads) th.join();
  const int32_t h = sqlr_open(path.c_str(), 0);
  EXPECT_EQ(h, 0);
  sqlr_close(h);
}

TEST(Registry, ReservedAgainSlotStartsAllZero) {
  int32_t first;
  {
    Reserved r;
    ASSERT_GE(r.handle(), 0);
    first = r.handle();
    sqlr_conn *s = r.slot();
    s->writable = 1;
    s->db = reinterpret_cast<sqlite3 *>(uintptr_t{0x10});  // never used: released below
    s->started_at.store(12345);
    s->cancelled.store(1);
  }
  EXPECT_EQ(locked_get(first), nullptr);

  Reserved again;
  ASSERT_EQ(again.handle(), first);
  const sqlr_conn *s = again.slot();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->in_use, 1);
  EXPECT_EQ(s->writable, 0);
  EXPECT_EQ(s->db, nullptr);
  EXPECT_EQ(s->started_at.load(), 0);
  EXPECT_EQ(s->cancelled.load(), 0);
}

TEST(Registry, OpeningSlotIsNoOpenHandle) {
  const std::string path = sample_db();
  Reserved opening;
  ASSERT_EQ(opening.handle(), 0);
  EXPECT_EQ(locked_get(0), opening.slot());  // the lookup itself ignores db

  EXPECT_EQ(take(sqlr_tables(0)), "<null: invalid handle>");
  EXPECT_EQ(take(sqlr_schema(0, "t")), "<null: invalid handle>");
  EXPECT_EQ(take(sqlr_query(0, "SELECT 1", 0, 1)), "<null: invalid handle>");
  EXPECT_EQ(sqlr_exec(0, "DELETE FROM t"), -1);
  EXPECT_STREQ(sqlr_last_error(), "invalid handle");
  sqlr_set_error("earlier");
  EXPECT_EQ(sqlr_interrupt(0), -1);
  EXPECT_STREQ(sqlr_last_error(), "earlier");

  // A concurrent open skips the reserved number.
  {
    fixture::Handle h(path, 0);
    EXPECT_EQ(h.get(), 1);
  }

  // Closing an opening slot frees it.
  sqlr_close(0);
  EXPECT_EQ(locked_get(0), nullptr);
}

// How the watchdog answers for one slot state. started_at is either a fixed
// value or relative to the clock read just before the call.
struct WatchdogCase {
  const char *what;
  int32_t cancelled;
  bool relative;
  int64_t started;
  int32_t expect;
};

TEST(Watchdog, StopsOnCancelOrAfterThirtyWholeSeconds) {
  const WatchdogCase cases[] = {
      {"idle", 0, false, 0, 0},
      {"negative start", 0, false, -5, 0},
      {"just armed", 0, true, 0, 0},
      {"29 seconds", 0, true, -29, 0},
      {"30 seconds", 0, true, -30, 1},
      {"long past", 0, false, 1, 1},
      {"start in the future", 0, true, 100, 0},
      {"cancelled while idle", 1, false, 0, 1},
      {"cancelled just armed", 1, true, 0, 1},
      {"cancelled and timed out", 1, true, -30, 1},
  };
  Reserved r;
  ASSERT_NE(r.slot(), nullptr);
  for (const WatchdogCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Retried when the clock ticks during the call, so the case is exact.
    for (;;) {
      const int64_t now = static_cast<int64_t>(time(nullptr));
      r.slot()->cancelled.store(c.cancelled);
      r.slot()->started_at.store(c.relative ? now + c.started : c.started);
      const int32_t got = sqlr_progress_cb(r.slot());
      if (static_cast<int64_t>(time(nullptr)) != now) continue;
      EXPECT_EQ(got, c.expect);
      break;
    }
  }
  EXPECT_EQ(sqlr_progress_cb(nullptr), 1);
}

TEST(Watchdog, InterruptOnIdleHandleDoesNotReachTheNextOperation) {
  fixture::Handle h(sample_db(), 0);
  sqlr_set_error("earlier");
  EXPECT_EQ(sqlr_interrupt(h), 0);
  EXPECT_STREQ(sqlr_last_error(), "earlier");
  EXPECT_EQ(locked_get(h)->cancelled.load(), 1);

  EXPECT_EQ(take(sqlr_tables(h)), "[\"t\"]");
  EXPECT_EQ(sqlr_interrupt(h), 0);
  EXPECT_EQ(take(sqlr_query(h, "SELECT count(*) AS n FROM t", 0, 10)),
            "{\"columns\":[\"n\"],\"rows\":[{\"n\":2}],\"offset\":0,\"limit\":10,\"returned\":1}");
  EXPECT_STREQ(sqlr_last_error(), "");
}

// The progress handler is installed on every connection: a start time pushed
// into the past stops a statement that would otherwise never end, reported as
// a timeout because nobody cancelled it.
TEST(Watchdog, StaleStartTimeStopsARunningStatement) {
  fixture::Handle h(sample_db(), 0);
  sqlr_conn *slot = locked_get(h);
  ASSERT_NE(slot, nullptr);

  std::atomic<bool> done{false};
  std::string result;
  std::thread runner([&] {
    result = take(sqlr_query(
        h, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c",
        0, 10));
    done = true;
  });
  // Arming overwrites the start time, so keep pushing it back until the
  // statement ends; cancel after a generous bound so a fault cannot hang.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done) {
    slot->started_at.store(1);
    if (std::chrono::steady_clock::now() > give_up) sqlr_interrupt(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  runner.join();
  slot->started_at.store(0);

  EXPECT_EQ(result, "<null: operation timed out after 30 seconds>");
  EXPECT_EQ(take(sqlr_tables(h)), "[\"t\"]");  // the handle stays usable
}

}  // namespace
