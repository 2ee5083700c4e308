// The soak: 8 threads over 64 handles and their cursors on WAL and
// rollback-journal files, with queries, cursor pages, describes, execs,
// interrupts and busy waits, while a second process writes the same files.
// Every outcome must be a success or one of the library's messages; the
// process's open files and resident memory are sampled every 10 seconds
// and must be flat after the first minute; the files must pass
// integrity_check and keep the balances' sum at the end. Leaks are
// LeakSanitizer's to find at exit (the soak is built with the sanitizers).
//
//   sqlr_soak [seconds]     (default: SOAK_S from the environment, else 600)
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "bank.h"
#include "catalogue.h"
#include "plain.h"
#include "sqlr.h"

namespace {

constexpr int kThreads = 8;
constexpr int kSlots = SQLR_MAX_CONNS;
constexpr int kFiles = 4;  // 0, 1: WAL; 2, 3: rollback journal

std::string g_files[kFiles];

enum Kind { kOpen, kQuery, kLong, kCursorOpen, kCursorNext, kCursorClose, kDescribe, kTables,
            kSchema, kExec, kBusy, kInterrupt, kKinds };
const char *const kKindNames[kKinds] = {"open",   "query",  "long query", "cursor open",
                                        "cursor next", "cursor close", "describe", "tables",
                                        "schema", "exec",   "busy timeout", "interrupt"};

std::atomic<long> g_calls[kKinds];
std::atomic<long> g_failures[kKinds];
std::atomic<bool> g_stop{false};
std::mutex g_outcomes_mu;
std::map<std::string, long> g_messages;  // failure formats met
std::map<std::string, std::string> g_example;  // one text of each
std::map<std::string, long> g_unknown;   // texts outside the catalogue

// A host's handle: one operation at a time (op), and no close while an
// operation or an interrupt may still use it (life).
struct Slot {
  std::mutex op;
  std::shared_mutex life;
  std::atomic<int32_t> handle{-1};
  int32_t cursor = -1;
  bool writable = false;
};
Slot g_slots[kSlots];

void failed(Kind kind) {
  ++g_failures[kind];
  const std::string text = sqlr_last_error();
  const std::string_view fmt = catalogue::format_of(text);
  std::lock_guard<std::mutex> lock(g_outcomes_mu);
  if (fmt.empty() || sqlr_last_error_code() == SQLR_OK) {
    ++g_unknown[text];
  } else {
    if (++g_messages[std::string(fmt)] == 1) g_example[std::string(fmt)] = text;
  }
}

void text_outcome(Kind kind, char *text) {
  ++g_calls[kind];
  if (text == nullptr) {
    failed(kind);
  } else {
    sqlr_free_string(text);
  }
}

void int_outcome(Kind kind, int32_t rc) {
  ++g_calls[kind];
  if (rc < 0) failed(kind);
}

const char *const kQueries[] = {
    "SELECT id, bal, gen, pad FROM acct ORDER BY id",
    "SELECT count(*) AS n, sum(bal) AS s FROM acct WHERE id > 0",
    "SELECT a.id, b.id FROM acct a JOIN acct b ON b.id = a.id + 1 WHERE a.bal > ?1",
    ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
     "SELECT i, i * i FROM n"),
};
// Long enough for an interrupt to find it running.
const char *const kLongQuery =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
    "SELECT count(*) FROM n";

