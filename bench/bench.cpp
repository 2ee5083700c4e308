// Benchmark of sqlr_query against the straightforward page build (the floor)
// and SQLite alone, side by side in one process, interleaved repetitions,
// medians. Usage: sqlr_bench [--dir DIR] [--reps N] [--rows N]
//                [--profile W1|W2|W3|W4|W8|W10|SKIP|W6 library|floor|sqlite|ratio]
//                                                                (one workload only)
//                [--profile W7 all]  (the cursor against W1 and offset pages)
//                [--profile W14 all|sort] [--w14-rows N]  (browse pages by key at
//                                       depth against offsets, or the unindexed
//                                       sort alone; default 10,000,000 rows)
//                [--threads N]  (thread count of the W6 profile, default 8)
//                [--make-db]  (only make the database and print its path)
//                [--dump W1|W10 FILE]  (only write the library's page of one workload
//                                       to FILE, for the peers' parsers)
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dataset.h"
#include "floor.h"
#include "../src/messages.h"
#include "sqlr.h"

extern char **environ;

namespace {

constexpr uint64_t kSeed = 20240601;
constexpr const char *kOverCapMessage = MSG_JSON_TOO_LARGE;

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

long minor_faults() {
  rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_minflt;
}

long peak_rss_kib() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

template <typename T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? T{} : v[v.size() / 2];
}

int online_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

std::string load_average() {
  char buf[128] = {0};
  if (FILE *f = std::fopen("/proc/loadavg", "r")) {
    if (std::fgets(buf, sizeof buf, f) == nullptr) buf[0] = '\0';
    std::fclose(f);
  }
  std::string s(buf);
  // First three fields only.
  size_t cut = 0;
  for (int fields = 0; cut < s.size() && fields < 3; ++cut) {
    if (s[cut] == ' ' && ++fields == 3) break;
  }
  return s.substr(0, cut);
}

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "sqlr_bench: %s\n", what.c_str());
  std::exit(1);
}

