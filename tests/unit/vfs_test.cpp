// The file layer and the page-cache check: what ends SQLite's waits and
// walks once an operation stops, the bound on temporary files, and the wall
// around writes of the database, journal and WAL.
//
// Two halves. The library's own tests go through its API. The VFS itself is
// also compiled into this program (see tests/CMakeLists.txt) and registered
// with the tests' SQLite, with a 1 MiB temporary bound and a stop the tests
// set, so that its accounting and its wall are driven call by call.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "registry.h"
#include "sqlite3.h"
#include "operation.h"
#include "vfs.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The stop that this program's copy of the VFS sees, on every thread.
std::atomic<bool> g_stopped{false};

}  // namespace

namespace sqlr {
bool operation_stopped() { return g_stopped.load(); }
void note_refused_allocation() {}
}  // namespace sqlr

namespace {

constexpr int64_t kTestTempLimit = int64_t{1} << 20;

// Registers this program's VFS with the tests' SQLite, once.
sqlite3_vfs *test_vfs() {
  static sqlite3_vfs *vfs = [] {
    EXPECT_EQ(sqlite3_initialize(), SQLITE_OK);
    EXPECT_EQ(sqlr::install_vfs(kTestTempLimit), SQLITE_OK);
    return sqlite3_vfs_find(sqlr::kVfsName);
  }();
  return vfs;
}

// The library's SQLite puts its temporary files here: it reads the variable
// once, as it initializes, which the first sqlr_open of the program does.
const std::string &library_temp_dir() {
  static const std::string dir = [] {
    const std::string d = fixture::temp_dir() + "/tmp";
    std::filesystem::create_directories(d);
    setenv("SQLITE_TMPDIR", d.c_str(), 1);
    return d;
  }();
  return dir;
}

class Vfs : public ::testing::Test {
 protected:
  void SetUp() override { library_temp_dir(); }
};

sqlr_conn *slot_of(int32_t h) {
  sqlr_conn_lock();
  sqlr_conn *slot = sqlr_conn_get(h);
  sqlr_conn_unlock();
  return slot;
}

// A call's answer: its text, or "<null: message>" with the code.
struct Answer {
  std::string text;
  int32_t code;
};

Answer query(int32_t h, const char *sql) {
  char *page = sqlr_query(h, sql, 0, 1);
  const int32_t code = sqlr_last_error_code();
  return {fixture::take(page), code};
}

// How each test stops a running call: a cancel, or the operation's clock
// moved past its limit instead of waiting half a minute.
struct Stop {
  const char *name;
  std::function<void(int32_t)> stop;
  std::string message;
  int32_t code;
};

const Stop kStops[] = {
    {"cancel", [](int32_t h) { ASSERT_EQ(sqlr_interrupt(h), 0); }, "<null: operation cancelled>",
     SQLR_ERR_CANCELLED},
    {"time limit",
     [](int32_t h) {
       slot_of(h)->started_at.store(static_cast<int64_t>(time(nullptr)) -
                                    (SQLR_OP_TIMEOUT_SECS + 1));
     },
     "<null: operation timed out after 30 seconds>", SQLR_ERR_TIMEOUT},
};

// Runs call on another thread, lets it run for `after`, stops it, and gives
// its answer with how long the answer took after the stop.
std::pair<Answer, Clock::duration> stopped_after(int32_t h, const std::function<Answer()> &call,
                                                 Clock::duration after, const Stop &stop) {
  auto running = std::async(std::launch::async, call);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (slot_of(h)->started_at.load() == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  std::this_thread::sleep_for(after);
  EXPECT_EQ(running.wait_for(milliseconds(0)), std::future_status::timeout) << "ended unstopped";
  const auto stopped = Clock::now();
  stop.stop(h);
  if (running.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "not stopped";
    sqlr_interrupt(h);
  }
  const auto took = Clock::now() - stopped;
  return {running.get(), took};
}

// Holds bytes of a file locked for writing from a child process (a lock of
// this process would not keep its own SQLite out), until the end of scope.
class ByteLock {
 public:
  ByteLock(const std::string &path, off_t start, off_t len) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
      struct flock lk{};
      lk.l_type = F_WRLCK;
      lk.l_whence = SEEK_SET;
      lk.l_start = start;
      lk.l_len = len;
      const char ok = fd >= 0 && fcntl(fd, F_SETLK, &lk) == 0 ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      char c;
      while (read(release[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_fd_ = release[1];
    char ok = 'n';
    locked_ = read(ready[0], &ok, 1) == 1 && ok == 'y';
    close(ready[0]);
  }
  ~ByteLock() {
    if (release_fd_ >= 0) close(release_fd_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  ByteLock(const ByteLock &) = delete;
  ByteLock &operator=(const ByteLock &) = delete;
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool locked_ = false;
};

// The five read marks of a WAL file's shared memory (its bytes 123 to 127):
// held by another process, no reader can begin, and SQLite retries for about
// ten seconds, sleeping between tries, before it gives up.
constexpr off_t kReadMarks = 123;
constexpr off_t kReadMarkCount = 5;

constexpr const char *kWalScript =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
    "INSERT INTO t VALUES (1, 'a');";

TEST_F(Vfs, LockedReadMarksEndWithinAFewMillisecondsOfAStop) {
  const std::string path = fixture::make_db("marks_stop.db", kWalScript);
  fixture::Handle h(path, 0);
  ASSERT_GE(h.get(), 0);
  struct Call {
    const char *name;
    std::function<Answer(int32_t)> run;
  };
  const Call calls[] = {
      {"query", [](int32_t h) { return query(h, "SELECT v FROM t"); }},
      {"tables", [](int32_t h) { return Answer{fixture::take(sqlr_tables(h)), sqlr_last_error_code()}; }},
  };
  for (const Call &call : calls) {
    for (const Stop &s : kStops) {
      SCOPED_TRACE(std::string(call.name) + ", " + s.name);
      ByteLock marks(path + "-shm", kReadMarks, kReadMarkCount);
      ASSERT_TRUE(marks.locked());
      // Two seconds in, SQLite's pauses between tries are 150 ms and more.
      const auto [answer, took] =
          stopped_after(h, [&] { return call.run(h); }, std::chrono::seconds(2), s);
      EXPECT_EQ(answer.text, s.message);
      EXPECT_EQ(answer.code, s.code);
      EXPECT_LT(took, milliseconds(100));
    }
  }
  EXPECT_EQ(query(h, "SELECT v FROM t").text,
            "{\"columns\":[\"v\"],\"rows\":[{\"v\":\"a\"}],\"offset\":0,\"limit\":1,\"returned\":1}");
}

// Unstopped, SQLite's retries end with "locking protocol": another process's
// lock, so the outcome is busy, for the open's probe as for a query.
TEST_F(Vfs, LockedReadMarksAreBusyWhenSQLiteGivesUp) {
  const std::string path = fixture::make_db("marks_busy.db", kWalScript);
  fixture::Handle h(path, 0);
  ASSERT_GE(h.get(), 0);
  ByteLock marks(path + "-shm", kReadMarks, kReadMarkCount);
  ASSERT_TRUE(marks.locked());
  auto opening = std::async(std::launch::async, [&] {
    const int32_t other = sqlr_open(path.c_str(), 1);
    const Answer a{other < 0 ? "<null: " + std::string(sqlr_last_error()) + ">" : "opened",
                   sqlr_last_error_code()};
    if (other >= 0) sqlr_close(other);
    return a;
  });
  const Answer queried = query(h, "SELECT v FROM t");
  const Answer opened = opening.get();
  EXPECT_EQ(queried.text, "<null: query failed: locking protocol>");
  EXPECT_EQ(queried.code, SQLR_ERR_BUSY);
  EXPECT_EQ(opened.text, "<null: database appears corrupt or unreadable: locking protocol>");
  EXPECT_EQ(opened.code, SQLR_ERR_BUSY);
}

// A table whose b-tree names one child page 401 times on each of 5 levels:
// 44 KB on disk, 401^5 pages to a walk. Every page is cached after the first
// visits, so the walk reads no file, and dbstat makes it inside one step.
std::string repeated_child_file(const std::string &name) {
  const std::string path = fixture::make_db(name, "PRAGMA page_size=4096; CREATE TABLE t(x);");
  constexpr int kPage = 4096, kLevels = 5, kCells = 401;
  std::string bytes(kPage * (kLevels + 2), '\0');
  FILE *f = fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return path;
  EXPECT_EQ(fread(bytes.data(), 1, kPage, f), static_cast<size_t>(kPage));
  fclose(f);
  auto put16 = [&](size_t at, unsigned v) {
    bytes[at] = static_cast<char>(v >> 8);
    bytes[at + 1] = static_cast<char>(v);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  // Pages 2 to 6 are interior table pages, each pointing at the next only.
  for (int level = 0; level < kLevels; ++level) {
    const size_t page = static_cast<size_t>(kPage) * (level + 1);
    const uint32_t child = static_cast<uint32_t>(level + 3);
    size_t content = kPage;
    for (int i = 0; i < kCells; ++i) {
      const unsigned key = static_cast<unsigned>(i + 1);
      content -= key < 128 ? 5 : 6;
      put32(page + content, child);
      if (key < 128) {
        bytes[page + content + 4] = static_cast<char>(key);
      } else {
        bytes[page + content + 4] = static_cast<char>(0x80 | (key >> 7));
        bytes[page + content + 5] = static_cast<char>(key & 0x7f);
      }
      put16(page + 12 + 2 * i, static_cast<unsigned>(content));
    }
    bytes[page] = 0x05;
    put16(page + 3, kCells);
    put16(page + 5, static_cast<unsigned>(content));
    put32(page + 8, child);
  }
  // Page 7, an empty leaf.
  const size_t leaf = static_cast<size_t>(kPage) * (kLevels + 1);
  bytes[leaf] = 0x0d;
  put16(leaf + 5, 0);  // 0 stands for 65536, past the page: no content
  put32(28, kLevels + 2);
  return fixture::write_file(name, bytes);
}

TEST_F(Vfs, AWalkOfCachedPagesEndsWithinASecondOfAStop) {
  const std::string path = repeated_child_file("repeated_child.db");
  fixture::Handle h(path, 0);
  ASSERT_GE(h.get(), 0);
  for (const Stop &s : kStops) {
    SCOPED_TRACE(s.name);
    const auto [answer, took] = stopped_after(
        h, [&] { return query(h, "SELECT * FROM dbstat WHERE aggregate=1"); }, milliseconds(300),
        s);
    EXPECT_EQ(answer.text, s.message);
    EXPECT_EQ(answer.code, s.code);
    EXPECT_LT(took, std::chrono::seconds(1));
  }
  EXPECT_EQ(query(h, "SELECT count(*) AS n FROM sqlite_schema").text,
            "{\"columns\":[\"n\"],\"rows\":[{\"n\":1}],\"offset\":0,\"limit\":1,\"returned\":1}");
}

// The files of the library's temporary folder this process holds open, and
// their bytes. SQLite unlinks a temporary file as it opens it, so an open
// descriptor is all that is left of one.
struct OpenTemp {
  int files = 0;
  int64_t bytes = 0;
};

OpenTemp open_temp_files() {
  OpenTemp found;
  const std::string prefix = library_temp_dir() + "/";
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    char target[4096];
    const ssize_t n = readlink(entry.path().c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::strncmp(target, prefix.c_str(), prefix.size()) != 0) continue;
    struct stat st;
    if (stat(entry.path().c_str(), &st) != 0) continue;
    ++found.files;
    found.bytes += st.st_size;
  }
  return found;
}

// Samples the temporary files while a call runs; the most seen at once.
class TempWatch {
 public:
  TempWatch()
      : thread_([this] {
          while (!done_.load()) {
            const OpenTemp now = open_temp_files();
            if (now.bytes > peak_.load()) peak_.store(now.bytes);
            std::this_thread::sleep_for(milliseconds(2));
          }
        }) {}
  int64_t stop() {
    done_.store(true);
    thread_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int64_t> peak_{0};
  std::thread thread_;
};

TEST_F(Vfs, AnEndlessSortStopsAtTheTemporaryBoundAndItsFilesGo) {
  SQLR_SKIP_UNDER_TSAN();
  const std::string path = fixture::make_db("endless.db", "CREATE TABLE t(x);");
  fixture::Handle h(path, 0);
  ASSERT_GE(h.get(), 0);
  TempWatch watch;
  const Answer a = query(h,
                         "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) "
                         "SELECT i, zeroblob(10000) FROM r ORDER BY random()");
  const int64_t peak = watch.stop();
  EXPECT_EQ(a.text, "<null: temporary files exceed " + std::to_string(sqlr::kTempFilesLimitMiB) +
                        " MiB limit>");
  EXPECT_EQ(a.code, SQLR_ERR_LIMIT);
  EXPECT_LE(peak, sqlr::kTempFilesLimit);
  EXPECT_GT(peak, sqlr::kTempFilesLimit / 2);  // the sampling saw the sort
  const OpenTemp left = open_temp_files();
  EXPECT_EQ(left.files, 0);
  EXPECT_TRUE(std::filesystem::is_empty(library_temp_dir()));
  // The next operation starts its own count.
  EXPECT_EQ(query(h, "SELECT x FROM (SELECT 1 AS x UNION SELECT 2) ORDER BY x DESC").text,
            "{\"columns\":[\"x\"],\"rows\":[{\"x\":2}],\"offset\":0,\"limit\":1,\"returned\":1}");
}

// About 100 MB of rows sorted: far more than the sort's memory, so it spills
// to temporary files, and far below the bound.
TEST_F(Vfs, ALargeSortWithinTheBoundPasses) {
  SQLR_SKIP_UNDER_TSAN();
  const std::string path = fixture::make_db(
      "large_sort.db",
      "CREATE TABLE big(id INTEGER PRIMARY KEY, b BLOB);"
      "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 100000) "
      "INSERT INTO big SELECT i, randomblob(1000) FROM r;");
  fixture::Handle h(path, 0);
  ASSERT_GE(h.get(), 0);
  TempWatch watch;
  const Answer a = query(h, "SELECT id, length(b) AS n FROM big ORDER BY b");
  const int64_t peak = watch.stop();
  EXPECT_EQ(a.code, SQLR_OK) << a.text;
  EXPECT_NE(a.text.find("\"n\":1000}],\"offset\":0,\"limit\":1,\"returned\":1}"), std::string::npos)
      << a.text;
  EXPECT_GT(peak, int64_t{50} << 20);
  EXPECT_EQ(open_temp_files().files, 0);
}

// What opening a file leaves beside it, which a host with a read-only folder
// or a file shared with other readers needs to know: nothing for a rollback
// journal's file; for a WAL file, its -wal (empty) and -shm (32 KiB), which
// SQLite needs to read it and which a read-only handle leaves at its close.
// The last writable handle checkpoints the file and removes both.
TEST_F(Vfs, FilesBesideADatabaseAfterOpenAndClose) {
  struct Case {
    const char *mode;
    int32_t writable;
    std::vector<std::string> open, closed;  // suffixes beside the file
  };
  const Case cases[] = {
      {"delete", 0, {}, {}},
      {"delete", 1, {}, {}},
      {"wal", 0, {"-shm", "-wal"}, {"-shm", "-wal"}},
      {"wal", 1, {"-shm", "-wal"}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.writable ? " writable" : " read-only"));
    const std::string name = std::string("beside_") + c.mode + std::to_string(c.writable) + ".db";
    const std::string path = fixture::make_db(
        name, std::string("PRAGMA journal_mode=") + c.mode + "; CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    auto beside = [&] {
      std::vector<std::string> found;
      for (const char *suffix : {"-journal", "-shm", "-wal"}) {
        if (std::filesystem::exists(path + suffix)) found.push_back(suffix);
      }
      return found;
    };
    ASSERT_EQ(beside(), std::vector<std::string>{});
    const int32_t h = sqlr_open(path.c_str(), c.writable);
    ASSERT_GE(h, 0) << sqlr_last_error();
    EXPECT_EQ(query(h, "SELECT x FROM t").code, SQLR_OK);
    if (c.writable) {
      EXPECT_EQ(sqlr_exec(h, "UPDATE t SET x = 2"), 1) << sqlr_last_error();
    }
    EXPECT_EQ(beside(), c.open);
    sqlr_close(h);
    EXPECT_EQ(beside(), c.closed);
    EXPECT_EQ(fixture::scalar(path, "SELECT x FROM t"), c.writable ? "2" : "1");
  }
}

// A process that changed the file and died before its commit leaves a hot
// journal; the first writable open rolls it back, the one write outside
// sqlr_exec's window that SQLite needs to read the file at all.
std::string with_hot_journal(const std::string &name) {
  const std::string path = fixture::make_db(
      name,
      "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
      "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 2000) "
      "INSERT INTO t SELECT i, 'original' FROM r;");
  int status = 0;
  const std::string made = fixture::in_child(
      [&] {
        sqlite3 *db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        // A cache of a few pages spills the changed pages to the file.
        const int rc = sqlite3_exec(db,
                                    "PRAGMA cache_size=2; BEGIN;"
                                    "UPDATE t SET v = printf('%0500d', id);",
                                    nullptr, nullptr, nullptr);
        return std::string(rc == SQLITE_OK ? "changed" : sqlite3_errmsg(db));
      },
      &status);
  EXPECT_EQ(made, "changed");
  EXPECT_TRUE(std::filesystem::exists(path + "-journal"));
  return path;
}

TEST_F(Vfs, AWritableOpenRollsBackAHotJournal) {
  const std::string path = with_hot_journal("hot_journal.db");
  fixture::Handle h(path, 1);
  ASSERT_GE(h.get(), 0) << sqlr_last_error();
  EXPECT_EQ(query(h, "SELECT count(*) AS n FROM t WHERE v = 'original'").text,
            "{\"columns\":[\"n\"],\"rows\":[{\"n\":2000}],\"offset\":0,\"limit\":1,\"returned\":1}");
  EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
  EXPECT_EQ(fixture::scalar(path, "PRAGMA integrity_check"), "ok");
}

// --- the VFS itself, on the tests' SQLite ---

sqlite3 *open_through_vfs(const std::string &path) {
  test_vfs();
  sqlite3 *db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, sqlr::kVfsName), SQLITE_OK);
  return db;
}

// A statement that slips past query_only still cannot write: the database,
// its journal and its WAL are refused outside the window, and no journal is
// left behind. Inside the window the same statement writes.
TEST(VfsWall, WritesOutsideTheWindowAreRefused) {
  for (const char *mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    const std::string path = fixture::make_db(
        std::string("wall_") + mode + ".db",
        std::string("PRAGMA journal_mode=") + mode + "; CREATE TABLE t(v); INSERT INTO t VALUES ('a');");
    sqlite3 *db = open_through_vfs(path);
    const char *update = "UPDATE t SET v = 'b'";
    EXPECT_EQ(sqlite3_exec(db, update, nullptr, nullptr, nullptr), SQLITE_READONLY);
    EXPECT_EQ(sqlite3_exec(db, "BEGIN; CREATE TABLE u(x); COMMIT;", nullptr, nullptr, nullptr),
              SQLITE_READONLY);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    EXPECT_EQ(fixture::scalar(path, "SELECT group_concat(v) FROM t"), "a");
    EXPECT_EQ(fixture::scalar(path, "SELECT count(*) FROM sqlite_schema"), "1");
    EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
    if (std::filesystem::exists(path + "-wal")) {
      EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
    }

    sqlr::vfs_allow_writes(true);
    EXPECT_EQ(sqlite3_exec(db, update, nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
    sqlr::vfs_allow_writes(false);
    EXPECT_EQ(fixture::scalar(path, "SELECT group_concat(v) FROM t"), "b");
  }
}

TEST(VfsWall, AHotJournalIsRolledBackOutsideTheWindow) {
  const std::string path = with_hot_journal("wall_hot.db");
  sqlite3 *db = open_through_vfs(path);
  sqlite3_stmt *stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE v = 'original'", -1, &stmt, nullptr),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW) << sqlite3_errmsg(db);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 2000);
  sqlite3_finalize(stmt);
  EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
  // The rollback let nothing else through.
  EXPECT_EQ(sqlite3_exec(db, "UPDATE t SET v = 'b'", nullptr, nullptr, nullptr), SQLITE_READONLY);
  sqlite3_close(db);
}

// A temporary file opened as SQLite opens a sort's.
class TempFile {
 public:
  TempFile() : file_(static_cast<sqlite3_file *>(std::calloc(1, test_vfs()->szOsFile))) {
    int out = 0;
    rc_ = test_vfs()->xOpen(test_vfs(), nullptr, file_,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE |
                                SQLITE_OPEN_DELETEONCLOSE | SQLITE_OPEN_TEMP_JOURNAL,
                            &out);
  }
  ~TempFile() {
    if (file_->pMethods != nullptr) file_->pMethods->xClose(file_);
    std::free(file_);
  }
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  int opened() const { return rc_; }
  // In pieces of a page at most, as SQLite writes (and the unix VFS takes).
  int write(int64_t at, int n) {
    constexpr int kPiece = 65536;
    const std::string bytes(kPiece, 'x');
    for (int done = 0; done < n;) {
      const int piece = n - done < kPiece ? n - done : kPiece;
      const int rc = file_->pMethods->xWrite(file_, bytes.data(), piece, at + done);
      if (rc != SQLITE_OK) return rc;
      done += piece;
    }
    return SQLITE_OK;
  }
  int truncate(int64_t size) { return file_->pMethods->xTruncate(file_, size); }

 private:
  sqlite3_file *file_;
  int rc_;
};

// What arming an operation does to the VFS's part of its record.
void begin_operation() { sqlr::operation() = sqlr::Operation{}; }

// Only growth counts, every file of the operation adds to one count, a
// truncated file's bytes stay counted, and the next operation starts at 0.
TEST(VfsTemp, OneOperationsTemporaryGrowthIsBounded) {
  constexpr int kHalf = static_cast<int>(kTestTempLimit / 2);
  begin_operation();
  TempFile a, b;
  ASSERT_EQ(a.opened(), SQLITE_OK);
  ASSERT_EQ(b.opened(), SQLITE_OK);
  struct Step {
    const char *what;
    std::function<int()> run;
    int rc;
    bool hit;
  };
  const Step steps[] = {
      {"half in one file", [&] { return a.write(0, kHalf); }, SQLITE_OK, false},
      {"the same bytes again", [&] { return a.write(0, kHalf); }, SQLITE_OK, false},
      {"a write inside the file", [&] { return a.write(100, 1000); }, SQLITE_OK, false},
      {"the other half in another file", [&] { return b.write(0, kHalf); }, SQLITE_OK, false},
      {"one byte past the bound", [&] { return b.write(kHalf, 1); }, SQLITE_FULL, true},
      {"truncated, the bytes stay counted", [&] { return b.truncate(0) | b.write(0, 1); },
       SQLITE_FULL, true},
      {"a new operation", [&] {
         begin_operation();
         return b.write(0, kHalf);
       },
       SQLITE_OK, false},
      {"a gap counts as written", [&] { return a.write(2 * int64_t{kHalf}, 1); }, SQLITE_FULL,
       true},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.run(), s.rc);
    EXPECT_EQ(sqlr::temp_limit_hit(), s.hit);
  }
}

// SQLite's pauses take their time, but end when the operation stops, also
// while one is under way; a stopped operation takes no new lock.
TEST(VfsSleep, APauseEndsWhenTheOperationStops) {
  sqlite3_vfs *vfs = test_vfs();
  auto started = Clock::now();
  vfs->xSleep(vfs, 50'000);
  EXPECT_GE(Clock::now() - started, milliseconds(50));

  std::thread stopper([] {
    std::this_thread::sleep_for(milliseconds(100));
    g_stopped.store(true);
  });
  started = Clock::now();
  vfs->xSleep(vfs, 10'000'000);
  const auto slept = Clock::now() - started;
  stopper.join();
  EXPECT_GE(slept, milliseconds(100));
  EXPECT_LT(slept, milliseconds(200));

  started = Clock::now();
  vfs->xSleep(vfs, 10'000'000);
  EXPECT_LT(Clock::now() - started, milliseconds(10));

  const std::string path = fixture::make_db("stopped_lock.db", "CREATE TABLE t(x);");
  sqlite3 *db = open_through_vfs(path);
  EXPECT_EQ(sqlite3_exec(db, "SELECT * FROM t", nullptr, nullptr, nullptr), SQLITE_INTERRUPT);
  g_stopped.store(false);
  EXPECT_EQ(sqlite3_exec(db, "SELECT * FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

}  // namespace
