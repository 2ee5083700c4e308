// Internal declarations shared by the library's source files.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "base64.h"
#include "sqlr.h"
#include "sqlite3.h"
#include "yyjson.h"

extern "C" {

// One registry slot. started_at and cancelled are read by the watchdog on the
// thread stepping a statement while sqlr_interrupt or arming write them from
// others, so each is a whole atomic word (relaxed: no ordering is relied on).
// unguarded is set when sqlr_exec could not turn query_only back on; the next
// query on the handle turns it on before it runs (see exec.cpp).
struct sqlr_conn {
  int32_t in_use;
  int32_t writable;
  sqlite3 *db;
  std::atomic<int64_t> started_at;
  std::atomic<int32_t> cancelled;
  std::atomic<int32_t> unguarded;
};

// Registry: the lookup and reservation functions need g_lock held.
SQLR_API void sqlr_conn_lock(void);
SQLR_API void sqlr_conn_unlock(void);
SQLR_API sqlr_conn *sqlr_conn_get(int32_t handle);
SQLR_API int32_t sqlr_alloc_handle(void);
SQLR_API void sqlr_release_handle(int32_t handle);
SQLR_API int32_t sqlr_progress_cb(void *slot);

// Error text of the calling thread.
SQLR_API void sqlr_set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
SQLR_API void sqlr_clear_error(void);
SQLR_API void sqlr_set_interrupt_error(sqlr_conn *slot);

// Serializes a finished document under the size cap; NULL with the error text
// set on failure. The document is neither changed nor freed.
SQLR_API char *sqlr_strdup_json(yyjson_mut_doc *doc);

}  // extern "C"

namespace sqlr {

// Installed once per connection by sqlr_open; refuses nothing unless an exec
// gate is active on the calling thread (see exec.cpp).
int exec_authorizer(void *slot, int action, const char *a1, const char *a2,
                    const char *db_name, const char *inner);

// The watchdog stopped a statement on this thread for the time limit since
// the last arming here. A stop without it came from sqlite3_interrupt, which
// sqlr_interrupt may deliver just after the next operation armed and so
// cleared `cancelled`.
void clear_clock_stop();
// Marks the stop as the time limit's, for a stop that did not come through
// the watchdog callback.
void note_clock_stop();

// One-time setup of the library's SQLite (its counted, capped allocator);
// SQLITE_OK or the reason it failed. Runs before the first connection opens.
int init_limits();
// The per-connection limits, set once at open.
void apply_limits(sqlite3 *db);
// Names the slot whose operation runs on this thread (NULL: none), so that
// large allocations stop with it; clears the mark below.
void watch_allocations(sqlr_conn *slot);
// A large allocation was refused since the last arming on this thread because
// the operation was cancelled or over its time: SQLite reports it as out of
// memory.
bool allocation_refused();
// Sets the message for a result statement whose step ended with rc (neither
// a row nor done): the interrupt message for SQLITE_INTERRUPT, otherwise fmt
// with reason, or with SQLite's message for the connection when reason is NULL.
void report_step_failure(sqlr_conn *slot, int rc, const char *fmt, const char *reason = nullptr);

// Turns SQLite's query_only on or off for the connection; SQLite's result.
// While it is on, any statement that would write fails when it tries, with
// "attempt to write a readonly database", whatever code path tries it.
int set_query_only(sqlite3 *db, bool on);
// Turns query_only on again for a writable handle that sqlr_exec left
// unguarded; SQLITE_OK when it is on.
int reguard(sqlr_conn *slot);

// Holds g_lock for one scope.
class RegistryLock {
 public:
  RegistryLock() { sqlr_conn_lock(); }
  ~RegistryLock() { sqlr_conn_unlock(); }
  RegistryLock(const RegistryLock &) = delete;
  RegistryLock &operator=(const RegistryLock &) = delete;
};

// Looks an open handle up (frame step 3-4); NULL with "invalid handle" set.
// When read_only is given, it tells under the same lock whether the handle
// was opened without write access.
sqlr_conn *lookup_open(int32_t handle, bool *read_only = nullptr);

// Owns one prepared statement; finalize() ends it early, when the order of an
// exit path needs the statement gone before the watchdog is disarmed.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt() { finalize(); }
  Stmt(const Stmt &) = delete;
  Stmt &operator=(const Stmt &) = delete;

  int prepare(sqlite3 *db, const char *sql) {
    finalize();
    return sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  void finalize() {
    if (stmt_ != nullptr) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  sqlite3_stmt *get() const { return stmt_; }

 private:
  sqlite3_stmt *stmt_ = nullptr;
};

// Arms the slot's watchdog for one operation; disarm() ends it early.
class Armed {
 public:
  explicit Armed(sqlr_conn *slot) : slot_(slot) {
    clear_clock_stop();
    slot_->cancelled.store(0, std::memory_order_relaxed);
    slot_->started_at.store(static_cast<int64_t>(time(nullptr)), std::memory_order_relaxed);
    watch_allocations(slot_);
  }
  ~Armed() { disarm(); }
  Armed(const Armed &) = delete;
  Armed &operator=(const Armed &) = delete;

  void disarm() {
    if (armed_) {
      watch_allocations(nullptr);
      slot_->started_at.store(0, std::memory_order_relaxed);
      armed_ = false;
    }
  }

 private:
  sqlr_conn *slot_;
  bool armed_ = true;
};

// Owns a mutable JSON document (may be NULL when its creation failed).
class Doc {
 public:
  Doc() : doc_(yyjson_mut_doc_new(nullptr)) {}
  ~Doc() { free(); }
  Doc(const Doc &) = delete;
  Doc &operator=(const Doc &) = delete;

  yyjson_mut_doc *get() const { return doc_; }
  void free() {
    if (doc_ != nullptr) {
      yyjson_mut_doc_free(doc_);
      doc_ = nullptr;
    }
  }
  // Serializes under the cap, then frees the document either way.
  char *to_text() {
    char *text = sqlr_strdup_json(doc_);
    free();
    return text;
  }

 private:
  yyjson_mut_doc *doc_;
};

}  // namespace sqlr
