// Failed I/O: every call of one kind a library call makes is failed in turn,
// the first, the second, ... until the call runs without meeting the Nth, and
// the failure comes once (a transient fault) or stays (the disk is gone).
// After each run: the call either answered in full or failed with one of the
// library's own messages and a code; the handle answers again or fails
// cleanly; and once closed, the file passes integrity_check and holds every
// row as before the statement or every row as after it, never a mix: after
// an exec, as after it when it reported success and as before when it
// reported a failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "catalogue.h"
#include "fault_vfs.h"
#include "fixture.h"
#include "plain.h"
#include "sqlite3.h"
#include "sqlr.h"

namespace {

using faults::Op;
using fixture::take;

constexpr long kMaxN = 20000;

// 800 rows over some thirty-five pages, with an index the UPDATE changes too.
const char *const kBank =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER NOT NULL, pad TEXT NOT NULL);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 800)"
    "  INSERT INTO t SELECT i, 0, printf('%.150c', char(65 + i % 26)) FROM n;"
    "CREATE INDEX t_v ON t(v, id);";
const char *const kBankUpdate = "UPDATE t SET v = v + 1, pad = substr(pad, 2) || substr(pad, 1, 1)";

// A parent whose key change cascades to its children, and a trigger that
// writes a third table for every parent row.
const char *const kCascade =
    "CREATE TABLE parent(id INTEGER PRIMARY KEY, k INTEGER UNIQUE NOT NULL, v INTEGER);"
    "CREATE TABLE child(id INTEGER PRIMARY KEY,"
    "  pk INTEGER NOT NULL REFERENCES parent(k) ON UPDATE CASCADE ON DELETE CASCADE,"
    "  v INTEGER, pad TEXT);"
    "CREATE INDEX child_pk ON child(pk);"
    "CREATE TABLE audit(id INTEGER PRIMARY KEY, parent INTEGER, at INTEGER);"
    "CREATE TRIGGER parent_moved AFTER UPDATE OF k ON parent BEGIN"
    "  UPDATE child SET v = v + 1 WHERE pk = new.k;"
    "  INSERT INTO audit(parent, at) VALUES (new.id, old.k);"
    "END;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
    "  INSERT INTO parent SELECT i, i, 0 FROM n;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)"
    "  INSERT INTO child SELECT i, 1 + i % 200, 0, printf('%.100c', char(65 + i % 26)) FROM n;";
const char *const kCascadeUpdate = "UPDATE parent SET k = k + 100000, v = v + 1";

const char *const kPageSql = "SELECT id, v, pad FROM t ORDER BY id";

enum class Call { exec, query, cursor, open_rw, open_ro, close };

struct Scenario {
  const char *name;
  const char *script;
  const char *update;  // run by the call (exec) or before it (close)
  bool wal;
  Call call;
};

const Scenario kScenarios[] = {
    {"exec UPDATE, rollback journal", kBank, kBankUpdate, false, Call::exec},
    {"exec UPDATE, WAL", kBank, kBankUpdate, true, Call::exec},
    {"exec trigger+cascade, rollback journal", kCascade, kCascadeUpdate, false, Call::exec},
    {"exec trigger+cascade, WAL", kCascade, kCascadeUpdate, true, Call::exec},
    {"query page, rollback journal", kBank, nullptr, false, Call::query},
    {"query page, WAL", kBank, nullptr, true, Call::query},
    {"cursor pages, rollback journal", kBank, nullptr, false, Call::cursor},
    {"cursor pages, WAL", kBank, nullptr, true, Call::cursor},
    {"open writable, rollback journal", kBank, nullptr, false, Call::open_rw},
    {"open read-only, WAL", kBank, nullptr, true, Call::open_ro},
    {"open writable, WAL", kBank, nullptr, true, Call::open_rw},
    {"close after UPDATE, WAL (checkpoint)", kBank, kBankUpdate, true, Call::close},
};

struct Mode {
  const char *name;
  bool persistent;
  int rc;
};
const Mode kModes[] = {
    {"transient IOERR", false, SQLITE_IOERR},
    {"persistent IOERR", true, SQLITE_IOERR},
    {"transient FULL", false, SQLITE_FULL},
    {"persistent FULL", true, SQLITE_FULL},
};

