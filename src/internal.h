// Internal declarations shared by the library's source files.
//
// The boundary rules hold in every file under src/: only sqlr_ functions are
// exported, nothing is thrown across them (the library is built without
// exceptions or RTTI), and no allocating standard-library type is used
// (std::string, std::vector, containers, make_unique...): without exceptions
// a failed allocation inside one aborts the process, and the process is the
// host's. Memory comes from malloc or new (std::nothrow), checked at each use.
#pragma once

#include <atomic>
#include <cstdarg>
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
// busy_timeout_ms is the host's longest wait for a locked database (0: none),
// read by the busy wait on the thread whose operation waits.
// reading_cursors counts the handle's cursors whose statement has not ended,
// under g_lock. heap_used is what the library's SQLite blocks charged to the
// slot add up to (limits.cpp); it is never cleared, as blocks outlive a close.
struct sqlr_conn {
  int32_t in_use;
  int32_t writable;
  sqlite3 *db;
  std::atomic<int64_t> started_at;
  std::atomic<int32_t> cancelled;
  std::atomic<int32_t> unguarded;
  std::atomic<int32_t> busy_timeout_ms;
  int32_t reading_cursors;
  std::atomic<int64_t> heap_used;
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
// The message of a stopped statement when nothing but the slot's cancel flag
// tells why it stopped.
SQLR_API void sqlr_set_interrupt_error(sqlr_conn *slot);

// Serializes a finished document under the size cap; NULL with the error text
// set on failure. The document is neither changed nor freed.
SQLR_API char *sqlr_strdup_json(yyjson_mut_doc *doc);

}  // extern "C"

namespace sqlr {

// Installed once per connection by sqlr_open. Outside sqlr_exec it allows
// everything. While sqlr_exec compiles its statement on the calling thread it
// allows everything too and only records what the statement does (the exec
// judges that after the prepare); while the statement runs, it denies what a
// running exec may not do (see exec.cpp).
int exec_authorizer(void *slot, int action, const char *a1, const char *a2,
                    const char *db_name, const char *inner);

// The mark of a stop for the time limit, per thread: set when the watchdog
// (or the allocator, note_clock_stop) stops the operation running on this
// thread because its time is up, cleared when the next operation arms here.
// A stop without the mark came from sqlite3_interrupt, which sqlr_interrupt
// may deliver just after the next operation armed and so cleared `cancelled`.
bool clock_stopped();
void clear_clock_stop();
void note_clock_stop();

// Formats the calling thread's error text (sqlr_set_error with a va_list),
// with the code of fmt in the list of messages.
void set_error_v(const char *fmt, va_list ap);

// Sets a message that carries SQLite's reason for result rc: its code is
// SQLite's class where SQLite names one (see sqlite_code), a stop's is the
// cancel or the time-out that made it, as for set_stop_error with the
// thread's clock mark.
void set_sqlite_error(const sqlr_conn *slot, int rc, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Keeps the calling thread's error text and code as the outcome of the
// operation that just ended on handle, for sqlr_handle_error.
void record_outcome(int32_t handle);
// Empties the outcome of a handle about to be handed out, so that it does
// not show the last outcome of the handle closed before under that number.
void forget_outcome(int32_t handle);

// Sets the message for a statement SQLite stopped: the one decision between
// "operation cancelled" and "operation timed out after 30 seconds". Only a
// stop for the time limit (by_clock) can be a time-out, and a cancel of the
// slot wins even then.
void set_stop_error(const sqlr_conn *slot, bool by_clock);
// Sets a message formatted earlier from the list, with its code.
void set_coded_text(int32_t code, const char *text);

// One-time setup of the library's SQLite (its mutexes, its counted, capped
// allocator); SQLITE_OK or the reason it failed. Runs before the first
// connection opens.
int init_limits();
// Gives SQLite the library's mutexes (mutex.cpp), before it is initialized.
int install_mutexes();
// The per-connection limits, set once at open.
void apply_limits(sqlite3 *db);
// Names the slot whose operation runs on this thread (NULL: none), so that
// large allocations stop with it; clears the mark below.
void watch_allocations(sqlr_conn *slot);
// SQLite's result rc as the stop it may be: a large allocation refused since
// the last arming on this thread, because the operation was cancelled or over
// its time, reaches SQLite's caller as out of memory, and comes back here as
// SQLITE_INTERRUPT. Any other rc is returned as it is.
int refusal_as_stop(int rc);
// Turns SQLite's query_only on or off for the connection; SQLite's result.
// While it is on, any statement that would write fails when it tries, with
// "attempt to write a readonly database", whatever code path tries it.
int set_query_only(sqlite3 *db, bool on);
// Turns query_only on again for a writable handle that sqlr_exec left
// unguarded; SQLITE_OK when it is on.
int reguard(sqlr_conn *slot);

// With g_lock held: waits until a cursor's page ends elsewhere (the lock is
// let go meanwhile), and wakes those waiting, which a page does as it ends.
void wait_registry();
void wake_registry();

// Holds g_lock for one scope.
class RegistryLock {
 public:
  RegistryLock() { sqlr_conn_lock(); }
  ~RegistryLock() { sqlr_conn_unlock(); }
  RegistryLock(const RegistryLock &) = delete;
  RegistryLock &operator=(const RegistryLock &) = delete;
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