// Opens (or first makes) the seeded database of `rows` rows under dir.
std::string ensure_database(const std::string &dir, int64_t rows, bool *made) {
  const std::string path = dir + "/bench-v1-" + std::to_string(rows) + ".db";
  *made = false;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *st = nullptr;
    int64_t have = -1;
    if (sqlite3_prepare_v2(db, "SELECT (SELECT max(id) FROM wide), (SELECT max(id) FROM narrow)",
                           -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int64(st, 0) == rows) {
      have = sqlite3_column_int64(st, 1);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (have == rows) return path;
  } else {
    sqlite3_close(db);
  }

  const std::string tmp = path + ".tmp";
  std::remove(tmp.c_str());
  db = nullptr;
  if (sqlite3_open_v2(tmp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    die("cannot create " + tmp);
  }
  sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  const int rc = dataset::generate(db, rows, kSeed);
  sqlite3_close(db);
  if (rc != SQLITE_OK) die(std::string("generating the database failed: ") + sqlite3_errstr(rc));
  if (std::rename(tmp.c_str(), path.c_str()) != 0) die("cannot rename " + tmp);
  *made = true;
  return path;
}

struct Workload {
  const char *label;
  const char *sql;
  int32_t offset;
  int32_t limit;
  int calls;  // per sample, so a short call is timed over many
  // Values bound by the library's side (sqlr_query_params); the floor and
  // SQLite alone then run floor_sql, the same query with the values written in.
  const char *params = nullptr;
  const char *floor_sql = nullptr;
  uint32_t flags = 0;  // page options, for both the library and the floor
};

// The library's page of w.
char *library_page(const Workload &w, int32_t handle) {
  return w.params != nullptr || w.flags != 0
             ? sqlr_query_params(handle, w.sql, w.params, w.offset, w.limit, w.flags)
             : sqlr_query(handle, w.sql, w.offset, w.limit);
}

const char *plain_sql(const Workload &w) { return w.floor_sql != nullptr ? w.floor_sql : w.sql; }

struct Sample {
  double ns_per_call;
  double faults_per_call;
};

// One side of a comparison: runs a workload `calls` times.
enum class Side { library, floor, sqlite_only };

// The first, untimed call leaves the allocator as this side's own calls leave
// it, so neither side is timed in the state the other one left behind.
Sample run_side(Side side, const Workload &w, int32_t handle, sqlite3 *db) {
  long f0 = 0;
  int64_t t0 = 0;
  for (int c = -1; c < w.calls; ++c) {
    if (c == 0) {
      f0 = minor_faults();
      t0 = now_ns();
    }
    switch (side) {
      case Side::library: {
        char *text = library_page(w, handle);
        if (text == nullptr) die(std::string(w.label) + ": " + sqlr_last_error());
        sqlr_free_string(text);
        break;
      }
      case Side::floor: {
        size_t len = 0;
        char *text = baseline::page(db, plain_sql(w), w.offset, w.limit, &len, w.flags);
        if (text == nullptr) die(std::string(w.label) + ": floor failed");
        std::free(text);
        break;
      }
      case Side::sqlite_only: {
        int32_t returned = 0;
        baseline::read_only(db, plain_sql(w), w.offset, w.limit, &returned);
        if (returned < 0) die(std::string(w.label) + ": read failed");
        break;
      }
    }
  }
  const int64_t t1 = now_ns();
  const long f1 = minor_faults();
  return {static_cast<double>(t1 - t0) / w.calls, static_cast<double>(f1 - f0) / w.calls};
}

// The library's text must be the floor's, byte for byte. Returns its length.
size_t check_identity(const Workload &w, int32_t handle, sqlite3 *db) {
  char *mine = library_page(w, handle);
  if (mine == nullptr) die(std::string(w.label) + ": " + sqlr_last_error());
  size_t len = 0;
  char *theirs = baseline::page(db, plain_sql(w), w.offset, w.limit, &len, w.flags);
  if (theirs == nullptr) die(std::string(w.label) + ": floor failed");
  const size_t mine_len = std::strlen(mine);
  if (mine_len != len || std::memcmp(mine, theirs, len) != 0) {
    size_t at = 0;
    while (at < len && at < mine_len && mine[at] == theirs[at]) ++at;
    die(std::string(w.label) + ": library text differs from the floor at byte " +
        std::to_string(at) + " (lengths " + std::to_string(mine_len) + " and " +
        std::to_string(len) + ")");
  }
  std::printf("  %-4s identical, %zu bytes\n", w.label, len);
  sqlr_free_string(mine);
  std::free(theirs);
  return len;
}

std::string format_time(double ns) {
  char buf[32];
  if (ns >= 1e6) {
    std::snprintf(buf, sizeof buf, "%.1f ms", ns / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f us", ns / 1e3);
  }
  return buf;
}

// --- the over-cap case, in a child process so its peak memory is its own ---

constexpr const char *kOverCapSql =
    "SELECT id, note AS n01, note AS n02, note AS n03, note AS n04, note AS n05, note AS n06,"
    " note AS n07, note AS n08, note AS n09, note AS n10, note AS n11, note AS n12, note AS n13,"
    " note AS n14, note AS n15, note AS n16, note AS n17, note AS n18, note AS n19, note AS n20,"
    " note AS n21, note AS n22, note AS n23, note AS n24, note AS n25, note AS n26, note AS n27,"
    " note AS n28, note AS n29, note AS n30 FROM wide";

// `count` columns made from `expr`, with %d in it standing for the column's number.
std::string columns_of(const char *expr, int count) {
  std::string sql = "SELECT ";
  for (int i = 0; i < count; ++i) {
    char one[160];
    std::snprintf(one, sizeof one, expr, i);
    sql += (i > 0 ? ", " : "") + std::string(one) + " AS c" + std::to_string(i);
  }
  return sql + " FROM wide";
}

// Pages of 100,000 rows whose text would pass the cap, one per kind of value
// the page writes, and W5 itself (TEXT with escapes, 31 columns).
struct OverCapShape {
  const char *label;
  std::string sql;
};

std::vector<OverCapShape> over_cap_shapes() {
  return {
      {"W5", kOverCapSql},
      {"REAL only", columns_of("ratio + %d.25", 60)},
      {"INTEGER only", columns_of("big - %d", 60)},
      {"escape-heavy TEXT", "SELECT printf('%.*c', 300 + id % 7, char(1)) AS t FROM wide"},
      {"BLOB", "SELECT zeroblob(1000 + id % 5) AS b FROM wide"},
      {"wide (250 columns)", columns_of("id + %d", 250)},
      {"narrow (one TEXT)", "SELECT printf('%.*c', 1200 + id % 7, 'x') AS t FROM wide"},
  };
}

int child_over_cap(const std::string &db_path, int reps, int shape) {
  const std::string sql = over_cap_shapes().at(static_cast<size_t>(shape)).sql;
  const int32_t h = sqlr_open(db_path.c_str(), 0);
  if (h < 0) die(sqlr_last_error());
  std::vector<int64_t> times;
  for (int r = 0; r < reps; ++r) {
    const int64_t t0 = now_ns();
    char *text = sqlr_query(h, sql.c_str(), 0, 100000);
    const int64_t t1 = now_ns();
    if (text != nullptr || std::strcmp(sqlr_last_error(), kOverCapMessage) != 0) {
      die(std::string("over-cap query was not refused: ") + sqlr_last_error());
    }
    times.push_back(t1 - t0);
  }
  sqlr_close(h);
  std::printf("%lld %ld\n", static_cast<long long>(median(times)), peak_rss_kib());
  return 0;
}

// What the same request costs when the whole text is built before the cap.
int child_over_cap_floor(const std::string &db_path) {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    die("cannot open " + db_path);
  }
  size_t len = 0;
  const int64_t t0 = now_ns();
  char *text = baseline::page(db, kOverCapSql, 0, 100000, &len);
  const int64_t t1 = now_ns();
  if (text == nullptr) die("floor over-cap page failed");
  std::free(text);
  sqlite3_close(db);
  std::printf("%lld %ld %zu\n", static_cast<long long>(t1 - t0), peak_rss_kib(), len);
  return 0;
}

// Runs this program again with args; returns its standard output.
std::string run_child(const std::vector<std::string> &args) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char *> argv;
  std::string self = "/proc/self/exe";
  argv.push_back(self.data());
  std::vector<std::string> copy = args;
  for (std::string &a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) {
    die("cannot start the child process");
  }
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("child process failed");
  return out;
}

// --- threads, each paging its own handle ---

constexpr const char *kPagingSql = "SELECT * FROM wide";
constexpr int kPages = 10;
constexpr int32_t kPageRows = 10000;
constexpr int64_t kWindowNs = 600000000;

// Runs `threads` workers for a fixed window and adds up their rates. Each
// worker repeats `round(t, stop)` and its rate counts its complete rounds only,
// up to the end of its last one; its first round gets no stop word, so it
// always completes one. Adding rates rather than
// timing fixed work until the slowest worker ends means a worker the machine
// preempted counts for what it did instead of holding every other one back; a
// lock serializing the workers still shows, as a sum no higher than one
// worker's rate.
template <typename Round>
double windowed_throughput(int threads, double units_per_round, Round round) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<double> rate(threads, 0.0);
  std::vector<std::thread> pool;
  int64_t t0 = 0;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) {
      }
      int64_t rounds = 0, last_end = 0;
      do {
        if (!round(t, rounds > 0 ? &stop : nullptr)) break;  // stopped part-way
        ++rounds;
        last_end = now_ns();
      } while (!stop.load());
      rate[t] = static_cast<double>(rounds) * units_per_round * 1e9 /
                static_cast<double>(last_end - t0);
    });
  }
  while (ready.load() < threads) {
  }
  t0 = now_ns();
  go.store(true);
  while (now_ns() - t0 < kWindowNs) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop.store(true);
  for (std::thread &th : pool) th.join();
  double sum = 0;
  for (double r : rate) sum += r;
  return sum;
}

