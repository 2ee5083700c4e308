// Opening and closing databases.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bounds.h"
#include "startup.h"
#include "busy.h"
#include "cursor_table.h"
#include "error.h"
#include "exec_gate.h"
#include "frame.h"
#include "functions.h"
#include "messages.h"
#include "process.h"
#include "registry.h"
#include "statements.h"
#include "stats.h"
#include "stop.h"
#include "vfs.h"

namespace {

// SQLite's open of a FIFO blocks in the kernel, where no watchdog reaches,
// and devices or directories fail late with misleading reasons; only what is
// a regular file after symbolic links goes on. A path that cannot be looked
// at is left to SQLite, so a missing file is reported as it always was.
bool refuse_special_file(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0 || S_ISREG(st.st_mode)) return false;
  sqlr_set_error(MSG_CANNOT_OPEN, path, REASON_NOT_REGULAR);
  return true;
}

// SQLite opens the journal beside the file (to roll a hot one back) and the
// WAL while it opens the database, so a FIFO under either name blocks the
// open the same way. A path too long for the name buffer is longer than
// SQLite accepts, and fails there.
bool refuse_special_sidecar(const char *path) {
  struct Sidecar {
    const char *suffix;
    const char *reason;
  };
  static constexpr Sidecar kSidecars[] = {
      {"-journal", REASON_JOURNAL_NOT_REGULAR},
      {"-wal", REASON_WAL_NOT_REGULAR},
  };
  char name[4096];
  for (const Sidecar &s : kSidecars) {
    const int n = std::snprintf(name, sizeof name, "%s%s", path, s.suffix);
    if (n < 0 || static_cast<size_t>(n) >= sizeof name) return false;
    struct stat st;
    if (stat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
      sqlr_set_error(MSG_CANNOT_OPEN, path, s.reason);
      return true;
    }
  }
  return false;
}

// Compiling a statement makes SQLite read the header and schema, so a file
// that is not a database fails here rather than at the first operation. A
// large schema loads for long, so the probe runs under the time limit like
// any operation; no cancel reaches it, as the host has no handle yet.
bool probe_schema(sqlite3 *db, sqlr_conn *slot) {
  sqlite3_progress_handler(db, SQLR_PROGRESS_OPS, sqlr_progress_cb, slot);
  sqlr::Armed armed(slot, db);
  sqlr::Stmt probe;
  const int rc = probe.prepare(db, "SELECT 1");
  probe.finalize();
  armed.disarm();
  if (rc == SQLITE_OK) return true;
  if ((sqlr::refusal_as_stop(rc) & 0xff) == SQLITE_INTERRUPT) {
    sqlr_set_interrupt_error(slot);
  } else {
    sqlr::set_sqlite_error(slot, rc, MSG_CORRUPT, sqlite3_errmsg(db));
  }
  return false;
}

// The last connection to a WAL database checkpoints it and removes the WAL
// as it closes, which writes the database: the one write but sqlr_exec's
// that a writable handle makes.
void close_connection(sqlite3 *db) {
  sqlr::vfs_allow_writes(true);
  sqlite3_close(db);
  sqlr::vfs_allow_writes(false);
}

// The file name as a URI that asks SQLite for immutable media, malloc'd, or
// NULL when memory runs out. Every byte but the unreserved ones and '/' is
// percent-encoded, so no path can end the name early ('?', '#') or be read
// as an escape ('%'); SQLite decodes them back to the same bytes. An absolute
// path goes behind an empty authority, so one that begins "//" is not taken
// for a host name.
char *immutable_uri(const char *path) {
  static constexpr char kQuery[] = "?immutable=1";
  static constexpr char kHex[] = "0123456789ABCDEF";
  const size_t len = std::strlen(path);
  char *uri = static_cast<char *>(std::malloc(sizeof "file://" + 3 * len + sizeof kQuery));
  if (uri == nullptr) return nullptr;
  char *out = uri;
  const char *scheme = path[0] == '/' ? "file://" : "file:";
  out += std::strlen(std::strcpy(out, scheme));
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      *out++ = static_cast<char>(c);
    } else {
      *out++ = '%';
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 15];
    }
  }
  std::memcpy(out, kQuery, sizeof kQuery);
  return uri;
}