void worker(unsigned seed) {
  std::mt19937_64 rng(seed);
  while (!g_stop.load()) {
    Slot &slot = g_slots[rng() % kSlots];
    const unsigned pick = static_cast<unsigned>(rng() % 100);
    if (pick < 4) {
      // Cancels whatever runs on another slot, never across its close.
      std::shared_lock<std::shared_mutex> life(slot.life);
      const int32_t h = slot.handle.load();
      if (h >= 0) {
        ++g_calls[kInterrupt];
        if (sqlr_interrupt(h) != 0) ++g_failures[kInterrupt];
      }
      continue;
    }
    std::unique_lock<std::mutex> op(slot.op, std::try_to_lock);
    if (!op.owns_lock()) continue;
    if (slot.handle.load() < 0 || pick < 7) {
      // Reopen the slot on a file chosen afresh.
      std::unique_lock<std::shared_mutex> life(slot.life);
      if (slot.handle.load() >= 0) sqlr_close(slot.handle.load());
      slot.cursor = -1;
      slot.writable = rng() % 2 == 0;
      const int32_t h = sqlr_open(g_files[rng() % kFiles].c_str(), slot.writable ? 1 : 0);
      int_outcome(kOpen, h);
      slot.handle.store(h);
      if (h >= 0) sqlr_set_busy_timeout(h, static_cast<int32_t>(rng() % 50));
      continue;
    }
    std::shared_lock<std::shared_mutex> life(slot.life);
    const int32_t h = slot.handle.load();
    if (pick < 30) {
      const char *sql = kQueries[rng() % std::size(kQueries)];
      text_outcome(kQuery, sqlr_query_params(h, sql, sql == kQueries[2] ? "[990]" : nullptr,
                                             static_cast<int32_t>(rng() % 300),
                                             static_cast<int32_t>(rng() % 150), SQLR_PAGE_MORE));
    } else if (pick < 33) {
      text_outcome(kLong, sqlr_query(h, kLongQuery, 0, 1));
    } else if (pick < 50) {
      if (slot.cursor < 0) {
        slot.cursor = sqlr_cursor_open(h, kQueries[rng() % 2], nullptr);
        int_outcome(kCursorOpen, slot.cursor);
      } else if (rng() % 4 == 0) {
        ++g_calls[kCursorClose];
        sqlr_cursor_close(slot.cursor);
        slot.cursor = -1;
      } else {
        char *page = sqlr_cursor_next(slot.cursor, 1 + rng() % 60, SQLR_PAGE_MORE);
        // A cursor past its last row has let its read go; it is closed then,
        // as a host would, and so is one that failed.
        const bool done = page == nullptr || std::strstr(page, "\"more\":false") != nullptr;
        text_outcome(kCursorNext, page);
        if (done) {
          ++g_calls[kCursorClose];
          sqlr_cursor_close(slot.cursor);
          slot.cursor = -1;
        }
      }
    } else if (pick < 58) {
      text_outcome(kDescribe, sqlr_describe(h, rng() % 2 ? kQueries[2] : bank::kMove));
    } else if (pick < 64) {
      text_outcome(kTables, sqlr_tables(h));
    } else if (pick < 68) {
      text_outcome(kSchema, sqlr_schema(h, rng() % 4 ? "acct" : "missing"));
    } else if (pick < 72) {
      int_outcome(kBusy, sqlr_set_busy_timeout(h, static_cast<int32_t>(rng() % 200)));
    } else if (slot.writable || rng() % 16 == 0) {
      const std::string params = bank::move_params(rng);
      int_outcome(kExec, sqlr_exec_params(h, bank::kMove, params.c_str()));
    }
  }
}

