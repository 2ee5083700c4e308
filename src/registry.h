// The handles' table and the lock that guards it.
//
// The boundary rules hold in every file under src/: only sqlr_ functions are
// exported, nothing is thrown across them (the library is built without
// exceptions or RTTI), and no allocating standard-library type is used
// (std::string, std::vector, containers, make_unique...): without exceptions
// a failed allocation inside one aborts the process, and the process is the
// host's. Memory comes from malloc or new (std::nothrow), checked at each use.
#pragma once

#include <atomic>
#include <cstdint>

#include "error.h"
#include "sqlite3.h"
#include "sqlr.h"
#include "statements.h"
#include "stats.h"

extern "C" {

// One registry slot: the first version's fields (in_use to cancelled, which
// hosts of that version may lay out themselves, see own_slot), then the
// rest. started_at and cancelled are read on the thread stepping a statement
// and by the watchdog thread while sqlr_interrupt or arming write them from
// others, so each is a whole atomic word; started_at and the watchdog's
// firing are seq_cst, as the watchdog's handshake with a disarm needs
// (stop.cpp), the rest relaxed: no other ordering is relied on.
// unguarded is set when sqlr_exec could not turn query_only back on; the next
// query on the handle turns it on before it runs (see frame.cpp).
// busy_timeout_ms is the host's longest wait for a locked database (0: none),
// read by the busy wait on the thread whose operation waits.
// reading_cursors counts the handle's cursors whose statement has not ended,
// under g_lock.
// The fields after it, limit_ms to firing, are the stop's: stop.h says what
// each holds, beside the code that uses them.
// heap_used is what the library's SQLite blocks charged to the slot add up
// to (bounds.cpp); it is never cleared, as blocks outlive a close.
struct sqlr_conn {
  int32_t in_use;
  int32_t writable;
  sqlite3 *db;
  std::atomic<int64_t> started_at;
  std::atomic<int32_t> cancelled;
  std::atomic<int32_t> unguarded;
  std::atomic<int32_t> busy_timeout_ms;
  int32_t reading_cursors;
  std::atomic<int32_t> limit_ms;
  std::atomic<int32_t> op_limit_ms;
  std::atomic<int64_t> started_ms;
  std::atomic<sqlite3 *> watch_db;
  std::atomic<int32_t> timed_out;
  std::atomic<int32_t> firing;
  std::atomic<int64_t> heap_used;
};

// The lookup and reservation functions need g_lock held. Exported since the
// first version, which hosts may call; nothing new is.
SQLR_API void sqlr_conn_lock(void);
SQLR_API void sqlr_conn_unlock(void);
SQLR_API sqlr_conn *sqlr_conn_get(int32_t handle);
SQLR_API int32_t sqlr_alloc_handle(void);
SQLR_API void sqlr_release_handle(int32_t handle);

}  // extern "C"

namespace sqlr {

// Everything the library keeps for one handle. The slot is the registry's,
// under g_lock as its fields say; each other part has a lock of its own,
// held only for its own short copies, never with g_lock (see each part's
// room for why).
struct HandleRecord {
  sqlr_conn slot;      // first: sqlr_conn_get hands out its address
  KeptList kept;       // compiled read statements (statements.h)
  Outcome outcome;     // the last call's message and code (error.h)
  StatsRecord stats;   // the last operation's figures (stats.h)
};

// With g_lock held: the record of an open handle (in range, in use and with
// a connection), or NULL. The one test of "open".
HandleRecord *open_record(int32_t handle);

// The record at index i, open or not: its parts' own locks guard them, and
// the slot's fields need g_lock as they say (the watchdog's scan, the kept
// statements' room making across handles).
HandleRecord &record_at(int32_t i);
// The record whose slot this is (one of the library's own).
HandleRecord &record_of(const sqlr_conn *slot);

// After a statement was kept for own: brings the kept statements of all
// handles within their bound (statements.h), the least recently kept of
// other handles first, then own's.
void settle_kept_statements(HandleRecord &own);

// Whether p is one of the library's own slots. The first version's exported
// functions that take a slot may be given a host's record, which has only
// that version's fields (in_use to cancelled): nothing past them is read.
bool own_slot(const sqlr_conn *p);


// With g_lock held: waits until a cursor's page ends elsewhere (the lock is
// let go meanwhile), and wakes those waiting, which a page does as it ends.
void wait_registry();
void wake_registry();

// Around fork (process.cpp): g_lock held across it. In the child the
// handles the parent had open stay reserved with no connection, so every call
// on them fails with "invalid handle" and sqlr_close only frees the number:
// their connections may have been in the middle of work on a thread the
// child does not have, and closing one would checkpoint and remove a WAL the
// parent still uses. A slot that was being opened is freed.
void lock_registry_for_fork();
void unlock_registry_after_fork();
// In the child, with g_lock still held.
void registry_in_child();

// Holds g_lock for one scope.
class RegistryLock {
 public:
  RegistryLock() { sqlr_conn_lock(); }
  ~RegistryLock() { sqlr_conn_unlock(); }
  RegistryLock(const RegistryLock &) = delete;
  RegistryLock &operator=(const RegistryLock &) = delete;
};

}  // namespace sqlr