// Frees a reserved slot on every failure path of sqlr_open, once the slot
// has its place at the watchdog.
void release_reserved(int32_t handle) {
  {
    sqlr::RegistryLock lock;
    sqlr_release_handle(handle);
  }
  sqlr::watchdog_leave();
}

// A failure once SQLite was asked for a connection: it is closed (closing
// NULL does nothing) before the slot its handlers point at is freed.
int32_t abandon(sqlite3 *db, int32_t handle) {
  close_connection(db);
  release_reserved(handle);
  return -1;
}

// Reserves a slot with no connection yet, so that no operation reaches it
// while the file is opened and probed outside the lock; from here on the
// slot has its place at the watchdog. -1 with the message when all are taken.
int32_t reserve_handle(sqlr_conn **slot) {
  int32_t handle = -1;
  {
    sqlr::RegistryLock lock;
    handle = sqlr_alloc_handle();
    if (handle >= 0) *slot = sqlr_conn_get(handle);
  }
  if (handle < 0) {
    sqlr_set_error(MSG_TOO_MANY_OPEN, SQLR_MAX_CONNS);
    return -1;
  }
  sqlr::install_fork_handlers();
  sqlr::watchdog_enter();
  return handle;
}

// SQLite's connection to the file, made through the library's VFS; NULL
// with the message set (and any half-made connection closed) on failure.
sqlite3 *connect(const char *path, bool writable, bool immutable) {
  const int flags = writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  sqlite3 *db = nullptr;
  int rc = sqlr::start_sqlite();
  if (rc == SQLITE_OK && immutable) {
    // The checks before and every message name the path itself; only SQLite
    // is given the URI.
    char *uri = immutable_uri(path);
    rc = uri == nullptr ? SQLITE_NOMEM
                        : sqlite3_open_v2(uri, &db, flags | SQLITE_OPEN_URI, sqlr::kVfsName);
    std::free(uri);
  } else if (rc == SQLITE_OK) {
    rc = sqlite3_open_v2(path, &db, flags, sqlr::kVfsName);
  }
  if (rc == SQLITE_OK) return db;
  const char *reason = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  sqlr::set_sqlite_error(nullptr, rc, MSG_CANNOT_OPEN, path,
                         reason != nullptr ? reason : REASON_UNKNOWN);
  close_connection(db);
  return nullptr;
}

// What must hold before anything of the file is compiled: the library's
// functions over the built-ins, the limits, and the distrust of the file's
// schema (its views and triggers are compiled under all three as it loads).
bool before_schema(sqlite3 *db, const char *path) {
  int rc = sqlr::register_functions(db);
  if (rc != SQLITE_OK) {
    sqlr::set_sqlite_error(nullptr, rc, MSG_CANNOT_OPEN, path, sqlite3_errmsg(db));
    return false;
  }
  sqlr::apply_limits(db);
  rc = sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  if (rc != SQLITE_OK) {
    sqlr::set_sqlite_error(nullptr, rc, MSG_CANNOT_OPEN, path, sqlite3_errstr(rc));
    return false;
  }
  return true;
}

// The settings made once the schema has loaded; false with the message set.
bool after_schema(sqlite3 *db, const char *path, bool writable) {
  // Defensive mode makes the shadow tables of FTS and R*Tree read-only to SQL
  // (the virtual tables still keep them), so no statement can leave an index
  // silently wrong. A writable connection refuses writes but sqlr_exec's own
  // statement: functions that write while they are stepped (pragma_optimize,
  // FTS's optimize()) pass every check made on the compiled statement.
  int rc = sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  const char *refused = rc != SQLITE_OK ? sqlite3_errstr(rc) : nullptr;
  // SQLite checks every cell of a b-tree page against the page's bounds when
  // it loads the page, so a damaged file fails as corrupt where it would
  // otherwise be read past a cell's end.
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(db, "PRAGMA cell_size_check=ON", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) refused = sqlite3_errmsg(db);
  }
  // A rollback-journal commit is the journal's delete, and at SQLite's default
  // (FULL) nothing syncs the folder after it: a power loss soon after can
  // bring the journal back, and the next open then undoes a change sqlr_exec
  // reported done. EXTRA syncs the folder there and nowhere else (a WAL
  // commit is synced as before).
  if (rc == SQLITE_OK && writable) {
    rc = sqlite3_exec(db, "PRAGMA synchronous=EXTRA", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) refused = sqlite3_errmsg(db);
  }
  if (rc == SQLITE_OK && writable) {
    rc = sqlr::set_query_only(db, true);
    if (rc != SQLITE_OK) refused = sqlite3_errmsg(db);
  }
  if (rc == SQLITE_OK) return true;
  sqlr::set_sqlite_error(nullptr, rc, MSG_CANNOT_OPEN, path, refused);
  return false;
}