// Rows per second of `threads` threads, each paging kPages pages per round on
// its own handle (library) or connection (floor, SQLite alone).
double paging_throughput(const std::string &db_path, int threads, Side side) {
  std::vector<int32_t> handles(threads, -1);
  std::vector<sqlite3 *> dbs(threads, nullptr);
  for (int t = 0; t < threads; ++t) {
    if (side != Side::library) {
      if (sqlite3_open_v2(db_path.c_str(), &dbs[t], SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        die("cannot open " + db_path);
      }
    } else if ((handles[t] = sqlr_open(db_path.c_str(), 0)) < 0) {
      die(sqlr_last_error());
    }
  }
  // One round: every page in turn; false when stopped part-way.
  auto round = [&](int t, const std::atomic<bool> *stop) {
    for (int p = 0; p < kPages; ++p) {
      size_t len = 0;
      int32_t returned = 0;
      switch (side) {
        case Side::library: {
          char *text = sqlr_query(handles[t], kPagingSql, p * kPageRows, kPageRows);
          if (text == nullptr) die(std::string("sqlr_query: ") + sqlr_last_error());
          sqlr_free_string(text);
          break;
        }
        case Side::floor: {
          char *text = baseline::page(dbs[t], kPagingSql, p * kPageRows, kPageRows, &len);
          if (text == nullptr) die("floor page failed");
          std::free(text);
          break;
        }
        case Side::sqlite_only:
          baseline::read_only(dbs[t], kPagingSql, p * kPageRows, kPageRows, &returned);
          if (returned < 0) die("sqlite read failed");
          break;
      }
      if (p + 1 < kPages && stop != nullptr && stop->load()) return false;
    }
    return true;
  };
  const double rows_per_s =
      windowed_throughput(threads, static_cast<double>(kPages) * kPageRows, round);
  for (int t = 0; t < threads; ++t) {
    if (side != Side::library) {
      sqlite3_close(dbs[t]);
    } else {
      sqlr_close(handles[t]);
    }
  }
  return rows_per_s;
}

// The machine's own scaling, for reading W6: rounds per second of `threads`
// threads each running the same pure arithmetic loop.
double spin_throughput(int threads) {
  return windowed_throughput(threads, 1.0, [](int, const std::atomic<bool> *) {
    volatile uint64_t sink = 0;
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < 2000000; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
    }
    sink = x;
    (void)sink;
    return true;
  });
}

}  // namespace

// W7: the table read in pages through one cursor, against ten W1 pages
// (the same rows in ten calls) and against the same pages asked for by
// offset, each of which steps again past the rows before it.
constexpr int kCursorPages = 100;
constexpr int32_t kCursorPageRows = 10000;
constexpr const char *kCursorSql = "SELECT * FROM wide";

struct CursorTimes {
  double cursor_ns, w1_ns, offsets_ns;
};

void take_page(char *text, const char *what) {
  if (text == nullptr) die(std::string("W7 ") + what + ": " + sqlr_last_error());
  sqlr_free_string(text);
}

double cursor_pages_ns(int32_t handle) {
  const int64_t t0 = now_ns();
  const int32_t cursor = sqlr_cursor_open(handle, kCursorSql, nullptr);
  if (cursor < 0) die(std::string("W7 cursor: ") + sqlr_last_error());
  for (int i = 0; i < kCursorPages; ++i) take_page(sqlr_cursor_next(cursor, kCursorPageRows, 0), "cursor");
  sqlr_cursor_close(cursor);
  return static_cast<double>(now_ns() - t0);
}

double w1_pages_ns(int32_t handle) {
  const int64_t t0 = now_ns();
  for (int i = 0; i < kCursorPages * kCursorPageRows / 100000; ++i) {
    take_page(sqlr_query(handle, kCursorSql, 0, 100000), "W1");
  }
  return static_cast<double>(now_ns() - t0);
}

double offset_pages_ns(int32_t handle) {
  const int64_t t0 = now_ns();
  for (int i = 0; i < kCursorPages; ++i) {
    take_page(sqlr_query(handle, kCursorSql, i * kCursorPageRows, kCursorPageRows), "offsets");
  }
  return static_cast<double>(now_ns() - t0);
}

