// Opening and closing databases, with and without options.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "error.h"
#include "registry.h"

namespace fs = std::filesystem;

namespace {

using fixture::take;

std::string sample_db() {
  return fixture::make_db("open.db",
                          "CREATE TABLE t(id INTEGER PRIMARY KEY, v); "
                          "INSERT INTO t(v) VALUES ('a'),('b');");
}

int32_t stored_writable(int32_t handle) {
  sqlr::RegistryLock lock;
  const sqlr_conn *slot = sqlr_conn_get(handle);
  return slot != nullptr ? slot->writable : -100;
}

// Slots are freed on every failure path: the next open still gets handle 0.
void expect_no_slot_left(const std::string &good) {
  const int32_t h = sqlr_open(good.c_str(), 0);
  EXPECT_EQ(h, 0) << sqlr_last_error();
  sqlr_close(h);
}

// What a child process reported, and how it ended.
struct ChildRun {
  int status = 0;
  std::string report;
};

// Runs body in a child that SIGALRM ends after alarm_secs, so a call that
// hangs fails the test instead of hanging it.
ChildRun run_in_child(const std::function<std::string()> &body, unsigned alarm_secs) {
  ChildRun run;
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(alarm_secs);
    const std::string report = body();
    ssize_t ignored = write(fds[1], report.data(), report.size());
    (void)ignored;
    _exit(0);  // skips the parent's exit handlers, which remove the fixtures
  }
  close(fds[1]);
  char buf[512];
  ssize_t n;
  while (pid > 0 && (n = read(fds[0], buf, sizeof buf)) > 0) {
    run.report.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (pid < 0 || waitpid(pid, &run.status, 0) != pid) ADD_FAILURE() << "fork or wait";
  return run;
}

TEST(Open, PathIsRequired) {
  const std::string good = sample_db();
  struct Case {
    const char *path;
    int32_t writable;
  };
  const Case cases[] = {{nullptr, 0}, {nullptr, 1}, {"", 0}, {"", 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path == nullptr ? "NULL" : "empty");
    EXPECT_EQ(sqlr_open(c.path, c.writable), -1);
    EXPECT_STREQ(sqlr_last_error(), "path is required");
  }
  expect_no_slot_left(good);
}

TEST(Open, FilesSqliteCannotUseAreRefused) {
  const std::string good = sample_db();
  const std::string missing = fixture::temp_dir() + "/missing.db";
  const std::string text =
      fixture::write_file("notes.txt", "hello, this is plain text and not a database\n");
  struct Case {
    const char *what;
    std::string path;
    int32_t writable;
    std::string message;
  };
  const std::string not_found =
      "cannot open database: " + missing + " (unable to open database file)";
  const std::string corrupt = "database appears corrupt or unreadable: file is not a database";
  const Case cases[] = {
      {"missing, read-only", missing, 0, not_found},
      {"missing, writable", missing, 1, not_found},
      {"text file, read-only", text, 0, corrupt},
      {"text file, writable", text, 1, corrupt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sqlr_open(c.path.c_str(), c.writable), -1);
    EXPECT_EQ(sqlr_last_error(), c.message);
    expect_no_slot_left(good);
  }
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(missing + "-journal"));
}