const Op kOps[] = {Op::read,      Op::write, Op::sync,    Op::truncate,
                   Op::file_size, Op::lock,  Op::shm_map, Op::open_journal};

// What a run found, summed for the figures.
struct Tally {
  long runs = 0;          // runs in which a fault was injected
  long faults = 0;        // faults injected
  long failed = 0;        // runs the call reported as a failure
  long absorbed = 0;      // runs the call answered in full despite the fault
};
std::map<std::string, Tally> g_by_op;
std::map<std::string, Tally> g_by_scenario;
long g_hot_journals = 0;  // runs that left a journal for the next open to roll back

std::string last_error() { return sqlr_last_error(); }

// Each failure's format and code, with one text, for the figures.
std::map<std::string, std::string> g_outcomes;

// The formats each call may fail with when the disk fails under it.
const std::map<Call, std::vector<std::string>> kAllowed = {
    {Call::exec, {"exec failed: %s", "prepare failed: %s"}},
    {Call::query, {"query failed: %s", "prepare failed: %s"}},
    {Call::cursor, {"query failed: %s", "prepare failed: %s"}},
    {Call::open_rw, {"cannot open database: %s (%s)", "database appears corrupt or unreadable: %s"}},
    {Call::open_ro, {"cannot open database: %s (%s)", "database appears corrupt or unreadable: %s"}},
    {Call::close, {}},
};

// A failure must be one of the library's messages with a code; the call's
// own failure one of the formats it admits.
void expect_clean_failure(const std::string &what, const std::vector<std::string> *own = nullptr) {
  const std::string error = last_error();
  const int32_t code = sqlr_last_error_code();
  const std::string fmt(catalogue::format_of(error));
  EXPECT_FALSE(fmt.empty()) << what << ": \"" << error << "\"";
  EXPECT_NE(code, SQLR_OK) << what << ": " << error;
  if (own != nullptr) {
    bool found = false;
    for (const std::string &f : *own) found = found || f == fmt;
    EXPECT_TRUE(found) << what << ": \"" << error << "\" is not the call's own failure";
  }
  g_outcomes.emplace(fmt + " -> code " + std::to_string(code), error);
}

struct Files {
  std::string tmpl;  // the file as made
  std::string after;  // the content once the update ran
  std::string before;
  std::vector<std::string> pages;  // the cursor's pages of 100 rows
  std::string page;  // one page of sqlr_query
};

class IoFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    faults::install();
    plain::use_vfs(faults::real_vfs());
  }
  static void TearDownTestSuite() {
    std::printf("\nI/O faults injected and survived, per call kind:\n");
    std::printf("%-20s %8s %8s %8s %8s\n", "kind", "runs", "faults", "failed", "absorbed");
    for (const auto &[name, t] : g_by_op) {
      std::printf("%-20s %8ld %8ld %8ld %8ld\n", name.c_str(), t.runs, t.faults, t.failed,
                  t.absorbed);
    }
    std::printf("runs that left a hot journal, rolled back by the next open: %ld\n",
                g_hot_journals);
    std::printf("failures met (format -> code, e.g.):\n");
    for (const auto &[what, text] : g_outcomes) std::printf("  %s: %s\n", what.c_str(), text.c_str());
    std::printf("per scenario:\n");
    for (const auto &[name, t] : g_by_scenario) {
      std::printf("%-42s %8ld %8ld %8ld %8ld\n", name.c_str(), t.runs, t.faults, t.failed,
                  t.absorbed);
    }
  }
};