// Three cursor pages, the first, a middle and the last, against the floor's
// pages at the same offsets.
void check_cursor_identity(int32_t handle, sqlite3 *db) {
  const int32_t cursor = sqlr_cursor_open(handle, kCursorSql, nullptr);
  if (cursor < 0) die(std::string("W7 cursor: ") + sqlr_last_error());
  for (int i = 0; i < kCursorPages; ++i) {
    char *mine = sqlr_cursor_next(cursor, kCursorPageRows, 0);
    if (mine == nullptr) die(std::string("W7 cursor: ") + sqlr_last_error());
    if (i == 0 || i == kCursorPages / 2 || i == kCursorPages - 1) {
      size_t len = 0;
      char *theirs = baseline::page(db, kCursorSql, i * kCursorPageRows, kCursorPageRows, &len);
      if (theirs == nullptr || std::strlen(mine) != len || std::memcmp(mine, theirs, len) != 0) {
        die("W7: cursor page " + std::to_string(i) + " differs from the floor");
      }
      std::free(theirs);
    }
    sqlr_free_string(mine);
  }
  sqlr_cursor_close(cursor);
  std::printf("  W7   cursor pages 0, %d and %d identical\n", kCursorPages / 2, kCursorPages - 1);
}

CursorTimes cursor_times(int32_t handle, int reps) {
  std::vector<double> c, w, o;
  for (int r = 0; r < reps; ++r) {
    c.push_back(cursor_pages_ns(handle));
    w.push_back(w1_pages_ns(handle));
    o.push_back(offset_pages_ns(handle));
  }
  return {median(c), median(w), median(o)};
}

void print_cursor_times(const CursorTimes &t) {
  std::printf(
      "W7   %d pages of %d rows: cursor %s, ten W1 pages %s (%.2fx, target <= 1.15x),\n"
      "     by offset %s (cursor %.1fx faster, target >= 5x)\n",
      kCursorPages, kCursorPageRows, format_time(t.cursor_ns).c_str(), format_time(t.w1_ns).c_str(),
      t.cursor_ns / t.w1_ns, format_time(t.offsets_ns).c_str(), t.offsets_ns / t.cursor_ns);
}

// Writes the library's page of W1, or of W10 (W1 with rows as arrays), to
// file: what the peers' JSON parsers read.
int dump_page(const std::string &path, const std::string &which, const std::string &file) {
  if (which != "W1" && which != "W10") die("--dump takes W1 or W10");
  const int32_t handle = sqlr_open(path.c_str(), 0);
  if (handle < 0) die(sqlr_last_error());
  const uint32_t flags = which == "W10" ? SQLR_PAGE_ROWS_AS_ARRAYS : 0;
  char *text = sqlr_query_params(handle, "SELECT * FROM wide", nullptr, 0, 100000, flags);
  if (text == nullptr) die(which + ": " + sqlr_last_error());
  FILE *f = std::fopen(file.c_str(), "wb");
  const size_t len = std::strlen(text);
  if (f == nullptr || std::fwrite(text, 1, len, f) != len || std::fclose(f) != 0) {
    die("cannot write " + file);
  }
  sqlr_free_string(text);
  sqlr_close(handle);
  std::printf("%zu\n", len);
  return 0;
}

// W9: 10,000 lookups of distinct ids, one sqlr_query_params call each, as a
// host that looks rows up one by one does; microseconds per lookup, median.
double lookups_us(int32_t handle, int64_t rows, int reps) {
  constexpr int kLookups = 10000;
  std::vector<double> per;
  for (int r = 0; r < reps; ++r) {
    const int64_t t0 = now_ns();
    for (int i = 0; i < kLookups; ++i) {
      const int64_t id = 1 + (static_cast<int64_t>(i) * 7919) % rows;
      char params[32];
      std::snprintf(params, sizeof params, "[%lld]", static_cast<long long>(id));
      char *page = sqlr_query_params(handle, "SELECT * FROM wide WHERE id = ?", params, 0, 1, 0);
      if (page == nullptr) die(sqlr_last_error());
      sqlr_free_string(page);
    }
    per.push_back(static_cast<double>(now_ns() - t0) / kLookups / 1e3);
  }
  return median(per);
}