// The second process: moves on every file through handles of its own, with
// a busy wait, until told to stop; exits 0 only when every failure was one
// of the library's messages.
[[noreturn]] void other_writer() {
  signal(SIGTERM, [](int) { g_stop.store(true); });
  std::mt19937_64 rng(0x07e7);
  int32_t handles[kFiles];
  for (int i = 0; i < kFiles; ++i) {
    handles[i] = sqlr_open(g_files[i].c_str(), 1);
    sqlr_set_busy_timeout(handles[i], 100);
  }
  long moves = 0, refused = 0, unknown = 0;
  while (!g_stop.load()) {
    const int32_t h = handles[rng() % kFiles];
    const std::string params = bank::move_params(rng);
    if (sqlr_exec_params(h, bank::kMove, params.c_str()) >= 0) {
      ++moves;
    } else if (is_catalogue_message(sqlr_last_error())) {
      ++refused;
    } else {
      ++unknown;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (int32_t h : handles) sqlr_close(h);
  std::printf("second process: %ld moves, %ld refused (busy), %ld unknown outcomes\n", moves,
              refused, unknown);
  std::fflush(stdout);
  ::_exit(unknown == 0 ? 0 : 1);
}

long open_fds() {
  long n = 0;
  if (DIR *d = ::opendir("/proc/self/fd")) {
    while (const dirent *e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n - 1;  // the directory's own descriptor
}

long rss_kib() {
  long pages = 0, resident = 0;
  if (FILE *f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

long total_calls() {
  long n = 0;
  for (const auto &c : g_calls) n += c.load();
  return n;
}

}  // namespace

int main(int argc, char **argv) {
  long seconds = 600;
  if (const char *env = std::getenv("SOAK_S")) seconds = std::atol(env);
  if (argc > 1) seconds = std::atol(argv[1]);
  if (seconds <= 0) seconds = 600;

  char tmpl[] = "/tmp/sqlr-soak-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 2;
  const std::string dir = tmpl;
  for (int i = 0; i < kFiles; ++i) {
    g_files[i] = dir + "/soak" + std::to_string(i) + ".db";
    const std::string err = plain::run(g_files[i], bank::script(i < 2));
    if (!err.empty()) {
      std::fprintf(stderr, "cannot make %s: %s\n", g_files[i].c_str(), err.c_str());
      return 2;
    }
  }
  const long fds_start = open_fds();
  const long rss_start = rss_kib();
  std::fflush(stdout);
  const pid_t other = ::fork();
  if (other == 0) other_writer();

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, 1000u + static_cast<unsigned>(t));
  std::printf("%6s %12s %10s %6s\n", "t (s)", "calls", "RSS (KiB)", "fds");
  std::printf("%6d %12d %10ld %6ld\n", 0, 0, rss_start, fds_start);
  long rss_minute = 0, fds_minute_max = 0, rss_max_after = 0, fds_max_after = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long t = 10; t <= seconds; t += 10) {
    std::this_thread::sleep_until(start + std::chrono::seconds(t));
    const long rss = rss_kib(), fds = open_fds();
    std::printf("%6ld %12ld %10ld %6ld\n", t, total_calls(), rss, fds);
    std::fflush(stdout);
    if (t <= 60) {
      rss_minute = rss;
      fds_minute_max = std::max(fds_minute_max, fds);
    } else {
      rss_max_after = std::max(rss_max_after, rss);
      fds_max_after = std::max(fds_max_after, fds);
    }
  }
  g_stop.store(true);
  for (std::thread &t : threads) t.join();
  ::kill(other, SIGTERM);
  int status = 0;
  ::waitpid(other, &status, 0);
  for (Slot &s : g_slots) {
    if (s.handle.load() >= 0) sqlr_close(s.handle.load());
  }
  const long fds_end = open_fds();
  const long rss_end = rss_kib();

  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) std::printf("FAIL: the second process ended with status %d\n", status);
  std::printf("\n%-14s %10s %10s\n", "call", "made", "failed");
  for (int k = 0; k < kKinds; ++k) {
    std::printf("%-14s %10ld %10ld\n", kKindNames[k], g_calls[k].load(), g_failures[k].load());
  }
  std::printf("total %ld calls in %ld s\n\nfailure messages:\n", total_calls(), seconds);
  for (const auto &[fmt, n] : g_messages) {
    std::printf("%8ld  %-60s e.g. %s\n", n, fmt.c_str(), g_example[fmt].c_str());
  }
  for (const auto &[text, n] : g_unknown) {
    std::printf("FAIL: %ld outcomes outside the catalogue: \"%s\"\n", n, text.c_str());
    ok = false;
  }
  for (int i = 0; i < kFiles; ++i) {
    const std::string integrity = plain::integrity(g_files[i]);
    const bank::State s = bank::read(g_files[i]);
    std::printf("%s (%s): integrity %s, %s\n", g_files[i].c_str(), i < 2 ? "WAL" : "rollback",
                integrity.c_str(), bank::describe(s).c_str());
    if (integrity != "ok" || !bank::holds(s)) ok = false;
  }
  std::printf("open files: %ld at start, %ld at most in the first minute, %ld at most after it, "
              "%ld at the end\n",
              fds_start, fds_minute_max, fds_max_after, fds_end);
  std::printf("RSS: %ld KiB at start, %ld at one minute, %ld at most after it, %ld at the end\n",
              rss_start, rss_minute, rss_max_after, rss_end);
  if (fds_end != fds_start) {
    std::printf("FAIL: %ld files open at the end, %ld at the start\n", fds_end, fds_start);
    ok = false;
  }
  // Flat: after the first minute (the sanitizer's quarantine and SQLite's
  // caches filled), at most a tenth more, and 16 MiB of slack.
  if (seconds > 60 && rss_max_after > rss_minute + rss_minute / 10 + 16 * 1024) {
    std::printf("FAIL: RSS grew from %ld KiB to %ld KiB after the first minute\n", rss_minute,
                rss_max_after);
    ok = false;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::printf("%s\n", ok ? "soak passed" : "soak FAILED");
  return ok ? 0 : 1;
}
