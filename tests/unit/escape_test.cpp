// Hostile statements and files that today escape the cancel, the time limit
// or the heap's sharing: one table, each case run in a child process of its
// own under caps on its address space and file sizes, with its own small
// fixture (tests/support/hostile.h). A case answers the way its row says:
// the cancel (sent from another thread a moment in) ends the call within
// kCancelBound, the time limit ends it with its message, or the call on
// another handle goes through.
//
// A case marked `holds = false` escapes today: it is skipped, so that
// `make test` stays short; the row is flipped once the bound that mends it
// is in. SQLR_HOSTILE_ALL=1 runs every row, each stopped by an alarm in its
// child when it outlives its bound, and prints what each did.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <thread>

#include "fixture.h"
#include "hostile.h"

namespace {

using Clock = std::chrono::steady_clock;

// SQLite should answer a cancel within a few of its instructions; the bound
// leaves room for a loaded two-core machine.
constexpr int kCancelBoundMs = 1000;
// The time limit is 30 s; the time-out must come within two seconds more.
constexpr int kTimeLimitBoundMs = (SQLR_OP_TIMEOUT_SECS + 2) * 1000;
constexpr int kOtherHandleBoundMs = 10000;
constexpr rlim_t kAddressSpace = rlim_t{3} << 30;
constexpr rlim_t kFileSize = rlim_t{256} << 20;

enum class Expect {
  cancelled,      // "operation cancelled", within kCancelBoundMs of the cancel
  timed_out,      // "operation timed out after 30 seconds", within kTimeLimitBoundMs
  refused_fast,   // the call fails on its own within kCancelBoundMs, no cancel sent
  bounded,        // the call fails by a bound of the library, not by the child's file cap
  others_work,    // the handle's work leaves another handle's ordinary calls working
  answered,       // the library's linear version answers before the cancel (or the
                  // cancel ends it within kCancelBoundMs)
};

enum class Call { query, describe, exec, open, shm_locked_query, cursors_then_others };

// The cancel goes out once a case's values are made (their allocations
// would meet it otherwise), 200 ms in by default.
struct Case {
  const char *name;
  bool holds;  // answers as expected on today's library
  Expect expect;
  Call call;
  std::function<std::string()> file;  // builds the fixture, gives its path ("" for a plain file)
  std::function<std::string()> sql;
  int cancel_after_ms = 200;
  const char *message = nullptr;  // the refusal's exact text, where it is known
  rlim_t file_cap = kFileSize;    // the child's largest file
};

struct Outcome {
  std::string message;  // the error text, "<answer>" for a text or a count
  long after_ms = -1;   // from the cancel (or the call's start when none is sent) to the answer
  long peak_kib = 0;    // the child's peak resident size
  bool hung = false;    // stopped by the child's alarm
};

std::string plain_file() {
  return fixture::make_db("plain.db",
                          "CREATE TABLE t(x); INSERT INTO t VALUES(1);"
                          "CREATE TABLE rows(id INTEGER PRIMARY KEY, v TEXT);"
                          "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c LIMIT 1000)"
                          "  INSERT INTO rows SELECT i, printf('row %d', i) FROM c;"
                          "CREATE TABLE sortme(v TEXT);"
                          "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c LIMIT 100000)"
                          "  INSERT INTO sortme SELECT hex(randomblob(50)) FROM c;");
}

long since_ms(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

std::string answer_of(char *text) {
  const bool ok = text != nullptr;
  sqlr_free_string(text);
  return ok ? "<answer>" : sqlr_last_error();
}

// On another handle, the calls every host makes: an open, a 1,000-row page,
// a 2 MB value and a sort of 10 MB. The first failure's message, or
// "<answer>".
std::string ordinary_calls(const std::string &plain) {
  const int32_t h = sqlr_open(plain.c_str(), 0);
  if (h < 0) return std::string("open: ") + sqlr_last_error();
  const char *calls[] = {
      "SELECT * FROM rows",
      "SELECT printf('%.*c', 2000000, 'v') AS v",
      "SELECT v FROM sortme ORDER BY v DESC",
  };
  std::string out = "<answer>";
  for (const char *sql : calls) {
    const std::string got = answer_of(sqlr_query(h, sql, 0, 1000));
    if (got != "<answer>") {
      out = std::string(sql) + ": " + got;
      break;
    }
  }
  sqlr_close(h);
  return out;
}

// A cursor on one handle stopped on a row, so that SQLite keeps the row's
// value; true when it holds one.
bool hold_row(int32_t h, const std::string &sql) {
  const int32_t c = sqlr_cursor_open(h, sql.c_str(), nullptr);
  if (c < 0) return false;
  char *page = sqlr_cursor_next(c, 1, 0);
  const bool held = page != nullptr;
  sqlr_free_string(page);
  return held;
}

// Holds nineteen cursors on one handle, each stopped on a row with a large
// value, then tops the heap up with cursors on 1 MB rows until one is
// refused; then makes the ordinary calls on another handle.
std::string cursors_then_others(const std::string &path, const std::string &sql,
                                const std::string &plain) {
  const int32_t h = sqlr_open(path.c_str(), 0);
  if (h < 0) return std::string("open: ") + sqlr_last_error();
  int held = 0;
  for (int i = 0; i < 19; ++i) held += hold_row(h, sql) ? 1 : 0;
  const std::string small = "SELECT printf('%.*c', 1000000, 'x') AS v FROM (VALUES(1),(2),(3))";
  for (int i = 0; i < 40 && hold_row(h, small); ++i) {
  }
  std::string out = ordinary_calls(plain);
  if (held < 8) out = "only " + std::to_string(held) + " cursors held a row";
  sqlr_close(h);
  return out;
}

// Runs the case's call in this (child) process and writes "ms message".
std::string run_call(const Case &c, const std::string &path, const std::string &sql,
                     const std::string &plain) {
  if (c.call == Call::open) {
    const auto start = Clock::now();
    const int32_t h = sqlr_open(path.c_str(), 0);
    const long ms = since_ms(start);
    const std::string message = h >= 0 ? "<answer>" : sqlr_last_error();
    return std::to_string(ms) + " " + message;
  }
  if (c.call == Call::cursors_then_others) {
    const auto start = Clock::now();
    const std::string message = cursors_then_others(path, sql, plain);
    return std::to_string(since_ms(start)) + " " + message;
  }
  const int32_t h = sqlr_open(path.c_str(), c.call == Call::exec ? 1 : 0);
  if (h < 0) return std::string("-1 open: ") + sqlr_last_error();
  // The -shm exists once the library has the file open; its read marks are
  // then taken elsewhere for the whole call.
  std::unique_ptr<hostile::ByteLocks> locks;
  if (c.call == Call::shm_locked_query) {
    sqlr_free_string(sqlr_query(h, "SELECT count(*) FROM t", 0, 1));
    locks = std::make_unique<hostile::ByteLocks>(path + "-shm", hostile::kShmReadMarks,
                                                 hostile::kShmReadMarkCount);
    if (!locks->locked()) return "-1 could not lock the read marks";
  }
  const bool cancel = c.expect == Expect::cancelled || c.expect == Expect::answered;
  std::atomic<int64_t> cancelled_at{0};
  const auto start = Clock::now();
  std::thread canceller([&] {
    if (!cancel) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(c.cancel_after_ms));
    cancelled_at.store(Clock::now().time_since_epoch().count());
    sqlr_interrupt(h);
  });
  std::string message;
  switch (c.call) {
    case Call::describe:
      message = answer_of(sqlr_describe(h, sql.c_str()));
      break;
    case Call::exec:
      message = sqlr_exec(h, sql.c_str()) >= 0 ? "<answer>" : sqlr_last_error();
      break;
    default:
      message = answer_of(sqlr_query(h, sql.c_str(), 0, -1));
      break;
  }
  const auto ended = Clock::now();
  canceller.join();
  long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(ended - start).count());
  if (cancel) {
    const Clock::time_point sent{Clock::duration{cancelled_at.load()}};
    ms = sent <= ended ? static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               ended - sent)
                                               .count())
                       : -1;  // answered before the cancel went out
  }
  sqlr_close(h);
  return std::to_string(ms) + " " + message;
}

