// Killed mid-write: a child process runs sqlr_exec_params moves in a loop and
// reports each one done through a pipe; the parent kills it with SIGKILL at a
// random moment, reopens the file through the library, and finds it sound,
// the invariant whole, and every move the child reported in it. SQLR_KILLS
// sets the kills per journal mode (default 50).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "bank.h"
#include "catalogue.h"
#include "fixture.h"
#include "plain.h"
#include "sqlr.h"

namespace {

long kills_per_mode() {
  const char *env = std::getenv("SQLR_KILLS");
  const long n = env != nullptr ? std::atol(env) : 50;
  return n > 0 ? n : 50;
}

bool nonempty(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// The child: moves until killed, writing the counter after each completed
// move (8 bytes, one write, so a kill never leaves half a report); a failure
// is reported as -1 and ends it.
[[noreturn]] void writer(const std::string &path, int out) {
  const int32_t h = sqlr_open(path.c_str(), 1);
  std::string error;
  int64_t counter = h >= 0 ? bank::counter_via_library(h, &error) : -1;
  std::mt19937_64 rng(static_cast<uint64_t>(::getpid()));
  while (counter >= 0) {
    const std::string params = bank::move_params(rng);
    if (sqlr_exec_params(h, bank::kMove, params.c_str()) != bank::kAccounts + 1) {
      counter = -1;
    } else {
      ++counter;
    }
    if (::write(out, &counter, sizeof counter) != sizeof counter) break;
  }
  std::fprintf(stderr, "writer stopped: %s\n", sqlr_last_error());
  ::_exit(3);
}

struct Figures {
  long kills = 0;
  long moves = 0;
  long mid_transaction = 0;  // kills that left a hot journal or a WAL to recover
  long unreported = 0;       // moves done in the file but killed before their report
};

class KilledWrites : public ::testing::TestWithParam<bool> {};

TEST_P(KilledWrites, EveryReportedMoveSurvivesWhole) {
  const bool wal = GetParam();
  const std::string path = fixture::temp_dir() + (wal ? "/killed-wal.db" : "/killed-journal.db");
  plain::remove_db(path);
  ASSERT_EQ(plain::run(path, bank::script(wal)), "");
  std::mt19937_64 rng(wal ? 0x5eed0001 : 0x5eed0002);
  Figures fig;
  int64_t reported = 0;  // the counter of the last move the child reported
  const long kills = kills_per_mode();
  for (long k = 0; k < kills; ++k) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      writer(path, fds[1]);
    }
    ::close(fds[1]);
    // Opening takes a few milliseconds; moves take about one each.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 30000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    int64_t value;
    bool failed = false;
    while (::read(fds[0], &value, sizeof value) == sizeof value) {
      if (value < 0) {
        failed = true;
      } else {
        ASSERT_EQ(value, reported + 1) << "kill " << k;
        reported = value;
        ++fig.moves;
      }
    }
    ::close(fds[0]);
    ASSERT_FALSE(failed) << "the writer's move failed before kill " << k;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself before kill " << k;
    ++fig.kills;
    if (nonempty(path + (wal ? "-wal" : "-journal"))) ++fig.mid_transaction;

    // Through the library first: it recovers what the kill left.
    const int32_t h = sqlr_open(path.c_str(), 1);
    ASSERT_GE(h, 0) << "kill " << k << ": " << sqlr_last_error();
    std::string error;
    const int64_t counter = bank::counter_via_library(h, &error);
    sqlr_close(h);
    ASSERT_GE(counter, 0) << "kill " << k << ": " << error;
    ASSERT_EQ(plain::integrity(path), "ok") << "kill " << k;
    const bank::State s = bank::read(path);
    ASSERT_TRUE(bank::holds(s)) << "kill " << k << ": " << bank::describe(s);
    ASSERT_EQ(s.counter, counter) << "kill " << k;
    // Every reported move is there; at most the one in flight besides.
    ASSERT_GE(s.counter, reported) << "kill " << k << ": a reported move is lost";
    ASSERT_LE(s.counter, reported + 1) << "kill " << k;
    if (s.counter == reported + 1) ++fig.unreported;
    reported = s.counter;
  }
  std::printf("%s: %ld kills survived, %ld moves reported, %ld kills mid-transaction, %ld moves "
              "done but unreported\n",
              wal ? "WAL" : "rollback journal", fig.kills, fig.moves, fig.mid_transaction,
              fig.unreported);
}

INSTANTIATE_TEST_SUITE_P(Modes, KilledWrites, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "Wal" : "RollbackJournal");
                         });

}  // namespace