// A read-only open of a FIFO would block in the kernel for good, so every
// case runs in a child that an alarm ends.
TEST(Open, OnlyRegularFilesReachSqlite) {
  const std::string dir = fixture::temp_dir();
  const std::string good = sample_db();
  const std::string fifo = dir + "/pipe.db";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string sock = dir + "/socket.db";
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(fd);  // the socket file stays
  }
  const std::string to_db = dir + "/to-db.db";
  const std::string to_fifo = dir + "/to-pipe.db";
  const std::string dangling = dir + "/dangling.db";
  fs::create_symlink(good, to_db);
  fs::create_symlink(fifo, to_fifo);
  fs::create_symlink(dir + "/nowhere.db", dangling);
  // A database whose journal or WAL name is taken by a FIFO: SQLite opens
  // those too while it opens the file.
  const std::string with_fifo_journal = dir + "/fifo-journal.db";
  const std::string with_fifo_wal = dir + "/fifo-wal.db";
  fs::copy_file(good, with_fifo_journal);
  fs::copy_file(good, with_fifo_wal);
  ASSERT_EQ(mkfifo((with_fifo_journal + "-journal").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((with_fifo_wal + "-wal").c_str(), 0600), 0);

  struct Case {
    const char *what;
    std::string path;
    const char *reason;  // NULL: the open succeeds
  };
  const Case cases[] = {
      {"fifo", fifo, "not a regular file"},
      {"directory", dir, "not a regular file"},
      {"character device", "/dev/null", "not a regular file"},
      {"socket", sock, "not a regular file"},
      {"symlink to a fifo", to_fifo, "not a regular file"},
      {"symlink to a database", to_db, nullptr},
      {"dangling symlink: SQLite's own answer", dangling, "unable to open database file"},
      {"fifo journal", with_fifo_journal, "its journal is not a regular file"},
      {"fifo WAL", with_fifo_wal, "its WAL file is not a regular file"},
  };
  for (const Case &c : cases) {
    for (int32_t writable : {0, 1}) {
      SCOPED_TRACE(std::string(c.what) + (writable != 0 ? ", writable" : ", read-only"));
      const ChildRun run = run_in_child(
          [&] {
            const int32_t h = sqlr_open(c.path.c_str(), writable);
            if (h >= 0) {
              std::string listing = take(sqlr_tables(h));
              sqlr_close(h);
              return "opened " + listing;
            }
            std::string report = sqlr_last_error();
            const int32_t next = sqlr_open(good.c_str(), 0);
            if (next != 0) report += " [slot kept]";
            sqlr_close(next);
            return report;
          },
          10);
      ASSERT_TRUE(WIFEXITED(run.status)) << "open hung or crashed, status " << run.status;
      const std::string want =
          c.reason == nullptr ? "opened [\"t\"]"
                              : "cannot open database: " + c.path + " (" + c.reason + ")";
      EXPECT_EQ(run.report, want);
    }
  }
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
  EXPECT_FALSE(fs::exists(dir + "/nowhere.db"));
}

// Two schemas that load for long enough to move the probe's clock back while
// it runs. Loading many views costs SQLite more than linear time: 50,000
// small ones take about a second, and the watchdog stops the load at its
// next check. Each of 40 views of 100 KB (an IN list of 50,000 terms) is
// slow to compile and needs a list of more than a megabyte, the first of
// which after the clock moved is refused: SQLite reports that as out of
// memory, and the load of 40 rows never reaches the watchdog's next check.
std::string slow_schema_db(const std::string &name, int views, int in_terms) {
  const std::string in_list =
      "replace(printf('%.*c', " + std::to_string(in_terms) + ", 'x'), 'x', '0,') || '0'";
  const std::string rows = "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c LIMIT " +
                           std::to_string(views) + ") ";
  return fixture::make_db(name, "CREATE TABLE t(x); PRAGMA writable_schema=ON;" + rows +
                                    "INSERT INTO sqlite_master SELECT 'view', 'v'||i, 'v'||i, 0, "
                                    "'CREATE VIEW v'||i||' AS SELECT 1 IN (' || " +
                                    in_list + " || ')' FROM c;");
}