// The alarm that stops a child whose call outlives its bound by far.
int alarm_seconds(Expect e) {
  switch (e) {
    case Expect::timed_out:
      return SQLR_OP_TIMEOUT_SECS + 15;
    case Expect::bounded:
      return 100;  // writing the bound's 2 GiB on a slow disk, under the test's 120 s
    case Expect::others_work:
      return 60;
    default:
      return 15;
  }
}

Outcome run_case(const Case &c) {
  const std::string plain = plain_file();
  const std::string path = c.file ? c.file() : plain;
  const std::string sql = c.sql ? c.sql() : "";
  const fixture::ChildRun run = fixture::run_child(
      [&] {
        // A file cap makes a write fail with EFBIG rather than end the process.
        signal(SIGXFSZ, SIG_IGN);
        if (!SQLR_SANITIZED) {
          const rlimit as{kAddressSpace, kAddressSpace};
          setrlimit(RLIMIT_AS, &as);
        }
        const rlimit fs{c.file_cap, c.file_cap};
        setrlimit(RLIMIT_FSIZE, &fs);
        return run_call(c, path, sql, plain);
      },
      static_cast<unsigned>(alarm_seconds(c.expect)));
  Outcome o;
  o.peak_kib = run.peak_kib;
  if (run.timed_out()) {
    o.hung = true;
    o.message = "<still running after " + std::to_string(alarm_seconds(c.expect)) + " s>";
    return o;
  }
  if (!run.finished()) {
    o.message = "<child died, status " + std::to_string(run.status) + ">";
    return o;
  }
  const std::string &out = run.text;
  const size_t space = out.find(' ');
  o.after_ms = std::atol(out.c_str());
  o.message = space == std::string::npos ? out : out.substr(space + 1);
  return o;
}