// Makes the scenario's file and the answers a run without faults gives.
Files prepare(const Scenario &s, int index) {
  Files f;
  f.tmpl = fixture::temp_dir() + "/tmpl" + std::to_string(index) + ".db";
  plain::remove_db(f.tmpl);
  std::string script = s.wal ? "PRAGMA journal_mode=WAL;" : "PRAGMA journal_mode=DELETE;";
  script += s.script;
  EXPECT_EQ(plain::run(f.tmpl, script), "");
  f.before = plain::content(f.tmpl);
  const std::string work = f.tmpl + ".ref";
  plain::copy_db(f.tmpl, work);
  const int32_t h = sqlr_open(work.c_str(), 1);
  EXPECT_GE(h, 0) << last_error();
  if (s.script == kBank) {
    f.page = take(sqlr_query(h, kPageSql, 400, 600));
    const int32_t c = sqlr_cursor_open(h, kPageSql, nullptr);
    EXPECT_GE(c, 0) << last_error();
    for (;;) {
      std::string p = take(sqlr_cursor_next(c, 100, SQLR_PAGE_MORE));
      const bool more = p.find("\"more\":true") != std::string::npos;
      f.pages.push_back(std::move(p));
      if (!more) break;
    }
    sqlr_cursor_close(c);
  }
  if (s.update != nullptr) {
    EXPECT_GT(sqlr_exec(h, s.update), 0) << last_error();
  }
  sqlr_close(h);
  f.after = plain::content(work);
  if (s.update != nullptr) {
    EXPECT_NE(f.before, f.after);
  }
  plain::remove_db(work);
  return f;
}

// After the call and its handle are closed: the library opens the file
// again, rolling back a hot journal if one was left, and plain SQLite finds
// it sound and holding one of the allowed contents.
std::string check_file(const std::string &path, const Files &f, bool may_be_before,
                       bool may_be_after, const std::string &where) {
  struct stat st;
  if (::stat((path + "-journal").c_str(), &st) == 0 && st.st_size > 0) ++g_hot_journals;
  // A read-only handle cannot roll a hot journal back: it may refuse, but
  // cleanly, and whatever it reads is one whole state.
  const int32_t ro = sqlr_open(path.c_str(), 0);
  if (ro < 0) {
    expect_clean_failure(where + ", read-only open after the fault");
  } else {
    char *t = sqlr_query(ro, "SELECT count(*) FROM sqlite_schema", 0, 1);
    if (t == nullptr) expect_clean_failure(where + ", read-only read after the fault");
    sqlr_free_string(t);
    sqlr_close(ro);
  }
  const int32_t h = sqlr_open(path.c_str(), 1);
  EXPECT_GE(h, 0) << where << ": " << last_error();
  if (h < 0) return "";
  const std::string tables = take(sqlr_tables(h));
  EXPECT_EQ(tables.rfind("<null", 0), std::string::npos) << where << ": " << tables;
  sqlr_close(h);
  EXPECT_EQ(plain::integrity(path), "ok") << where;
  const std::string got = plain::content(path);
  const bool ok = (may_be_before && got == f.before) || (may_be_after && got == f.after);
  EXPECT_TRUE(ok) << where << ": content " << got << ", before " << f.before << ", after "
                  << f.after;
  return got;
}

