// Memory of refused oversize pages: whatever the values, a page whose text
// would pass the cap is refused with the cap's message before the library has
// spent much more than the cap on it. Each page runs in a child process of its
// own, which measures its own peak resident size.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fixture.h"
#include "sqlite3.h"

namespace {

constexpr long kMiB = 1024 * 1024;
// What the library may hold beyond what SQLite holds for the row in hand.
constexpr long kAllowance = 256 * kMiB;

// A kB figure from /proc/self/status ("VmHWM", "VmRSS"), in bytes.
long status_bytes(const char *field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size()) * 1024;
  }
  return -1;
}

// "expr AS c0, expr AS c1, ..." with `expr` for each of n columns.
std::string columns(int n, const std::string &expr) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i > 0 ? ", " : "") + expr + " AS c" + std::to_string(i);
  return out;
}

std::string over_rows(int rows, const std::string &select_list) {
  return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT " +
         std::to_string(rows) + ") SELECT " + select_list + " FROM c";
}

struct Outcome {
  std::string message;  // the error text, or "<page>" when a page came back
  long growth = -1;     // peak resident bytes above the resident size at the start
};

// Runs work() in a child process and returns the message it gives back with
// the child's peak resident size above where it started.
template <class Work>
Outcome in_child(Work work) {
  int status = 0;
  const std::string out = fixture::in_child(
      [&] {
        // The peak starts again from here (where the kernel allows it).
        if (FILE *f = std::fopen("/proc/self/clear_refs", "w")) {
          std::fputs("5", f);
          std::fclose(f);
        }
        const long start = status_bytes("VmRSS");
        const std::string message = work();
        return std::to_string(status_bytes("VmHWM") - start) + " " + message;
      },
      &status);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"child failed: " + out};
  Outcome o;
  const size_t space = out.find(' ');
  o.growth = std::atol(out.c_str());
  o.message = space == std::string::npos ? "" : out.substr(space + 1);
  return o;
}

Outcome library_peak(const std::string &path, const std::string &sql, uint32_t flags) {
  return in_child([&] {
    const int32_t h = sqlr_open(path.c_str(), 0);
    char *text = h < 0                ? nullptr
                 : flags == 0 ? sqlr_query(h, sql.c_str(), 0, -1)
                              : sqlr_query_params(h, sql.c_str(), nullptr, 0, -1, flags);
    return std::string(text != nullptr ? "<page>" : sqlr_last_error());
  });
}

// SQLite alone stepping the same rows and reading every value as the library
// does: what SQLite holds, which the library's bound comes on top of.
Outcome sqlite_peak(const std::string &path, const std::string &sql) {
  return in_child([&] {
    sqlite3 *db = nullptr;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      return std::string("cannot run: ") + sqlite3_errmsg(db);
    }
    int rc;
    for (int rows = 0; rows < 100000 && (rc = sqlite3_step(stmt)) == SQLITE_ROW; ++rows) {
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const int type = sqlite3_column_type(stmt, i);
        if (type == SQLITE_TEXT) sqlite3_column_text(stmt, i);
        if (type == SQLITE_BLOB) sqlite3_column_blob(stmt, i);
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return std::string("<stepped>");
  });
}

struct Case {
  const char *what;
  std::string sql;
  uint32_t flags = 0;  // page options, through sqlr_query_params
};

// Each page is refused for its size, within the bound.
template <size_t N>
void expect_refused_within_bound(const Case (&cases)[N]) {
  const std::string path = fixture::make_db("memory.db", "PRAGMA user_version=1;");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = library_peak(path, c.sql, c.flags);
    EXPECT_EQ(o.message, "JSON result exceeds 100MB limit");
    if (SQLR_SANITIZED) continue;
    const Outcome sqlite = sqlite_peak(path, c.sql);
    ASSERT_EQ(sqlite.message, "<stepped>");
    EXPECT_GE(o.growth, 0);
    EXPECT_LT(o.growth, kAllowance + sqlite.growth)
        << o.growth / kMiB << " MiB, SQLite alone " << sqlite.growth / kMiB << " MiB";
    std::printf("  %-50s peak +%ld MiB, SQLite alone +%ld MiB\n", c.what, o.growth / kMiB,
                sqlite.growth / kMiB);
  }
}

