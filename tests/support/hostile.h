// Builders of hostile statements and files: work that one SQLite instruction
// (or one call the library makes outside SQLite's program) does without a
// jump, so neither SQLite's interrupt check nor the progress handler is
// reached while it runs. Each builder makes its own small file with the
// tests' SQLite, or writes the pages by hand where SQLite would not make
// them; the texts are sized so that today's code runs for minutes, not
// seconds, and the memory stays far below the library's heap ceiling.
//
// Header-only, so that a test of any one bound can take the case it mends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "fixture.h"
#include "sqlite3.h"

namespace hostile {

// printf's text of n copies of c, made in one allocation.
inline std::string repeat(long n, char c) {
  return "printf('%.*c'," + std::to_string(n) + ",'" + std::string(1, c) + "')";
}

// n copies of 'a' and then a 'b': a pattern or needle that matches the text
// of repeat(m, 'a') at every position but the last byte, so a naive search
// compares all of it at each position.
inline std::string almost(long n) {
  return "printf('%.*cb'," + std::to_string(n - 1) + ",'a')";
}

// One LIKE whose pattern is as long as the library allows (256 bytes) over a
// text of text_bytes: the match tries the pattern at every position.
inline std::string like_wide_pattern(long text_bytes) {
  return "SELECT " + repeat(text_bytes, 'a') + " LIKE '%'||" + almost(255) + " AS m";
}

// A file of one row: a, a text of 900,000 bytes (under the size at which the
// allocator looks at a cancel), and b, a 256-byte pattern that never matches
// it. Each `a LIKE b` costs about 0.4 s.
inline std::string like_row_file(const std::string &name) {
  return fixture::make_db(name, "CREATE TABLE t(a TEXT, b TEXT); INSERT INTO t VALUES(" +
                                    repeat(900000, 'a') + ", '%'||" + almost(255) + ");");
}

// terms LIKEs of like_row_file's row in one expression: one row, no loop.
inline std::string like_terms(int terms) {
  std::string sql = "SELECT ";
  for (int i = 0; i < terms; ++i) sql += "(a LIKE b)+";
  return sql + "0 AS n FROM t";
}

// instr() of an almost-matching needle of needle_bytes in a text of
// haystack_bytes: a memcmp of the needle at each position.
inline std::string instr_search(long haystack_bytes, long needle_bytes) {
  return "SELECT instr(" + repeat(haystack_bytes, 'a') + "," + almost(needle_bytes) + ") AS i";
}

// replace() with an almost-matching pattern: the same search as instr's.
inline std::string replace_search(long text_bytes, long pattern_bytes) {
  return "SELECT length(replace(" + repeat(text_bytes, 'a') + "," + almost(pattern_bytes) +
         ",'x')) AS n";
}

// trim(x, y) strips each character of x after comparing it with every
// character of y; here y holds n characters and the one x is made of comes
// last. Under 100 bytes of SQL for any n below ten million.
inline std::string trim_expr(long n) {
  return "trim(" + repeat(n, 'a') + "," + repeat(n - 1, 'b') + "||'a')";
}

inline std::string trim_search(long n) { return "SELECT length(" + trim_expr(n) + ") AS n"; }

// A JSON object of n members, every one named `key`: '{"k":1,...,"z":0}'.
inline std::string object_of(long n, char key) {
  return "'{'||replace(hex(zeroblob(" + std::to_string(n) + ")),'00','\"" + std::string(1, key) +
         "\":1,')||'\"z\":0}'";
}

// json_patch() of two objects of n members: each member of the patch is
// looked up among all of the target's.
inline std::string json_patch_search(long n) {
  return "SELECT length(json_patch(" + object_of(n, 'a') + "," + object_of(n, 'b') + ")) AS n";
}

// A one-row table whose virtual generated column is trim_expr(n): a plain
// SELECT * computes it. The row goes in before the column exists, so the
// fixture's own SQLite never computes it.
inline std::string generated_trim_file(const std::string &name, long n) {
  return fixture::make_db(name, "CREATE TABLE t(a TEXT); INSERT INTO t VALUES('x');"
                                "ALTER TABLE t ADD COLUMN g AS (" +
                                    trim_expr(n) + ") VIRTUAL;");
}

// Replaces the CREATE text of one schema entry of a closed file, for a
// schema SQLite would refuse to make (or would check against existing rows).
inline void replace_schema_text(const std::string &path, const std::string &entry,
                                const std::string &create) {
  sqlite3 *db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA writable_schema=ON", nullptr, nullptr, nullptr);
  sqlite3_stmt *stmt = nullptr;
  sqlite3_prepare_v2(db, "UPDATE sqlite_schema SET sql=?1 WHERE name=?2", -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, create.c_str(), static_cast<int>(create.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, entry.c_str(), static_cast<int>(entry.size()), SQLITE_TRANSIENT);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// A one-row table with a CHECK of trim_expr(n), which any UPDATE of the row
// evaluates while it holds the file's write lock. SQLite checks a new CHECK
// against the rows already there, so the schema text is edited in place.
inline std::string check_trim_file(const std::string &name, long n) {
  const std::string path =
      fixture::make_db(name, "CREATE TABLE t(a INTEGER); INSERT INTO t VALUES(1);");
  replace_schema_text(path, "t",
                      "CREATE TABLE t(a INTEGER, CHECK(a=1 OR length(" + trim_expr(n) + ")>=0))");
  return path;
}

// SQL text of a statement with `count` distinct named parameters and no
// space between its tokens: SQLite looks each new name up among all the
// names before it while it parses, and looks at its interrupt flag only at
// spaces.
inline std::string named_params_sql(long count) {
  std::string sql = "SELECT 1 IN(";
  char name[32];
  for (long i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "%s:v%07ld", i > 0 ? "," : "", i);
    sql += name;
  }
  return sql + ")";
}

// The same text as a view stored in a file: loading the schema parses it,
// at the open, before any handle exists. SQLite refuses parameters in a new
// view, so the schema is edited in place.
inline std::string named_params_view_file(const std::string &name, long count) {
  const std::string path = fixture::make_db(name, "CREATE VIEW v AS SELECT 1;");
  replace_schema_text(path, "v", "CREATE VIEW v AS " + named_params_sql(count));
  return path;
}

// A table b-tree of `levels` interior pages, each of whose 402 child pointers
// (401 cells and the right-most one) names the page below, over a one-row
// leaf: a file of levels + 2 pages that a walk of the tree visits as
// 402^levels pages. Page 1 is SQLite's own (table t, rooted at page 2).
inline std::string repeated_child_file(const std::string &name, int levels = 5) {
  constexpr int kPage = 4096;
  constexpr int kCells = 401;
  std::string bytes;
  {
    std::ifstream seed(fixture::make_db(name + ".seed", "PRAGMA page_size=4096; CREATE TABLE t(x);"),
                       std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(seed), std::istreambuf_iterator<char>());
  }
  bytes.resize(kPage);
  const uint32_t pages = static_cast<uint32_t>(levels + 2);
  const auto put32 = [](std::string &s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  const auto put16 = [](std::string &s, size_t at, uint32_t v) {
    s[at] = static_cast<char>(v >> 8);
    s[at + 1] = static_cast<char>(v);
  };
  put32(bytes, 28, pages);  // the header's page count
  for (int level = 0; level < levels; ++level) {
    std::string page(kPage, '\0');
    const uint32_t child = static_cast<uint32_t>(level + 3);
    page[0] = 0x05;  // interior table page
    put16(page, 3, kCells);
    const int content = kPage - kCells * 5;
    put16(page, 5, content);
    put32(page, 8, child);
    for (int i = 0; i < kCells; ++i) {
      const int at = content + i * 5;
      put16(page, 12 + 2 * i, at);
      put32(page, at, child);
      page[at + 4] = static_cast<char>(i + 1 < 127 ? i + 1 : 127);  // a one-byte rowid key
    }
    bytes += page;
  }
  std::string leaf(kPage, '\0');
  leaf[0] = 0x0d;  // leaf table page: one cell, rowid 1, the record (x=1)
  put16(leaf, 3, 1);
  put16(leaf, 5, kPage - 4);
  put16(leaf, 8, kPage - 4);
  leaf[kPage - 4] = 0x02;
  leaf[kPage - 3] = 0x01;
  leaf[kPage - 2] = 0x02;
  leaf[kPage - 1] = 0x09;
  bytes += leaf;
  return fixture::write_file(name, bytes);
}

// A database in WAL mode with one row. Its -shm exists while a connection
// has it open, so the locks on it are taken once the library opened it.
inline std::string wal_file(const std::string &name) {
  return fixture::make_db(name, "PRAGMA journal_mode=WAL; CREATE TABLE t(x);"
                                "INSERT INTO t VALUES(1); PRAGMA wal_autocheckpoint=0;");
}

// Holds write locks on bytes of a file from a process of its own (POSIX
// locks of this process would not stop its own SQLite), from construction to
// the end of the scope.
class ByteLocks {
 public:
  ByteLocks(const std::string &path, off_t first, off_t count) {
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold[1]);
      const int fd = open(path.c_str(), O_RDWR);
      struct flock fl{};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = first;
      fl.l_len = count;
      const char ok = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      char c;
      while (read(hold[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    hold_fd_ = hold[1];
    char c = 'n';
    locked_ = read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
  }
  ~ByteLocks() {
    if (hold_fd_ >= 0) close(hold_fd_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  ByteLocks(const ByteLocks &) = delete;
  ByteLocks &operator=(const ByteLocks &) = delete;
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int hold_fd_ = -1;
  bool locked_ = false;
};

// The five read marks of a WAL file's -shm (bytes 123 to 127 in the unix
// VFS's lock area): with all of them held elsewhere, no reader can start.
constexpr off_t kShmReadMarks = 120 + 3;
constexpr off_t kShmReadMarkCount = 5;

// A read-only statement whose sort takes rows from an endless recursion:
// it spills to temporary files as fast as the disk takes them.
inline std::string endless_sort() {
  return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) "
         "SELECT x, zeroblob(10000) FROM c ORDER BY random()";
}

}  // namespace hostile