// W13, the catalog of a whole file (w13_catalog.cpp).
int run_w13(const std::string &dir, int reps);
// W14: sqlr_browse's keyset pages at depth, forward and backward, on a table
// of rowids and its WITHOUT ROWID twin with a two-column key, ordered by the
// key and by an indexed column; offsets of the same pages in the same run;
// and a sort on a column without an index, which the time limit stops.
std::string ensure_w14_database(const std::string &dir, int64_t rows) {
  const std::string path = dir + "/bench-w14-v1-" + std::to_string(rows) + ".db";
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *st = nullptr;
    bool have = sqlite3_prepare_v2(db, "SELECT (SELECT max(id) FROM t), (SELECT count(*) FROM tw)",
                                   -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int64(st, 0) == rows &&
                sqlite3_column_int64(st, 1) == rows;
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (have) return path;
  } else {
    sqlite3_close(db);
  }
  const std::string tmp = path + ".tmp";
  std::remove(tmp.c_str());
  if (sqlite3_open_v2(tmp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    die("cannot create " + tmp);
  }
  const int64_t t0 = now_ns();
  // k: 1,000,003 values, each about ten times, in an order unrelated to the
  // key; u the same, without an index.
  const std::string script =
      "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-1000000;"
      "CREATE TABLE t(id INTEGER PRIMARY KEY, k INT NOT NULL, u INT NOT NULL, pad TEXT);"
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
      std::to_string(rows) +
      ") INSERT INTO t SELECT x, (x * 7919) % 1000003, (x * 104729) % 999983, 'row ' || x FROM c;"
      "CREATE INDEX t_k ON t(k);"
      "CREATE TABLE tw(a INT, b INT, k INT NOT NULL, u INT NOT NULL, pad TEXT, PRIMARY KEY (a, b))"
      " WITHOUT ROWID;"
      "INSERT INTO tw SELECT id / 1000, id % 1000, k, u, pad FROM t ORDER BY id;"
      "CREATE INDEX tw_k ON tw(k);";
  if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    die(std::string("making the W14 database failed: ") + sqlite3_errmsg(db));
  }
  sqlite3_close(db);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) die("cannot rename " + tmp);
  std::printf("W14  made %s (%lld rows a table) in %.0f s\n", path.c_str(),
              static_cast<long long>(rows), static_cast<double>(now_ns() - t0) / 1e9);
  return path;
}

std::string json_member(const std::string &text, const char *key) {
  const std::string k = std::string("\"") + key + "\":\"";
  const size_t at = text.rfind(k);
  if (at == std::string::npos) return "";
  const size_t from = at + k.size();
  return text.substr(from, text.find('"', from) - from);
}

std::string browse_text(int32_t h, const std::string &request) {
  char *text = sqlr_browse(h, request.c_str());
  if (text == nullptr) die("W14 browse: " + std::string(sqlr_last_error()) + " for " + request);
  std::string out(text);
  sqlr_free_string(text);
  return out;
}

double median_ns(int reps, const std::function<void()> &call) {
  std::vector<double> t;
  for (int r = 0; r < reps; ++r) {
    const int64_t t0 = now_ns();
    call();
    t.push_back(static_cast<double>(now_ns() - t0));
  }
  return median(t);
}

// A sort without an index reads every row (SQLite keeps the best 101): in
// full under the default limit, and a limit below that stops it with the
// usual message, no later than the limit and the watchdog's tick.
void sort_w14(int32_t h) {
  const char *request = "{\"table\":\"t\",\"order\":[[\"u\",\"desc\"]]}";
  for (const int32_t limit_ms : {SQLR_OP_TIMEOUT_SECS * 1000, 200}) {
    sqlr_set_time_limit(h, limit_ms);
    const int64_t t0 = now_ns();
    char *sorted = sqlr_browse(h, request);
    const double took_ms = static_cast<double>(now_ns() - t0) / 1e6;
    const std::string message = sorted == nullptr ? sqlr_last_error() : "a page of 100 rows";
    sqlr_free_string(sorted);
    std::printf("     sort by u (no index) under a %d ms limit: %s after %.0f ms\n", limit_ms,
                message.c_str(), took_ms);
  }
  sqlr_set_time_limit(h, SQLR_OP_TIMEOUT_SECS * 1000);
}

void run_w14(const std::string &dir, int64_t rows, int reps) {
  const std::string path = ensure_w14_database(dir, rows);
  const int32_t h = sqlr_open(path.c_str(), 0);
  if (h < 0) die(std::string("W14 open: ") + sqlr_last_error());
  constexpr int kRows = 100;
  const int64_t pages = rows / kRows;
  const int64_t deep = std::min<int64_t>(99000, pages - 2);
  const int64_t depths[] = {1, std::min<int64_t>(1000, deep), deep};
  struct Case {
    const char *what;
    const char *table;
    const char *order;       // the request's order member, or ""
    const char *offset_sql;  // the same page by offset
  };
  const Case cases[] = {
      {"rowid table by key", "t", "", "SELECT id, k, u, pad FROM t ORDER BY id"},
      {"rowid table by k (indexed)", "t", ",\"order\":[[\"k\"]]",
       "SELECT id, k, u, pad FROM t ORDER BY k, id"},
      {"WITHOUT ROWID by (a, b)", "tw", "", "SELECT a, b, k, u, pad FROM tw ORDER BY a, b"},
      {"WITHOUT ROWID by k (indexed)", "tw", ",\"order\":[[\"k\"]]",
       "SELECT a, b, k, u, pad FROM tw ORDER BY k, a, b"},
  };
  std::printf("W14  browse pages of %d rows by key at depth, %lld rows a table (median of %d):\n",
              kRows, static_cast<long long>(rows), reps);
  bool met = true;
  for (const Case &c : cases) {
    const std::string base =
        std::string("{\"table\":\"") + c.table + "\"" + c.order + ",\"limit\":100";
    // One walk forward from the first page collects, for each depth d, the
    // token that gives page d going forward (after page d - 1) and going
    // backward (before page d + 1).
    std::vector<std::string> after(3), before(3);
    std::string token;
    const int64_t t0 = now_ns();
    for (int64_t page = 1; page <= deep + 1; ++page) {
      const std::string text =
          browse_text(h, base + (token.empty() ? "" : ",\"after\":\"" + token + "\"") + "}");
      for (int i = 0; i < 3; ++i) {
        if (page == depths[i] - 1) after[i] = json_member(text, "next");
        if (page == depths[i] + 1) before[i] = json_member(text, "prev");
      }
      token = json_member(text, "next");
    }
    const double walk_s = static_cast<double>(now_ns() - t0) / 1e9;
    double fwd[3], back[3], off[3];
    for (int i = 0; i < 3; ++i) {
      const std::string f = base + (after[i].empty() ? "" : ",\"after\":\"" + after[i] + "\"") + "}";
      const std::string b = base + ",\"before\":\"" + before[i] + "\"}";
      fwd[i] = median_ns(reps, [&] { browse_text(h, f); });
      back[i] = median_ns(reps, [&] { browse_text(h, b); });
      const int32_t offset = static_cast<int32_t>((depths[i] - 1) * kRows);
      off[i] = median_ns(reps, [&] {
        char *text = sqlr_query(h, c.offset_sql, offset, kRows);
        if (text == nullptr) die(std::string("W14 offset: ") + sqlr_last_error());
        sqlr_free_string(text);
      });
    }
    std::printf("     %-29s walk of %lld pages %.1f s\n", c.what, static_cast<long long>(deep + 1),
                walk_s);
    for (int i = 0; i < 3; ++i) {
      std::printf("       page %6lld: forward %9s (%.2fx)  backward %9s (%.2fx)  offset %9s (%.1fx)\n",
                  static_cast<long long>(depths[i]), format_time(fwd[i]).c_str(), fwd[i] / fwd[0],
                  format_time(back[i]).c_str(), back[i] / back[0], format_time(off[i]).c_str(),
                  off[i] / off[0]);
      met = met && fwd[i] <= 2 * fwd[0] && back[i] <= 2 * back[0];
    }
  }
  sort_w14(h);
  std::printf("  W14  deep pages within 2x of page 1, both ways, every case   %s\n",
              met ? "met" : "MISSED");
  sqlr_close(h);
}

