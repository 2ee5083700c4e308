// The library inside a host's process: forks taken while other threads use
// it, handles a child inherits, and the first version's exported functions
// given a host's own record of a slot.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

extern "C" {
// Exported since the first version, declared here as a host would.
int32_t sqlr_progress_cb(void *slot);
void sqlr_set_interrupt_error(void *slot);
}

namespace {

using fixture::take;

std::string sample_db() {
  static const std::string path = fixture::make_db(
      "process.db",
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 500)"
      " INSERT INTO t SELECT x, printf('row %d', x) FROM c;");
  return path;
}

// What a child does first: open, page, describe, close; 0 when all went
// well. SIGALRM ends a child that hangs.
int child_uses_library(const std::string &path) {
  alarm(10);
  const int32_t h = sqlr_open(path.c_str(), 0);
  if (h < 0) return 2;
  char *page = sqlr_query(h, "SELECT count(*) FROM t", 0, 1);
  char *described = sqlr_describe(h, "SELECT a FROM t WHERE b = ?");
  const bool ok = page != nullptr && described != nullptr;
  sqlr_free_string(page);
  sqlr_free_string(described);
  sqlr_close(h);
  return ok ? 0 : 3;
}

// Six threads open, page, describe, keep cursors, read statistics and close
// all the while, so that at any fork one of them may hold any of the
// library's locks or SQLite's; every child must still get through.
TEST(Fork, ChildOfABusyParentCanAlwaysUseTheLibrary) {
  // A sanitizer's allocator keeps locks of its own that a fork of a threaded
  // process does not take (GCC 12's AddressSanitizer; ThreadSanitizer with
  // die_after_fork=0, as its manual warns): a child of a busy parent may hang
  // in malloc, with or without the library. The lock order of the library's
  // own fork handlers is still checked under ThreadSanitizer by every other
  // test that forks.
  if (SQLR_SANITIZED) GTEST_SKIP() << "the sanitizer's allocator is not fork-safe";
  if (SQLR_EMULATED) {
    GTEST_SKIP() << "qemu's fork of a threaded process is not fork-safe";
  }
  const std::string path = sample_db();
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int t = 0; t < 6; ++t) {
    users.emplace_back([&, t] {
      char buf[64];
      while (!stop.load()) {
        const int32_t h = sqlr_open(path.c_str(), 0);
        if (h < 0) continue;
        sqlr_free_string(sqlr_query(h, "SELECT b FROM t WHERE a > ?1", 0, 20));
        sqlr_free_string(sqlr_query_params(h, "SELECT b FROM t WHERE a > ?", "[400]", 0, 5, 0));
        sqlr_free_string(sqlr_describe(h, "SELECT * FROM t"));
        if (t % 2 == 0) {
          const int32_t c = sqlr_cursor_open(h, "SELECT * FROM t", nullptr);
          sqlr_free_string(sqlr_cursor_next(c, 50, 0));
          sqlr_cursor_close(c);
        }
        sqlr_free_string(sqlr_last_stats(h));
        sqlr_handle_error(h, buf, sizeof buf);
        sqlr_close(h);
      }
    });
  }
  const int children = 150;
  int clean = 0, hung = 0;
  for (int i = 0; i < children; ++i) {
    const pid_t pid = fork();
    if (pid == 0) _exit(child_uses_library(path));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++clean;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) ++hung;
  }
  stop = true;
  for (std::thread &u : users) u.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(clean, children);
}

// A child never works on its parent's connections: each call on an inherited
// handle fails as on a closed one, sqlr_close frees its number without
// touching the connection, and the parent's handle works on as before.
TEST(Fork, InheritedHandlesAreInvalidInTheChild) {
  const std::string path = sample_db();
  fixture::Handle h(path, 0);
  ASSERT_GE(h.get(), 0) << sqlr_last_error();
  const int32_t cursor = sqlr_cursor_open(h, "SELECT a FROM t", nullptr);
  ASSERT_GE(cursor, 0) << sqlr_last_error();
  const std::string first = take(sqlr_cursor_next(cursor, 2, 0));
  int status = 0;
  const std::string report = fixture::in_child(
      [&] {
        std::string out;
        const auto note = [&](const char *what, bool failed) {
          out += std::string(what) + (failed ? " refused: " + std::string(sqlr_last_error()) : " ran");
          out += "\n";
        };
        note("query", sqlr_query(h, "SELECT 1", 0, 1) == nullptr);
        note("cursor", sqlr_cursor_next(cursor, 2, 0) == nullptr);
        out += "interrupt " + std::to_string(sqlr_interrupt(h)) + "\n";
        sqlr_close(h);
        const int32_t again = sqlr_open(path.c_str(), 0);
        out += "reopened as " + std::string(again == h.get() ? "the same number" : "another") + "\n";
        note("new handle's query", sqlr_query(again, "SELECT count(*) FROM t", 0, 1) == nullptr);
        sqlr_close(again);
        return out;
      },
      &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(report,
            "query refused: invalid handle\n"
            "cursor refused: invalid cursor\n"
            "interrupt -1\n"
            "reopened as the same number\n"
            "new handle's query ran\n");
  EXPECT_EQ(take(sqlr_cursor_next(cursor, 2, 0)), take(sqlr_query(h, "SELECT a FROM t", 2, 2)));
  EXPECT_NE(first, "");
  sqlr_cursor_close(cursor);
}

// The first version's record of a slot, as a host that followed its
// documentation declares it: nothing after `cancelled`.
struct FirstVersionSlot {
  int32_t in_use;
  int32_t writable;
  void *db;
  int64_t started_at;
  int32_t cancelled;
};

// A host's record placed at the very end of a readable page, with an
// unmapped page after it: a read past its last field faults.
class RecordAtPageEnd {
 public:
  RecordAtPageEnd() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *m = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(m, MAP_FAILED);
    base_ = static_cast<char *>(m);
    size_ = 2 * page;
    EXPECT_EQ(mprotect(base_ + page, page, PROT_NONE), 0);
    slot_ = reinterpret_cast<FirstVersionSlot *>(base_ + page - sizeof(FirstVersionSlot));
    std::memset(slot_, 0, sizeof *slot_);
    slot_->in_use = 1;
  }
  ~RecordAtPageEnd() { munmap(base_, size_); }
  FirstVersionSlot *get() { return slot_; }

 private:
  char *base_ = nullptr;
  size_t size_ = 0;
  FirstVersionSlot *slot_ = nullptr;
};

TEST(FirstVersionSlot, ReadOnlyToItsLastField) {
  RecordAtPageEnd record;
  FirstVersionSlot *slot = record.get();
  const int64_t now = static_cast<int64_t>(time(nullptr));
  struct Case {
    const char *what;
    int64_t started_at;
    int32_t cancelled;
    int32_t stop;
    const char *message;
  };
  const Case cases[] = {
      {"idle", 0, 0, 0, "operation timed out after 30 seconds"},
      {"just armed", now, 0, 0, "operation timed out after 30 seconds"},
      {"armed 29 seconds ago", now - 29, 0, 0, "operation timed out after 30 seconds"},
      {"armed 31 seconds ago", now - 31, 0, 1, "operation timed out after 30 seconds"},
      {"cancelled", now, 1, 1, "operation cancelled"},
      {"cancelled and overdue", now - 31, 1, 1, "operation cancelled"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    slot->started_at = c.started_at;
    slot->cancelled = c.cancelled;
    EXPECT_EQ(sqlr_progress_cb(slot), c.stop);
    sqlr_set_interrupt_error(slot);
    EXPECT_STREQ(sqlr_last_error(), c.message);
  }
}

}  // namespace