// One run of the scenario with the nth call of op failed. Returns the faults
// injected (0: the call made fewer than n such calls).
long run_once(const Scenario &s, const Files &f, const std::string &path, Op op, const Mode &m,
              long n, Tally &tally) {
  plain::copy_db(f.tmpl, path);
  const std::string where = std::string(s.name) + ", " + m.name + " at " + faults::op_name(op) +
                            " #" + std::to_string(n);
  bool failed = false;
  bool may_be_before = true;
  bool may_be_after = false;
  int32_t h = -1;
  if (s.call != Call::open_rw && s.call != Call::open_ro) {
    h = sqlr_open(path.c_str(), s.call == Call::query || s.call == Call::cursor ? 0 : 1);
    EXPECT_GE(h, 0) << last_error();
    if (h < 0) return 0;
  }
  switch (s.call) {
    case Call::exec: {
      faults::arm(op, n, m.persistent, m.rc);
      const int32_t changed = sqlr_exec(h, s.update);
      faults::disarm();
      // A change reported done must be in the file, and one reported failed
      // must not.
      if (changed < 0) {
        failed = true;
        expect_clean_failure(where, &kAllowed.at(s.call));
      } else {
        EXPECT_GT(changed, 0) << where;
        may_be_before = false;
        may_be_after = true;
      }
      break;
    }
    case Call::query: {
      faults::arm(op, n, m.persistent, m.rc);
      char *page = sqlr_query(h, kPageSql, 400, 600);
      faults::disarm();
      if (page == nullptr) {
        failed = true;
        expect_clean_failure(where, &kAllowed.at(s.call));
      } else {
        EXPECT_EQ(take(page), f.page) << where << ": a page that is not the whole page";
      }
      break;
    }
    case Call::cursor: {
      faults::arm(op, n, m.persistent, m.rc);
      const int32_t c = sqlr_cursor_open(h, kPageSql, nullptr);
      if (c < 0) {
        failed = true;
        faults::disarm();
        expect_clean_failure(where + ", cursor open", &kAllowed.at(s.call));
        break;
      }
      for (size_t i = 0; i < f.pages.size(); ++i) {
        char *page = sqlr_cursor_next(c, 100, SQLR_PAGE_MORE);
        if (page == nullptr) {
          failed = true;
          expect_clean_failure(where + ", page " + std::to_string(i), &kAllowed.at(s.call));
          // The cursor keeps its failure for every later call.
          const std::string first = last_error();
          EXPECT_EQ(sqlr_cursor_next(c, 100, SQLR_PAGE_MORE), nullptr) << where;
          EXPECT_EQ(last_error(), first) << where;
          break;
        }
        EXPECT_EQ(take(page), f.pages[i]) << where << ", page " << i;
      }
      faults::disarm();
      sqlr_cursor_close(c);
      break;
    }
    case Call::open_rw:
    case Call::open_ro: {
      faults::arm(op, n, m.persistent, m.rc);
      h = sqlr_open(path.c_str(), s.call == Call::open_rw ? 1 : 0);
      faults::disarm();
      if (h < 0) {
        failed = true;
        expect_clean_failure(where, &kAllowed.at(s.call));
      }
      break;
    }
    case Call::close: {
      EXPECT_GT(sqlr_exec(h, s.update), 0) << last_error();
      faults::arm(op, n, m.persistent, m.rc);
      sqlr_close(h);
      faults::disarm();
      h = -1;
      // The change was reported done before the close: it must survive.
      may_be_before = false;
      may_be_after = true;
      break;
    }
  }
  const long injected = faults::injected();
  if (h >= 0) {
    // The same handle, with the disk back: it answers or fails cleanly.
    char *t = sqlr_query(h, "SELECT count(*) FROM sqlite_schema", 0, 1);
    if (t == nullptr) {
      expect_clean_failure(where + ", the handle after the fault");
    }
    sqlr_free_string(t);
    sqlr_close(h);
  }
  check_file(path, f, may_be_before, may_be_after, where);
  if (injected > 0) {
    ++tally.runs;
    tally.faults += injected;
    if (failed) {
      ++tally.failed;
    } else {
      ++tally.absorbed;
    }
  }
  return injected;
}

void add(Tally &to, const Tally &t) {
  to.runs += t.runs;
  to.faults += t.faults;
  to.failed += t.failed;
  to.absorbed += t.absorbed;
}

class Sweep : public IoFaults, public ::testing::WithParamInterface<int> {};

TEST_P(Sweep, EveryCallFailedInTurn) {
  const int index = GetParam();
  const Scenario &s = kScenarios[index];
  SCOPED_TRACE(s.name);
  const Files f = prepare(s, index);
  ASSERT_FALSE(HasFailure());
  const std::string path = fixture::temp_dir() + "/run" + std::to_string(index) + ".db";
  long injected = 0;
  for (Op op : kOps) {
    for (const Mode &m : kModes) {
      // Only writes can find the disk full.
      if (m.rc == SQLITE_FULL && op != Op::write) continue;
      Tally tally;
      long n = 1;
      for (; n < kMaxN; ++n) {
        if (run_once(s, f, path, op, m, n, tally) == 0) break;
        if (HasFailure()) return;
      }
      EXPECT_LT(n, kMaxN) << faults::op_name(op) << ": the call never ran out of calls to fail";
      add(g_by_op[faults::op_name(op)], tally);
      add(g_by_scenario[s.name], tally);
      injected += tally.faults;
    }
  }
  // A VFS of the library's own that bound to another below it would leave
  // the shim out, and every sweep would pass without a fault.
  EXPECT_GT(injected, 0) << "no call reached the shim under the library's SQLite";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Sweep,
                         ::testing::Range(0, static_cast<int>(std::size(kScenarios))),
                         [](const ::testing::TestParamInfo<int> &info) {
                           std::string name = kScenarios[info.param].name;
                           for (char &c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
