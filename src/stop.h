// Why an operation stopped, decided in one place: the host's cancel, the
// time limit, a busy wait ended by either, or a large allocation refused to
// an operation already stopped; and the message and code that say so.
//
// The stop is checked on the thread that runs the operation (inside SQLite's
// progress handler, the busy wait and the allocator), so the marks of why it
// stopped are in the thread's operation record (operation.h), cleared as the
// next operation is armed there. The watchdog thread below raises SQLite's
// interrupt for an operation past its time, for the places where SQLite
// looks at that flag but runs no progress handler.
#pragma once

#include <cstdint>
#include <ctime>

#include "clock.h"
#include "registry.h"

// The slot's fields the stop works with (registry.h lays them out):
//   started_at   the wall-clock second the armed operation began, 0 when none
//                is armed; seq_cst, one half of the watchdog's handshake
//   cancelled    set by sqlr_interrupt, cleared by the next arming
//   limit_ms     the host's time limit for the handle's operations in
//                milliseconds; 0 for the default, SQLR_OP_TIMEOUT_SECS on the
//                wall clock in whole seconds, as started_at counts it
//   op_limit_ms  the limit taken by the operation armed now
//   started_ms   its start on the monotonic clock
//   watch_db     the connection it runs on (the probe's, while sqlr_open
//                probes), for the watchdog's sqlite3_interrupt
//   timed_out    set by the watchdog thread once it stopped the operation
//                for its time
//   firing       set by the watchdog thread while it delivers that stop;
//                seq_cst, the other half of the handshake: a disarm waits
//                for it, so the interrupt never reaches the next operation
// The rest of what the stop needs is the thread's (operation.h).

extern "C" {

// SQLite's progress handler, with the slot as argument: nonzero stops the
// statement. Exported since the first version.
SQLR_API int32_t sqlr_progress_cb(void *slot);
// The message of a stopped statement when nothing but the slot's cancel flag
// tells why it stopped. Exported since the first version.
SQLR_API void sqlr_set_interrupt_error(sqlr_conn *slot);

}  // extern "C"

namespace sqlr {

// Whether the slot's operation is to stop now: cancelled, or past its time
// (which leaves the clock's mark). The one test of the time limit.
bool stop_due(const sqlr_conn *slot);
// The same for the operation armed on this thread; false when none is.
bool operation_stopped();

// A budget for part of the operation armed on this thread: until
// budget_end(), stop_due also answers true once the monotonic clock passes
// deadline_ns, so that everything that gives way to a stop (SQLite's
// progress handler, the library's functions, the page cache, the busy wait,
// large allocations) gives way to the budget too. Running out of it is no
// failure: the operation learns it from budget_stopped() and goes on.
void budget_begin(int64_t deadline_ns);
// Whether the budget ran out and is what stopped the operation: neither a
// cancel nor the time limit is due.
bool budget_stopped();
// Ends the budget, and clears the marks its stop left (a refused
// allocation, a busy wait given up), so that nothing after it reads them as
// a cancel's.
void budget_end();

// The mark of a stop for the time limit on this thread. A stop without it
// came from sqlite3_interrupt, which sqlr_interrupt may deliver just after
// the next operation armed and so cleared `cancelled`.
bool clock_stopped();
// The busy wait gave up because the operation was stopped; SQLite reports
// that as a locked database.
void note_busy_stop();
bool busy_wait_stopped();
// A large allocation was refused because the operation was stopped; SQLite
// reports that as out of memory.
void note_refused_allocation();

// The slot whose operation is armed on this thread, or NULL.
sqlr_conn *watched();

// SQLite's result rc as the stop it may be: an allocation refused since the
// last arming on this thread comes back as SQLITE_INTERRUPT. Any other rc is
// returned as it is.
int refusal_as_stop(int rc);

// Sets the message of a stop: "operation timed out after 30 seconds" only
// for a stop by the clock, and a cancel of the slot wins even then.
void set_stop_error(const sqlr_conn *slot, bool by_clock);
// The same, with this thread's clock mark.
void report_stop(const sqlr_conn *slot);
// Sets a message that carries SQLite's reason for result rc: its code is
// SQLite's class where SQLite names one (see sqlite_code), a stop's is the
// cancel or the time-out that made it.
void set_sqlite_error(const sqlr_conn *slot, int rc, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The slot's time limit and cancel armed for one operation, from arm() to
// disarm(); arming starts the thread's operation record afresh.
class Armed {
 public:
  Armed() = default;
  explicit Armed(sqlr_conn *slot, sqlite3 *db) { arm(slot, db); }
  ~Armed() { disarm(); }
  Armed(const Armed &) = delete;
  Armed &operator=(const Armed &) = delete;

  // db is the connection the operation runs on (the slot's own but while
  // sqlr_open probes, when the slot has none yet).
  void arm(sqlr_conn *slot, sqlite3 *db);
  void disarm();

 private:
  sqlr_conn *slot_ = nullptr;
};

// The watchdog thread runs while any handle is open or opening, and for a
// linger after the last close: sqlr_open enters before it probes and leaves
// on failure; sqlr_close leaves. The thread ends on its own once no handle
// has been open for the linger, and is joined by the next enter or as the
// library unloads.
void watchdog_enter();
void watchdog_leave();
// Around fork (process.cpp): the watchdog's lock held across it, then let go
// in the parent, or in the child with the state of a process that never
// started the thread.
void watchdog_lock_for_fork();
void watchdog_unlock_in_parent();
void watchdog_reset_in_child();

// sqlr_set_time_limit's work on an open slot: 0, or -1 for a value outside
// 1..30000 milliseconds.
int32_t set_time_limit(sqlr_conn *slot, int32_t ms);

}  // namespace sqlr