int main(int argc, char **argv) {
  std::string dir = ".";
  std::string child;
  std::string child_db;
  int reps = 7;
  int64_t rows = 1000000;
  std::string profile, profile_side;
  bool make_db_only = false;
  std::string dump, dump_file;
  int profile_threads = 8;
  int64_t w14_rows = 10000000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--dir") {
      dir = value();
    } else if (a == "--reps") {
      reps = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--rows") {
      rows = std::max<int64_t>(1000, std::atoll(value().c_str()));
    } else if (a == "--make-db") {
      make_db_only = true;
    } else if (a == "--dump") {
      dump = value();
      dump_file = value();
    } else if (a == "--profile") {
      profile = value();
      profile_side = value();
    } else if (a == "--w14-rows") {
      w14_rows = std::max<int64_t>(1000000, std::atoll(value().c_str()));
    } else if (a == "--threads") {
      profile_threads = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--child") {
      child = value();
      child_db = value();
    } else {
      die("unknown argument " + a);
    }
  }
  if (child.rfind("over-cap-", 0) == 0 && child != "over-cap-floor") {
    return child_over_cap(child_db, reps, std::atoi(child.c_str() + 9));
  }
  if (child == "over-cap-floor") return child_over_cap_floor(child_db);

  bool made = false;
  if (make_db_only) {
    std::printf("%s\n", ensure_database(dir, rows, &made).c_str());
    return 0;
  }
  if (!dump.empty()) return dump_page(ensure_database(dir, rows, &made), dump, dump_file);
  if (profile == "W13") return run_w13(dir, reps);
  if (profile == "W14") {
    if (profile_side == "sort") {
      const int32_t h = sqlr_open(ensure_w14_database(dir, w14_rows).c_str(), 0);
      if (h < 0) die(std::string("W14 open: ") + sqlr_last_error());
      sort_w14(h);
      sqlr_close(h);
      return 0;
    }
    run_w14(dir, w14_rows, reps);
    return 0;
  }
  std::printf("machine: nproc %d, load average %s at start\n", online_cpus(),
              load_average().c_str());
  const int64_t g0 = now_ns();
  const std::string path = ensure_database(dir, rows, &made);
  std::printf("database: %s, %lld rows per table, %s\n", path.c_str(), static_cast<long long>(rows),
              made ? ("generated in " + format_time(static_cast<double>(now_ns() - g0))).c_str()
                   : "reused");

  // The over-cap children start while this process is still small.
  const std::vector<OverCapShape> shapes = over_cap_shapes();
  std::vector<long long> shape_ns(shapes.size(), 0);
  std::vector<long> shape_rss(shapes.size(), 0);
  long long floor_cap_ns = 0;
  long floor_cap_rss = 0;
  size_t floor_cap_len = 0;
  const long parent_rss = peak_rss_kib();
  if (profile.empty()) {
    std::printf("W5 and the other over-cap shapes (child processes): ");
    std::fflush(stdout);
    for (size_t i = 0; i < shapes.size(); ++i) {
      const std::string out = run_child({"--child", "over-cap-" + std::to_string(i), path, "--reps",
                                         std::to_string(reps)});
      std::sscanf(out.c_str(), "%lld %ld", &shape_ns[i], &shape_rss[i]);
    }
    std::sscanf(run_child({"--child", "over-cap-floor", path}).c_str(), "%lld %ld %zu",
                &floor_cap_ns, &floor_cap_rss, &floor_cap_len);
    std::printf("done\n");
  }

  const int32_t handle = sqlr_open(path.c_str(), 0);
  if (handle < 0) die(sqlr_last_error());
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    die("cannot open " + path);
  }
  const int32_t mid = static_cast<int32_t>(rows / 2);
  const std::string one_row = "SELECT * FROM wide WHERE id = " + std::to_string(mid);
  // W4 with its id bound and a second bound value, a switch the host sets
  // (as in "AND :include"). A value bound to LIMIT would not do: SQLite
  // compiles such a statement a second time once the limit is bound, to plan
  // for it, which doubles the cost of a one-row call whoever binds it.
  const std::string one_row_written = one_row + " AND 1";
  const std::string one_row_values = "[" + std::to_string(mid) + ", 1]";
  const int32_t far = static_cast<int32_t>(rows - std::min<int64_t>(rows, 100000));
  const Workload workloads[] = {
      {"W1", "SELECT * FROM wide", 0, 100000, 1},
      {"W2", "SELECT * FROM wide", far, 100000, 1},
      {"W3", "SELECT * FROM narrow", 0, 100000, 1},
      {"W4", one_row.c_str(), 0, 1, 2000},
      {"W8", "SELECT * FROM wide WHERE id = ? AND ?", 0, 1, 2000, one_row_values.c_str(),
       one_row_written.c_str()},
      // W1's page with each row an array of its values instead of an object.
      {"W10", "SELECT * FROM wide", 0, 100000, 1, nullptr, nullptr, SQLR_PAGE_ROWS_AS_ARRAYS},
  };
  constexpr int kWorkloads = sizeof workloads / sizeof workloads[0];

  if (profile == "W6") {
    std::vector<double> tp;
    const Side side = profile_side == "floor"    ? Side::floor
                      : profile_side == "sqlite" ? Side::sqlite_only
                                                 : Side::library;
    for (int r = 0; r < reps; ++r) tp.push_back(paging_throughput(path, profile_threads, side));
    std::printf("W6 %s %d threads: %.0fk rows/s\n", profile_side.c_str(), profile_threads,
                median(tp) / 1e3);
    return 0;
  }
  if (profile == "W9") {
    std::printf("W9 %.2f us per lookup\n", lookups_us(handle, rows, reps));
    return 0;
  }
  if (profile == "W7") {
    check_cursor_identity(handle, db);
    print_cursor_times(cursor_times(handle, reps));
    return 0;
  }
  if (!profile.empty()) {
    // Profiling only: the cost of producing rows that are skipped.
    const Workload skip_all = {"SKIP", "SELECT * FROM wide", static_cast<int32_t>(rows - 1), 1, 1};
    const Side side = profile_side == "floor"    ? Side::floor
                      : profile_side == "sqlite" ? Side::sqlite_only
                                                 : Side::library;
    std::vector<Workload> all(std::begin(workloads), std::end(workloads));
    all.push_back(skip_all);
    for (const Workload &w : all) {
      if (profile != w.label) continue;
      if (profile_side == "ratio") {  // library against floor only, interleaved
        std::vector<double> lib, flr, lib_f, flr_f;
        for (int r = 0; r < reps; ++r) {
          const Sample a = run_side(Side::library, w, handle, db);
          const Sample b = run_side(Side::floor, w, handle, db);
          lib.push_back(a.ns_per_call);
          flr.push_back(b.ns_per_call);
          lib_f.push_back(a.faults_per_call);
          flr_f.push_back(b.faults_per_call);
        }
        std::printf("%s library %s floor %s ratio %.3f, page faults %.0f/%.0f\n", w.label,
                    format_time(median(lib)).c_str(), format_time(median(flr)).c_str(),
                    median(lib) / median(flr), median(lib_f), median(flr_f));
        continue;
      }
      std::vector<double> t, f;
      for (int r = 0; r < reps; ++r) {
        const Sample x = run_side(side, w, handle, db);
        t.push_back(x.ns_per_call);
        f.push_back(x.faults_per_call);
      }
      std::printf("%s %s: median %s, %.0f page faults per call\n", w.label, profile_side.c_str(),
                  format_time(median(t)).c_str(), median(f));
    }
    return 0;
  }

  std::printf("byte identity with the floor:\n");
  size_t bytes_of[kWorkloads] = {};
  for (int w = 0; w < kWorkloads; ++w) bytes_of[w] = check_identity(workloads[w], handle, db);
  check_cursor_identity(handle, db);

  // samples[workload][side]
  std::vector<Sample> samples[kWorkloads][3];
  for (int r = 0; r < reps; ++r) {
    for (int w = 0; w < kWorkloads; ++w) {
      for (int k = 0; k < 3; ++k) {
        const int s = (k + r) % 3;  // rotate who goes first
        samples[w][s].push_back(run_side(static_cast<Side>(s), workloads[w], handle, db));
      }
    }
  }

  const int thread_counts[] = {1, 2, 4, 8};
  std::vector<double> tp[4][4];  // [library, floor, sqlite, spin][thread count]
  for (int r = 0; r < reps; ++r) {
    for (int i = 0; i < 4; ++i) {
      for (int s = 0; s < 3; ++s) {
        tp[s][i].push_back(paging_throughput(path, thread_counts[i], static_cast<Side>(s)));
      }
      tp[3][i].push_back(spin_throughput(thread_counts[i]));
    }
  }
  const CursorTimes cursor = cursor_times(handle, reps);
  sqlr_close(handle);
  sqlite3_close(db);

  std::printf("\n%d interleaved repetitions, medians; ratio = time / floor time\n", reps);
  std::printf("%-4s %-26s %11s %11s %11s %9s %9s %17s\n", "", "workload", "library", "floor",
              "sqlite", "lib/flr", "sql/flr", "faults lib/flr");
  const char *what[] = {"100000 rows at offset 0", "100000 rows at offset 900000",
                        "narrow, 100000 rows", "one row (per call)", "W4, two bound values",
                        "W1, rows as arrays"};
  double lib_of[kWorkloads] = {}, flr_of[kWorkloads] = {};
  for (int w = 0; w < kWorkloads; ++w) {
    std::vector<double> t[3], f[3];
    for (int s = 0; s < 3; ++s) {
      for (const Sample &x : samples[w][s]) {
        t[s].push_back(x.ns_per_call);
        f[s].push_back(x.faults_per_call);
      }
    }
    const double lib = median(t[0]), flr = median(t[1]), sql = median(t[2]);
    lib_of[w] = lib;
    flr_of[w] = flr;
    std::printf("%-4s %-26s %11s %11s %11s %9.2f %9.2f %8.0f/%-8.0f\n", workloads[w].label,
                w == 1 ? ("100000 rows at offset " + std::to_string(far)).c_str() : what[w],
                format_time(lib).c_str(), format_time(flr).c_str(), format_time(sql).c_str(),
                lib / flr, sql / flr, median(f[0]), median(f[1]));
  }
  std::printf(
      "W5   over-cap (text would be %.0f MB): refused in %s, peak RSS %.0f MiB "
      "(parent was %.0f MiB at spawn)\n",
      static_cast<double>(floor_cap_len) / 1e6,
      format_time(static_cast<double>(shape_ns[0])).c_str(), shape_rss[0] / 1024.0,
      parent_rss / 1024.0);
  std::printf("     floor builds it all first: %s, peak RSS %.0f MiB\n",
              format_time(static_cast<double>(floor_cap_ns)).c_str(), floor_cap_rss / 1024.0);
  std::printf("     other over-cap shapes, 100000 rows each, refused:\n");
  for (size_t i = 1; i < shapes.size(); ++i) {
    std::printf("       %-20s in %9s, peak RSS %4.0f MiB\n", shapes[i].label,
                format_time(static_cast<double>(shape_ns[i])).c_str(), shape_rss[i] / 1024.0);
  }
  std::printf(
      "W6   threads paging own handles (rounds of %d pages of %d rows, for %.1f s), rows/s;\n"
      "     the cpu loop is the machine's scaling for pure arithmetic on as many threads:\n",
      kPages, kPageRows, static_cast<double>(kWindowNs) / 1e9);
  for (int i = 0; i < 4; ++i) {
    std::printf("     %d thread%s", thread_counts[i], thread_counts[i] == 1 ? " " : "s");
    const char *names[] = {"library", "floor", "sqlite"};
    for (int s = 0; s < 3; ++s) {
      const double x = median(tp[s][i]);
      std::printf("   %s %5.0fk (%.2fx)", names[s], x / 1e3, x / median(tp[s][0]));
    }
    std::printf("   cpu loop %.2fx\n", median(tp[3][i]) / median(tp[3][0]));
  }
  print_cursor_times(cursor);
  std::printf(
      "W10  W1's page with rows as arrays: %zu bytes against %zu (%.2fx), library %s against %s"
      " (%.2fx);\n     floor %s against %s (%.2fx); the parsers' times are bench/peers.sh's\n",
      bytes_of[5], bytes_of[0], static_cast<double>(bytes_of[5]) / bytes_of[0],
      format_time(lib_of[5]).c_str(), format_time(lib_of[0]).c_str(), lib_of[5] / lib_of[0],
      format_time(flr_of[5]).c_str(), format_time(flr_of[0]).c_str(), flr_of[5] / flr_of[0]);

  run_w14(dir, w14_rows, reps);

  // Each figure of this run against its target.
  const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  std::printf("targets:\n");
  const double ratio_targets[] = {0.60, 0.80, 0.60, 1.00};
  for (int w = 0; w < 4; ++w) {
    const double r = lib_of[w] / flr_of[w];
    std::printf("  %-4s library / floor        %5.2f  <= %.2f   %s\n", workloads[w].label, r,
                ratio_targets[w], verdict(r <= ratio_targets[w]));
  }
  const double w8 = lib_of[4] / lib_of[3];
  std::printf("  W8   bound / W4 unbound     %5.2f  <= 1.05   %s\n", w8, verdict(w8 <= 1.05));
  long worst_rss = 0;
  for (long kib : shape_rss) worst_rss = std::max(worst_rss, kib);
  std::printf("  W5   and every over-cap shape, largest peak RSS %.0f MiB  < 256 MiB   %s\n",
              worst_rss / 1024.0, verdict(worst_rss < 256 * 1024));
  const double lib_scale = median(tp[0][3]) / median(tp[0][0]);
  const double sql_scale = median(tp[2][3]) / median(tp[2][0]);
  std::printf("  W6   8-thread scaling, library / SQLite alone %.2fx / %.2fx = %.2f  >= 0.95   %s\n",
              lib_scale, sql_scale, lib_scale / sql_scale, verdict(lib_scale / sql_scale >= 0.95));
  run_w13(dir, reps);
  std::printf("machine: nproc %d, load average %s at end\n", online_cpus(), load_average().c_str());
  return 0;
}