// The probe loads the schema under the time limit. The clock is moved back
// as soon as the probe arms the slot, which is still opening then; either
// way of stopping the load fails the open as timed out.
TEST(Open, ProbeStoppedByTimeLimitLeavesNothingOpen) {
  struct Case {
    const char *what;
    std::string path;
  };
  const Case cases[] = {
      {"many views: the watchdog", slow_schema_db("views.db", 50000, 0)},
      {"large views: the allocator", slow_schema_db("large-views.db", 40, 50000)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    {
      fixture::Handle h(c.path, 0);  // unhurried, the file opens
      ASSERT_EQ(h.get(), 0) << sqlr_last_error();
      sqlr::RegistryLock lock;
      EXPECT_EQ(sqlr_conn_get(h)->started_at.load(), 0);
    }

    auto opening = std::async(std::launch::async, [&] {
      const int32_t h = sqlr_open(c.path.c_str(), 0);
      if (h >= 0) sqlr_close(h);
      return h >= 0 ? std::string("opened")
                    : std::string(sqlr_last_error()) + " [" +
                          std::to_string(sqlr_last_error_code()) + "]";
    });
    bool aged = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!aged && opening.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      {
        sqlr::RegistryLock lock;
        sqlr_conn *slot = sqlr_conn_get(0);
        if (slot != nullptr && slot->db == nullptr && slot->started_at.load() > 0) {
          slot->started_at.store(static_cast<int64_t>(time(nullptr)) - (SQLR_OP_TIMEOUT_SECS + 1));
          aged = true;
        }
      }
      std::this_thread::yield();
    }
    ASSERT_EQ(opening.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(aged) << "the probe ran unarmed";
    EXPECT_EQ(opening.get(),
              "operation timed out after 30 seconds [" + std::to_string(SQLR_ERR_TIMEOUT) + "]");
    expect_no_slot_left(sample_db());
  }
}

TEST(Open, ZeroByteFileIsAnEmptyDatabase) {
  const std::string empty = fixture::write_file("empty.db", "");
  for (int32_t writable : {0, 1}) {
    SCOPED_TRACE(writable);
    fixture::Handle h(empty, writable);
    EXPECT_EQ(take(sqlr_tables(h)), "[]");
    EXPECT_STREQ(sqlr_last_error(), "");
  }
  EXPECT_EQ(fs::file_size(empty), 0u);  // opening and listing write nothing
}

TEST(Open, AnyNonzeroWritableOpensReadWrite) {
  const std::string path = sample_db();
  struct Case {
    int32_t writable;
    int32_t stored;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {-1, 1}, {7, 1}, {INT32_MIN, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.writable);
    fixture::Handle h(path, c.writable);
    EXPECT_EQ(stored_writable(h), c.stored);
    if (c.stored == 1) {
      EXPECT_EQ(sqlr_exec(h, "UPDATE t SET v = v"), 2) << sqlr_last_error();
    } else {
      EXPECT_EQ(sqlr_exec(h, "UPDATE t SET v = v"), -1);
      EXPECT_STREQ(sqlr_last_error(),
                   "database opened read-only; reopen with writable=1 for UPDATE/DELETE");
    }
  }
}

// Runs the body with the process's working directory set to dir.
class InDirectory {
 public:
  explicit InDirectory(const std::string &dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~InDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST(Open, FileColonPathsArePlainFileNames) {
  fixture::make_db("file:plain.db", "CREATE TABLE literal(x);");
  InDirectory cwd(fixture::temp_dir());
  {
    fixture::Handle h("file:plain.db", 0);
    EXPECT_EQ(take(sqlr_tables(h)), "[\"literal\"]");
  }
  // As a URI this would create x.db; as a file name it names nothing.
  const char *uri = "file:x.db?mode=rwc";
  EXPECT_EQ(sqlr_open(uri, 1), -1);
  EXPECT_EQ(sqlr_last_error(),
            std::string("cannot open database: ") + uri + " (unable to open database file)");
  EXPECT_FALSE(fs::exists("x.db"));
  EXPECT_FALSE(fs::exists(uri));
}

TEST(Open, ForeignKeysAreEnforcedFromTheStart) {
  const std::string path =
      fixture::make_db("fk.db",
                       "PRAGMA foreign_keys=ON;"
                       "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
                       "CREATE TABLE child(pid INTEGER REFERENCES parent(id));"
                       "INSERT INTO parent VALUES (1),(2); INSERT INTO child VALUES (1);");
  fixture::Handle h(path, 1);
  EXPECT_EQ(take(sqlr_query(h, "SELECT * FROM pragma_foreign_keys", 0, 10)),
            "{\"columns\":[\"foreign_keys\"],\"rows\":[{\"foreign_keys\":1}],"
            "\"offset\":0,\"limit\":10,\"returned\":1}");
  EXPECT_EQ(sqlr_exec(h, "DELETE FROM parent WHERE id = 1"), -1);
  EXPECT_STREQ(sqlr_last_error(), "exec failed: FOREIGN KEY constraint failed");
  EXPECT_EQ(sqlr_exec(h, "DELETE FROM parent WHERE id = 2"), 1);
}

// With write permission missing, SQLite falls back to read-only without a
// word; the slot still says writable and the write fails when stepped. Root
// may write anything, so the open runs in a child that has given root up.
TEST(Open, WritableOpenOfAFileTheProcessCannotWrite) {
  char tmpl[] = "/tmp/sqlr-ro-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/ro.db";
  fs::copy_file(sample_db(), path);
  chmod(dir.c_str(), 0755);
  chmod(path.c_str(), 0444);

  const struct passwd *nobody = getpwnam("nobody");
  const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
  const gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;

  const ChildRun run = run_in_child(
      [&]() -> std::string {
        if (geteuid() == 0 && (setgid(gid) != 0 || setuid(uid) != 0)) _exit(2);
        if (access(path.c_str(), W_OK) == 0) _exit(3);  // still allowed to write
        const int32_t h = sqlr_open(path.c_str(), 1);
        if (h < 0) return std::string("open: ") + sqlr_last_error();
        std::string report = "writable=" + std::to_string(stored_writable(h)) + ";";
        const int32_t n = sqlr_exec(h, "UPDATE t SET v = 'z'");
        report += "exec=" + std::to_string(n) + ";" + sqlr_last_error();
        sqlr_close(h);
        return report;
      },
      60);
  const int status = run.status;
  const std::string &report = run.report;
  fs::remove_all(dir);

  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop root privileges in a child";
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "the child may still write the read-only file";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(report, "writable=1;exec=-1;exec failed: attempt to write a readonly database");
}

// The names in dir, sorted.
std::string listing(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string &n : names) out += n + " ";
  return out;
}

// A database in WAL mode at dir/name whose WAL file holds two transactions
// past the last checkpoint (a row of t, a table "later"), copied while its
// writer still had it open: what a copy of a live file looks like.
std::string wal_db(const std::string &dir, const std::string &name) {
  const std::string live = dir + "/live-" + name;
  sqlite3 *db = nullptr;
  EXPECT_EQ(sqlite3_open(live.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                         "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);"
                         "PRAGMA wal_checkpoint(TRUNCATE);"
                         "INSERT INTO t VALUES (3); CREATE TABLE later(y);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const std::string path = dir + "/" + name;
  fs::copy_file(live, path);
  fs::copy_file(live + "-wal", path + "-wal");
  sqlite3_close(db);
  fs::remove(live);
  return path;
}

constexpr const char *kImmutableWritable =
    "SQLR_OPEN_IMMUTABLE cannot be combined with SQLR_OPEN_WRITABLE";

// What each option opens, and what it refuses before any file is looked at.
TEST(OpenWith, EachFlagAndEachRefusal) {
  const std::string path = sample_db();
  const std::string missing = fixture::temp_dir() + "/missing-with.db";
  const std::string read_only =
      "database opened read-only; reopen with writable=1 for UPDATE/DELETE";
  struct Case {
    const char *path;
    uint32_t flags;
    std::string error;  // empty: opens
    int32_t code;
    int32_t stored = 0;  // the handle's writable flag
    std::string exec = "";  // sqlr_exec's answer on the handle
  };
  const Case cases[] = {
      {path.c_str(), 0, "", SQLR_OK, 0, read_only},
      {path.c_str(), SQLR_OPEN_WRITABLE, "", SQLR_OK, 1, "2"},
      {path.c_str(), SQLR_OPEN_IMMUTABLE, "", SQLR_OK, 0, read_only},
      {path.c_str(), SQLR_OPEN_IMMUTABLE | SQLR_OPEN_WRITABLE, kImmutableWritable,
       SQLR_ERR_ARGUMENT},
      {path.c_str(), 4, "unknown open flags: 4", SQLR_ERR_ARGUMENT},
      {path.c_str(), 5, "unknown open flags: 4", SQLR_ERR_ARGUMENT},
      {path.c_str(), 0xFFFFFFFFu, "unknown open flags: 4294967292", SQLR_ERR_ARGUMENT},
      {nullptr, 0xFFFFFFFFu, "path is required", SQLR_ERR_ARGUMENT},
      {"", SQLR_OPEN_IMMUTABLE, "path is required", SQLR_ERR_ARGUMENT},
      {missing.c_str(), SQLR_OPEN_IMMUTABLE,
       "cannot open database: " + missing + " (unable to open database file)",
       SQLR_ERR_CANNOT_OPEN},
      {missing.c_str(), 7, "unknown open flags: 4", SQLR_ERR_ARGUMENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.path != nullptr ? c.path : "NULL") + " flags " +
                 std::to_string(c.flags));
    sqlr_set_error("earlier");
    const int32_t h = sqlr_open_with(c.path, c.flags);
    EXPECT_EQ(sqlr_last_error(), c.error);
    EXPECT_EQ(sqlr_last_error_code(), c.code);
    if (c.error.empty()) {
      ASSERT_EQ(h, 0);
      EXPECT_EQ(stored_writable(h), c.stored);
      const int32_t n = sqlr_exec(h, "UPDATE t SET v = v");
      EXPECT_EQ(n >= 0 ? std::to_string(n) : std::string(sqlr_last_error()), c.exec);
      EXPECT_EQ(take(sqlr_query(h, "SELECT v FROM t ORDER BY id", 0, -1)),
                "{\"columns\":[\"v\"],\"rows\":[{\"v\":\"a\"},{\"v\":\"b\"}],\"offset\":0,"
                "\"limit\":100000,\"returned\":2}");
      sqlr_close(h);
    } else {
      EXPECT_EQ(h, -1);
      expect_no_slot_left(path);
    }
  }
  EXPECT_FALSE(fs::exists(missing));
}

// The path reaches SQLite as a URI; whatever bytes it holds, the file opened
// is the one of that name, and no other name is made of it. Each file holds
// a table named after its case, so a wrong file shows.
TEST(OpenWith, ImmutableOpensTheFileOfThatExactName) {
  const std::string dir = fixture::temp_dir() + "/names";
  fs::create_directories(dir);
  const std::string names[] = {
      "plain.db", "a?b.db", "a#b.db", "a%b.db", "a%41.db", "a%3Fb.db", "sp ace.db", "a&b=c.db",
      "caf\xc3\xa9.db", "file:x.db", "q\"uo'te.db", "semi;colon+plus.db", "?immutable=0",
      "%00.db", "back\\slash.db"};
  int i = 0;
  for (const std::string &name : names) {
    fixture::make_db("names/" + name, "CREATE TABLE t" + std::to_string(i++) + "(x);");
  }
  const std::string before = listing(dir);
  i = 0;
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    std::string want = "[\"t";
    want += std::to_string(i++);
    want += "\"]";
    // Absolute, with a doubled slash at the start, and relative.
    for (const std::string &path : {dir + "/" + name, "/" + dir + "/" + name}) {
      fixture::Handle h0(path, 0);  // as sqlr_open reads it
      ASSERT_GE(h0.get(), 0) << sqlr_last_error();
      const int32_t h = sqlr_open_with(path.c_str(), SQLR_OPEN_IMMUTABLE);
      ASSERT_GE(h, 0) << path << ": " << sqlr_last_error();
      EXPECT_EQ(take(sqlr_tables(h)), want) << path;
      EXPECT_EQ(take(sqlr_tables(h0)), want) << path;
      sqlr_close(h);
    }
    InDirectory cwd(dir);
    const int32_t h = sqlr_open_with(name.c_str(), SQLR_OPEN_IMMUTABLE);
    ASSERT_GE(h, 0) << sqlr_last_error();
    EXPECT_EQ(take(sqlr_tables(h)), want);
    sqlr_close(h);
  }
  EXPECT_EQ(listing(dir), before);
  // A name that decodes to an existing file's name is not that file.
  const std::string encoded = dir + "/plain%2Edb";
  EXPECT_EQ(sqlr_open_with(encoded.c_str(), SQLR_OPEN_IMMUTABLE), -1);
  EXPECT_EQ(sqlr_last_error(),
            "cannot open database: " + encoded + " (unable to open database file)");
  EXPECT_EQ(listing(dir), before);
}

// The special-file checks look at the path itself, not at the URI.
TEST(OpenWith, ImmutableOpensOnlyRegularFiles) {
  const std::string dir = fixture::temp_dir() + "/special?#%";
  fs::create_directories(dir);
  const std::string fifo = dir + "/pipe.db";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string with_fifo_wal = dir + "/fifo-wal.db";
  fs::copy_file(sample_db(), with_fifo_wal);
  ASSERT_EQ(mkfifo((with_fifo_wal + "-wal").c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char *reason;
  };
  const Case cases[] = {
      {fifo, "not a regular file"},
      {dir, "not a regular file"},
      {"/dev/null", "not a regular file"},
      {with_fifo_wal, "its WAL file is not a regular file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    const ChildRun run = run_in_child(
        [&] {
          const int32_t h = sqlr_open_with(c.path.c_str(), SQLR_OPEN_IMMUTABLE);
          if (h >= 0) sqlr_close(h);
          return h >= 0 ? std::string("opened") : std::string(sqlr_last_error());
        },
        10);
    ASSERT_TRUE(WIFEXITED(run.status)) << "open hung or crashed, status " << run.status;
    EXPECT_EQ(run.report, "cannot open database: " + c.path + " (" + c.reason + ")");
  }
}

// A WAL file's transactions past the last checkpoint are not seen by an
// immutable open, which reads the database file alone and leaves no file
// beside it; a read-only open reads them and leaves its shared-memory file.
TEST(OpenWith, ImmutableReadsTheLastCheckpointOfAWalFile) {
  const std::string dir = fixture::temp_dir() + "/wal";
  fs::create_directories(dir);
  const std::string path = wal_db(dir, "w.db");
  const std::string before = listing(dir);
  ASSERT_EQ(before, "w.db w.db-wal ");
  const std::string checkpointed =
      "{\"columns\":[\"x\"],\"rows\":[{\"x\":1},{\"x\":2}],\"offset\":0,\"limit\":100000,"
      "\"returned\":2}";
  {
    const int32_t h = sqlr_open_with(path.c_str(), SQLR_OPEN_IMMUTABLE);
    ASSERT_GE(h, 0) << sqlr_last_error();
    EXPECT_EQ(take(sqlr_tables(h)), "[\"t\"]");
    EXPECT_EQ(take(sqlr_query(h, "SELECT x FROM t", 0, -1)), checkpointed);
    EXPECT_EQ(take(sqlr_query(h, "SELECT * FROM pragma_journal_mode", 0, -1)),
              "{\"columns\":[\"journal_mode\"],\"rows\":[{\"journal_mode\":\"delete\"}],"
              "\"offset\":0,\"limit\":100000,\"returned\":1}");
    EXPECT_EQ(listing(dir), before);
    sqlr_close(h);
  }
  EXPECT_EQ(listing(dir), before);
  {
    fixture::Handle h(path, 0);
    EXPECT_EQ(take(sqlr_tables(h)), "[\"later\",\"t\"]");
    EXPECT_EQ(fixture::scalar(path, "SELECT count(*) FROM t"), "3");
  }
  EXPECT_EQ(listing(dir), "w.db w.db-shm w.db-wal ");
}

// On a folder the process cannot write, as on read-only media: a read-only
// open of a WAL file fails, the immutable one reads the last checkpoint and
// creates nothing. Root may write anywhere, so the opens run in a child that
// has given root up.
TEST(OpenWith, ImmutableOpensAWalFileInAFolderNoOneWrites) {
  char tmpl[] = "/tmp/sqlr-media-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = wal_db(dir, "m.db");
  chmod(path.c_str(), 0444);
  chmod((path + "-wal").c_str(), 0444);
  chmod(dir.c_str(), 0555);
  const std::string before = listing(dir);

  const struct passwd *nobody = getpwnam("nobody");
  const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
  const gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;
  const ChildRun run = run_in_child(
      [&]() -> std::string {
        if (geteuid() == 0 && (setgid(gid) != 0 || setuid(uid) != 0)) _exit(2);
        if (access(dir.c_str(), W_OK) == 0) _exit(3);  // still allowed to write
        std::string report;
        int32_t h = sqlr_open(path.c_str(), 0);
        report += h >= 0 ? "opened" : sqlr_last_error();
        if (h >= 0) sqlr_close(h);
        h = sqlr_open_with(path.c_str(), SQLR_OPEN_IMMUTABLE);
        if (h < 0) return report + "|" + sqlr_last_error();
        report += '|';
        report += take(sqlr_tables(h));
        report += '|';
        report += take(sqlr_query(h, "SELECT group_concat(x) AS x FROM t", 0, -1));
        sqlr_close(h);
        return report;
      },
      60);
  const std::string after = listing(dir);
  chmod(dir.c_str(), 0755);
  fs::remove_all(dir);

  ASSERT_TRUE(WIFEXITED(run.status));
  if (WEXITSTATUS(run.status) == 2) GTEST_SKIP() << "cannot drop root privileges in a child";
  if (WEXITSTATUS(run.status) == 3) GTEST_SKIP() << "the child may still write the folder";
  ASSERT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_EQ(run.report,
            "database appears corrupt or unreadable: unable to open database file|[\"t\"]|"
            "{\"columns\":[\"x\"],\"rows\":[{\"x\":\"1,2\"}],\"offset\":0,\"limit\":100000,"
            "\"returned\":1}");
  EXPECT_EQ(after, before);
}

// A hot journal, left by a writer stopped in the middle of a transaction
// whose pages had partly reached the main file, is not rolled back: the
// immutable handle reads the main file as it is, and the journal stays. A
// read-only open would have to roll it back, and cannot.
TEST(OpenWith, ImmutableLeavesAHotJournalAsItIs) {
  const std::string dir = fixture::temp_dir() + "/hot";
  fs::create_directories(dir);
  const std::string path = dir + "/h.db";
  int status = 0;
  fixture::in_child(
      [&] {
        sqlite3 *db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db,
                     "CREATE TABLE t(x);"
                     "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c LIMIT 20000)"
                     " INSERT INTO t SELECT i FROM c;"
                     "PRAGMA cache_size=1; BEGIN; UPDATE t SET x = -x;",
                     nullptr, nullptr, nullptr);
        _exit(0);  // mid-transaction, the journal left hot
        return std::string();
      },
      &status);
  ASSERT_TRUE(fs::exists(path + "-journal"));
  const std::string before = listing(dir);
  const auto journal_size = fs::file_size(path + "-journal");

  EXPECT_EQ(sqlr_open(path.c_str(), 0), -1);
  EXPECT_STREQ(sqlr_last_error(),
               "database appears corrupt or unreadable: attempt to write a readonly database");
  const int32_t h = sqlr_open_with(path.c_str(), SQLR_OPEN_IMMUTABLE);
  ASSERT_GE(h, 0) << sqlr_last_error();
  EXPECT_EQ(take(sqlr_query(h, "SELECT count(*) AS n, sum(x < 0) > 0 AS changed FROM t", 0, 1)),
            "{\"columns\":[\"n\",\"changed\"],\"rows\":[{\"n\":20000,\"changed\":1}],"
            "\"offset\":0,\"limit\":1,\"returned\":1}");
  sqlr_close(h);
  EXPECT_EQ(listing(dir), before);
  EXPECT_EQ(fs::file_size(path + "-journal"), journal_size);
}

// Without a WAL file an immutable open answers as a read-only one, and
// writes nothing either.
TEST(OpenWith, ImmutableAnswersAsReadOnlyWithoutWal) {
  const std::string dir = fixture::temp_dir() + "/same";
  fs::create_directories(dir);
  const std::string path = dir + "/s.db";
  fs::copy_file(fixture::make_db("same-src.db",
                                 "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL, b BLOB);"
                                 "INSERT INTO t(v, b) VALUES ('a', x'00ff'), ('b', NULL);"
                                 "CREATE VIEW w AS SELECT v FROM t; CREATE INDEX tv ON t(v);"),
                path);
  const std::string before = listing(dir);
  const auto bytes = [&] {
    std::string out;
    FILE *f = std::fopen(path.c_str(), "rb");
    char buf[4096];
    size_t n;
    while (f != nullptr && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    if (f != nullptr) std::fclose(f);
    return out;
  };
  const std::string content = bytes();
  const auto answers = [](int32_t h) {
    std::string out = take(sqlr_tables(h)) + "\n" + take(sqlr_schema(h, "t")) + "\n" +
                      take(sqlr_schema(h, "w")) + "\n" +
                      take(sqlr_query_params(h, "SELECT * FROM t WHERE id >= ?", "[1]", 0, -1,
                                             SQLR_PAGE_MORE | SQLR_PAGE_ROWS_AS_ARRAYS)) +
                      "\n" + take(sqlr_describe(h, "SELECT v FROM w")) + "\n" +
                      take(sqlr_query(h, "SELECT * FROM missing", 0, 1)) + "\n";
    const int32_t n = sqlr_exec(h, "DELETE FROM t");
    return out + std::to_string(n) + " " + sqlr_last_error();
  };
  std::string plain, immutable;
  {
    fixture::Handle h(path, 0);
    plain = answers(h);
  }
  const int32_t h = sqlr_open_with(path.c_str(), SQLR_OPEN_IMMUTABLE);
  ASSERT_GE(h, 0) << sqlr_last_error();
  immutable = answers(h);
  sqlr_close(h);
  EXPECT_EQ(immutable, plain);
  EXPECT_NE(plain.find("[[1,\"a\",\"AP8=\"],[2,\"b\",null]]"), std::string::npos) << plain;
  EXPECT_EQ(listing(dir), before);
  EXPECT_EQ(bytes(), content);
}

TEST(Close, ClosingWhatIsNotOpenDoesNothing) {
  const std::string path = sample_db();
  const int32_t h = sqlr_open(path.c_str(), 0);
  ASSERT_EQ(h, 0);
  fixture::Handle other(path, 0);
  ASSERT_EQ(other.get(), 1);
  sqlr_close(h);

  sqlr_set_error("earlier");
  for (int32_t bad : {h, h, -1, SQLR_MAX_CONNS, 9}) sqlr_close(bad);
  EXPECT_STREQ(sqlr_last_error(), "earlier");
  EXPECT_EQ(take(sqlr_tables(other)), "[\"t\"]");  // the other handle is untouched

  EXPECT_EQ(take(sqlr_tables(h)), "<null: invalid handle>");
  EXPECT_EQ(sqlr_interrupt(h), -1);

  // The number comes back with the next open, naming the new database.
  const std::string second = fixture::make_db("second.db", "CREATE VIEW w AS SELECT 1;");
  fixture::Handle again(second, 0);
  EXPECT_EQ(again.get(), h);
  EXPECT_EQ(take(sqlr_tables(again)), "[\"w\"]");
}

}  // namespace