// Every page below would be well past 100 MB of text; most are also pages
// whose size only shows once every value is counted for its written length:
// REALs (the writer's digits), escapes, or values the writer refuses.
TEST(PageMemory, OversizePagesRefusedWithinBound) {
  SQLR_SKIP_UNDER_TSAN();
  const Case cases[] = {
      {"REAL, wide rows", over_rows(100000, columns(100, "x/7.0"))},
      {"INTEGER, wide rows", over_rows(100000, columns(60, "x*100000000000007"))},
      {"escape-heavy TEXT, narrow rows", over_rows(100000, "printf('%.*c', 500, char(1)) AS t")},
      {"escape-heavy TEXT left to the writer (2 MB each)",
       over_rows(45, "printf('%.*c', 2000000, char(1)) AS t")},
      {"BLOB", over_rows(100000, "randomblob(1000) AS b")},
      {"mixed kinds",
       over_rows(100000,
                 "x AS i, x/3.0 AS r, printf('%.*c', 300, char(1)) AS t, randomblob(30) AS b,"
                 " NULL AS n, -x/7.0 AS r2, x*1e-300 AS r3, 'caf\xc3\xa9\t\"' AS u")},
      {"non-finite REALs, wide rows", over_rows(100000, columns(200, "1e999"))},
      {"one wide row", "SELECT " + columns(1000, "printf('%.*c', 120000, 'x')")},
  };
  expect_refused_within_bound(cases);
}

// The page options make values longer than SQLite's own: BLOB objects,
// quoted integers, null for what was refused, bad bytes replaced by three.
TEST(PageMemory, OversizePagesWithPageOptionsRefusedWithinBound) {
  SQLR_SKIP_UNDER_TSAN();
  const Case cases[] = {
      {"BLOB objects", over_rows(100000, "zeroblob(1000) AS b, x'' AS e"), SQLR_PAGE_BLOB_OBJECTS},
      {"big integers as strings, wide rows", over_rows(100000, columns(60, "x*100000000000007")),
       SQLR_PAGE_BIG_INTS_AS_STRINGS},
      {"lenient: non-finite REALs, wide rows", over_rows(100000, columns(200, "1e999")),
       SQLR_PAGE_LENIENT},
      {"lenient: bad bytes",
       over_rows(100000, "replace(printf('%.*c', 400, 'a'), 'a', CAST(x'FF' AS TEXT)) AS t"),
       SQLR_PAGE_LENIENT},
      {"lenient: bad bytes left to the writer (2 MB each)",
       over_rows(45, "replace(printf('%.*c', 2000000, 'a'), 'a', CAST(x'FF22' AS TEXT)) AS t"),
       SQLR_PAGE_LENIENT},
      {"every option, mixed kinds",
       over_rows(100000,
                 "x + 9007199254740993 AS i, x/3.0 AS r, 1e999 AS inf, zeroblob(30) AS b,"
                 " CAST(x'E282' AS TEXT) || printf('%.*c', 300, char(1)) AS t"),
       15},
      {"rows as arrays, mixed kinds",
       over_rows(100000,
                 "x AS i, x/3.0 AS r, printf('%.*c', 300, char(1)) AS t, randomblob(30) AS b,"
                 " NULL AS n"),
       SQLR_PAGE_ROWS_AS_ARRAYS},
      {"every option, rows as arrays",
       over_rows(100000,
                 "x + 9007199254740993 AS i, 1e999 AS inf, zeroblob(30) AS b,"
                 " CAST(x'E282' AS TEXT) || printf('%.*c', 300, char(1)) AS t"),
       31},
  };
  expect_refused_within_bound(cases);
}

}  // namespace