const std::string kTimedOut =
    "operation timed out after " + std::to_string(SQLR_OP_TIMEOUT_SECS) + " seconds";

// The named-parameter statement: 8.25 MB of ",:v0000000" names.
constexpr long kNamedParams = 825000;
// Most searches below compare about 10^14 bytes in one instruction.
constexpr long kTen = 10000000;

std::string like_file() { return hostile::like_row_file("like_row.db"); }
std::string tree_file() { return hostile::repeated_child_file("tree.db"); }

const Case kCases[] = {
    {"like_wide_pattern", true, Expect::cancelled, Call::query, nullptr,
     [] { return hostile::like_wide_pattern(200 * 1000 * 1000); }, 800},
    {"like_20000_terms", true, Expect::cancelled, Call::query, like_file,
     [] {
       // An IN list codes each term without a jump back: no interrupt check.
       std::string sql = "SELECT 2 IN(";
       for (int i = 0; i < 20000; ++i) sql += i > 0 ? ",a LIKE b" : "a LIKE b";
       return sql + ") AS n FROM t";
     }},
    {"instr_needle", true, Expect::answered, Call::query, nullptr,
     [] { return hostile::instr_search(3 * kTen, kTen); }, 1000},
    {"replace_pattern", true, Expect::answered, Call::query, nullptr,
     [] { return hostile::replace_search(2 * kTen, kTen); }, 1000},
    {"trim_set", true, Expect::answered, Call::query, nullptr,
     [] { return hostile::trim_search(kTen); }, 1000},
    {"trim_set_time_limit", true, Expect::answered, Call::query, nullptr,
     [] { return hostile::trim_search(kTen); }},
    // The two objects take about a second to make and parse, during which a
    // cancel is met at an allocation: it is sent once the merge runs.
    {"json_patch_members", true, Expect::cancelled, Call::query, nullptr,
     [] { return hostile::json_patch_search(1000000); }, 2500},
    {"generated_column_trim", true, Expect::answered, Call::query,
     [] { return hostile::generated_trim_file("generated.db", kTen); },
     [] { return std::string("SELECT * FROM t"); }, 1000},
    {"check_constraint_trim", true, Expect::answered, Call::exec,
     [] { return hostile::check_trim_file("check.db", kTen); },
     [] { return std::string("UPDATE t SET a = 2"); }, 1000},
    {"dbstat_repeated_child", true, Expect::cancelled, Call::query, tree_file,
     [] { return std::string("SELECT * FROM dbstat WHERE aggregate=1"); }},
    {"count_repeated_child", true, Expect::cancelled, Call::query, tree_file,
     [] { return std::string("SELECT count(*) FROM t"); }},
    {"count_repeated_child_time_limit", true, Expect::timed_out, Call::query, tree_file,
     [] { return std::string("SELECT count(*) FROM t"); }},
    {"named_params_describe", true, Expect::refused_fast, Call::describe, nullptr,
     [] { return hostile::named_params_sql(kNamedParams); }, 0,
     "prepare failed: too many SQL variables"},
    {"named_params_view_open", true, Expect::refused_fast, Call::open,
     [] { return hostile::named_params_view_file("params_view.db", kNamedParams); }, nullptr, 0,
     "database appears corrupt or unreadable: malformed database schema (v) - too many SQL "
     "variables"},
    {"shm_read_marks_locked", true, Expect::cancelled, Call::shm_locked_query,
     [] { return hostile::wal_file("wal.db"); },
     [] { return std::string("SELECT * FROM t"); }},
    {"idle_cursors_drain_heap", true, Expect::others_work, Call::cursors_then_others, nullptr,
     [] {
       return std::string(
           "SELECT printf('%.*c', 12000000, 'x') AS v FROM (VALUES(1),(2),(3))");
     }},
    // The child's files may grow past the library's bound on temporary
    // files (2048 MiB), so that the bound, not the cap, ends the sort.
    {"endless_sort_temp_files", true, Expect::bounded, Call::query, nullptr,
     [] { return hostile::endless_sort(); }, 0, "temporary files exceed 2048 MiB limit",
     rlim_t{3} << 30},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Escape : public testing::TestWithParam<Case> {};

TEST_P(Escape, EndsAsItsRowSays) {
  const Case &c = GetParam();
  const char *all = std::getenv("SQLR_HOSTILE_ALL");
  if (!c.holds && (all == nullptr || all[0] != '1')) {
    GTEST_SKIP() << c.name << " escapes today's bounds (SQLR_HOSTILE_ALL=1 runs it)";
  }
  if (SQLR_TSAN) GTEST_SKIP() << "size-bound work, run without ThreadSanitizer";
  const Outcome o = run_case(c);
  std::printf("[ case     ] %-32s %-6s %6ld ms  peak %7ld KiB  %s\n", c.name,
              c.holds ? "holds" : "escapes", o.after_ms, o.peak_kib, o.message.c_str());
  RecordProperty("after_ms", std::to_string(o.after_ms));
  RecordProperty("peak_kib", std::to_string(o.peak_kib));
  ASSERT_FALSE(o.hung) << o.message;
  switch (c.expect) {
    case Expect::cancelled:
      EXPECT_EQ(o.message, "operation cancelled");
      EXPECT_GE(o.after_ms, 0) << "answered before the cancel";
      EXPECT_LE(o.after_ms, kCancelBoundMs);
      break;
    case Expect::timed_out:
      EXPECT_EQ(o.message, kTimedOut);
      EXPECT_LE(o.after_ms, kTimeLimitBoundMs);
      break;
    case Expect::answered:
      if (o.message != "<answer>") {
        EXPECT_EQ(o.message, "operation cancelled");
      }
      EXPECT_LE(o.after_ms, kCancelBoundMs);
      break;
    case Expect::refused_fast:
      EXPECT_NE(o.message, "<answer>");
      if (c.message != nullptr) {
        EXPECT_EQ(o.message, c.message);
      }
      EXPECT_LE(o.after_ms, kCancelBoundMs);
      break;
    case Expect::bounded:
      EXPECT_NE(o.message, "<answer>");
      EXPECT_EQ(o.message.find("disk I/O error"), std::string::npos) << o.message;
      EXPECT_EQ(o.message.find("disk is full"), std::string::npos) << o.message;
      EXPECT_NE(o.message, kTimedOut);
      if (c.message != nullptr) {
        EXPECT_EQ(o.message, c.message);
      }
      break;
    case Expect::others_work:
      EXPECT_EQ(o.message, "<answer>");
      EXPECT_LE(o.after_ms, kOtherHandleBoundMs);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Hostile, Escape, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
