/*
 * Opens a database file with SQLite itself and reports its contents, its soundness or the result
 * of a query or script. Each call makes its own connection through g_vfs and closes it before
 * returning, so nothing but that name is carried between calls. The reading checks use Db, which
 * needs an existing file; run opens its own handle because it may create one. content and
 * integrity put failures in angle brackets within their text, while integer falls back to
 * INT64_MIN.
 */
#include "plain.h"

#include <unistd.h>

#include <filesystem>

#include "sqlite3.h"

namespace sqlr {
int start_sqlite();
}

namespace plain {
namespace {

// Null makes sqlite3_open_v2 take the default VFS, so use_vfs has to run first when another is
// wanted.
const char *g_vfs = nullptr;

// The library and these checks share one SQLite, and the library configures
// SQLite's allocator, which only works before SQLite starts: it goes first.
void library_first() { sqlr::start_sqlite(); }

// One connection for the length of a check. Statements must be finalized before it goes out of
// scope, since sqlite3_close refuses while any remain.
struct Db {
  sqlite3 *db = nullptr;
  explicit Db(const std::string &path) {
    library_first();
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, g_vfs) != SQLITE_OK) {
      // SQLite usually hands back a handle even when the open fails, and it still has to be
      // closed. The null left behind is what callers test.
      sqlite3_close(db);
      db = nullptr;
    }
  }
  ~Db() { sqlite3_close(db); }
};

// FNV-1a over the bytes, written as hex.
struct Hash {
  uint64_t h = 1469598103934665603ull;
  void add(const void *p, size_t n) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  }
};

}  // namespace

void use_vfs(const char *name) { g_vfs = name; }

std::string content(const std::string &path) {
  Db d(path);
  if (d.db == nullptr) return "<cannot open>";
  sqlite3_stmt *tables = nullptr;
  if (sqlite3_prepare_v2(d.db,
                         "SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE "
                         "'sqlite_%' ORDER BY name",
                         -1, &tables, nullptr) != SQLITE_OK) {
    return std::string("<") + sqlite3_errmsg(d.db) + ">";
  }
  Hash hash;
  std::string out;
  long rows = 0;
  int rc;
  while ((rc = sqlite3_step(tables)) == SQLITE_ROW) {
    const std::string name = reinterpret_cast<const char *>(sqlite3_column_text(tables, 0));
    // The terminating zero is hashed too, so tables "a" and "b" do not run together as "ab".
    hash.add(name.data(), name.size() + 1);
    sqlite3_stmt *all = nullptr;
    const std::string sql = "SELECT * FROM \"" + name + "\" ORDER BY rowid";
    if (sqlite3_prepare_v2(d.db, sql.c_str(), -1, &all, nullptr) != SQLITE_OK) {
      sqlite3_finalize(tables);
      return std::string("<") + sqlite3_errmsg(d.db) + ">";
    }
    int step;
    while ((step = sqlite3_step(all)) == SQLITE_ROW) {
      ++rows;
      for (int c = 0; c < sqlite3_column_count(all); ++c) {
        // The type is read before the blob call, which may convert the value and leave its type
        // undefined. Hashing it keeps the integer 1 apart from the text "1".
        const int type = sqlite3_column_type(all, c);
        hash.add(&type, sizeof type);
        const void *b = sqlite3_column_blob(all, c);
        // The length is asked for after the blob, so it counts the converted bytes. A NULL gives a
        // null pointer and length 0, and add then reads nothing.
        hash.add(b, static_cast<size_t>(sqlite3_column_bytes(all, c)));
      }
    }
    sqlite3_finalize(all);
    if (step != SQLITE_DONE) {
      sqlite3_finalize(tables);
      return std::string("<") + sqlite3_errmsg(d.db) + ">";
    }
  }
  sqlite3_finalize(tables);
  if (rc != SQLITE_DONE) return std::string("<") + sqlite3_errmsg(d.db) + ">";
  char text[64];
  std::snprintf(text, sizeof text, "%ld rows %016llx", rows,
                static_cast<unsigned long long>(hash.h));
  return text;
}

std::string integrity(const std::string &path) {
  Db d(path);
  if (d.db == nullptr) return "<cannot open>";
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(d.db, "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK) {
    return std::string("<") + sqlite3_errmsg(d.db) + ">";
  }
  std::string out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if (!out.empty()) out += "\n";
    out += reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
  }
  // Rows gathered before the failure stay in front of the error text.
  if (rc != SQLITE_DONE) out += std::string("<") + sqlite3_errmsg(d.db) + ">";
  sqlite3_finalize(st);
  return out;
}

int64_t integer(const std::string &path, const std::string &sql) {
  Db d(path);
  int64_t v = INT64_MIN;
  sqlite3_stmt *st = nullptr;
  if (d.db != nullptr && sqlite3_prepare_v2(d.db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    v = sqlite3_column_int64(st, 0);
  }
  // Finalizing a null statement does nothing, so this also serves a failed open or prepare.
  sqlite3_finalize(st);
  return v;
}

std::string run(const std::string &path, const std::string &script) {
  library_first();
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, g_vfs) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return "cannot open " + path;
  }
  char *err = nullptr;
  std::string out;
  if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    out = err != nullptr ? err : "?";
  }
  sqlite3_free(err);
  sqlite3_close(db);
  return out;
}

void remove_db(const std::string &path) {
  for (const char *suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

void copy_db(const std::string &from, const std::string &to) {
  // A journal or WAL left beside the target would otherwise be applied to the new copy.
  remove_db(to);
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace plain