// The handlers, which take the slot as their argument, and then the slot's
// connection under the lock: from here on operations reach it.
void publish(sqlr_conn *slot, sqlite3 *db, bool writable) {
  // Setting an authorizer expires the connection's statements, so it is set
  // once here, before any exist; it acts only while sqlr_exec prepares and
  // runs, so a read-only handle, which never execs, goes without (SQLite
  // asks an authorizer about every column a query reads).
  if (writable) sqlite3_set_authorizer(db, sqlr::exec_authorizer, slot);
  // Fails at once on a locked database until the host sets a timeout.
  sqlite3_busy_handler(db, sqlr::busy_wait, slot);
  sqlr::HandleRecord &record = sqlr::record_of(slot);
  sqlr::forget_outcome(record.outcome);
  sqlr::forget_stats(record.stats);
  sqlr::RegistryLock lock;
  slot->started_at.store(0, std::memory_order_relaxed);
  slot->db = db;
  slot->writable = writable ? 1 : 0;
}

// The body of sqlr_open and sqlr_open_with, after the arguments' checks:
// reserve, look at the file, connect, set up, load the schema, set up the
// rest, publish. Each failure closes what was made and frees the slot.
int32_t open_checked(const char *path, bool writable, bool immutable) {
  sqlr_conn *slot = nullptr;
  const int32_t handle = reserve_handle(&slot);
  if (handle < 0) return -1;
  if (refuse_special_file(path) || refuse_special_sidecar(path)) {
    release_reserved(handle);
    return -1;
  }
  sqlite3 *db = connect(path, writable, immutable);
  if (db == nullptr) {
    release_reserved(handle);
    return -1;
  }
  if (!before_schema(db, path) || !probe_schema(db, slot) || !after_schema(db, path, writable)) {
    return abandon(db, handle);
  }
  publish(slot, db, writable);
  return handle;
}

}  // namespace

extern "C" {

int32_t sqlr_open(const char *path, int32_t writable) {
  sqlr_clear_error();
  if (path == nullptr || path[0] == '\0') {
    sqlr_set_error(MSG_PATH_REQUIRED);
    return -1;
  }
  return open_checked(path, writable != 0, false);
}

int32_t sqlr_open_with(const char *path, uint32_t flags) {
  sqlr_clear_error();
  if (path == nullptr || path[0] == '\0') {
    sqlr_set_error(MSG_PATH_REQUIRED);
    return -1;
  }
  constexpr uint32_t kKnown = SQLR_OPEN_WRITABLE | SQLR_OPEN_IMMUTABLE;
  if ((flags & ~kKnown) != 0) {
    sqlr_set_error(MSG_OPEN_FLAGS, flags & ~kKnown);
    return -1;
  }
  const bool writable = (flags & SQLR_OPEN_WRITABLE) != 0;
  const bool immutable = (flags & SQLR_OPEN_IMMUTABLE) != 0;
  // Nothing may change a file the library was told never changes.
  if (writable && immutable) {
    sqlr_set_error(MSG_IMMUTABLE_WRITABLE);
    return -1;
  }
  return open_checked(path, writable, immutable);
}

void sqlr_close(int32_t handle) {
  sqlr::close_cursors(handle);
  if (static_cast<uint32_t>(handle) < SQLR_MAX_CONNS) {
    sqlr::drop_statements(sqlr::record_at(handle).kept);
  }
  sqlite3 *db = nullptr;
  {
    sqlr::RegistryLock lock;
    sqlr_conn *slot = sqlr_conn_get(handle);
    if (slot == nullptr) return;
    db = slot->db;
    slot->db = nullptr;
    sqlr_release_handle(handle);
  }
  if (db == nullptr) return;
  // The handlers' argument is the slot, which is free now and may already be
  // reserved by the next open: nothing SQLite runs while it closes this
  // connection may read or stop that slot's operation, or wait on its timeout.
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  sqlite3_busy_handler(db, nullptr, nullptr);
  close_connection(db);
  sqlr::watchdog_leave();
}

}  // extern "C"
