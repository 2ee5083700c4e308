// Why an operation stopped, and the message that says so.
#include "stop.h"

#include <pthread.h>
#include <sched.h>

#include <cstdarg>

#include "codes.h"
#include "error.h"
#include "messages.h"
#include "operation.h"
#include "sqlite_internals.h"

namespace {

int64_t monotonic_ms() { return sqlr::monotonic_ns() / 1'000'000; }

// The one test of the time limit: the host's limit in milliseconds on the
// monotonic clock, or the default one in whole seconds on the wall clock.
bool over_time(const sqlr_conn *slot) {
  const int32_t limit = slot->op_limit_ms.load(std::memory_order_relaxed);
  if (limit > 0) {
    const int64_t started = slot->started_ms.load(std::memory_order_relaxed);
    return started > 0 && monotonic_ms() - started >= limit;
  }
  const int64_t started = slot->started_at.load(std::memory_order_relaxed);
  if (started <= 0) return false;
  return static_cast<int64_t>(time(nullptr)) - started > SQLR_OP_TIMEOUT_SECS - 1;
}

bool stopped_by_clock(const sqlr_conn *slot) {
  return sqlr::operation().clock_stop ||
         (slot != nullptr && slot->timed_out.load(std::memory_order_relaxed) != 0);
}

// The watchdog: one thread, while any handle is open, that raises SQLite's
// interrupt for an operation whose time is up. The operation's own thread
// checks the time only where the library runs during it (SQLite's progress
// handler, the busy wait, the allocator); SQLite itself looks at its
// interrupt flag in more places (while it parses, counts, sorts, checkpoints),
// and the watchdog makes those see the time limit too. It looks every
// kWatchMs while operations run and sleeps once none has for a second.
constexpr int64_t kWatchMs = 5;

pthread_mutex_t g_watch_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_watch_wake = PTHREAD_COND_INITIALIZER;
pthread_cond_t g_watch_joined = PTHREAD_COND_INITIALIZER;
pthread_t g_watch_thread;
// All of these under g_watch_lock. users counts the handles open or opening.
// running: a thread was started and not yet joined (it may have ended on its
// own, idle with no handle open, and then waits for its join). ended: it has
// left watch(). joining: one thread joins it, the lock let go meanwhile.
// unloading: the library is going away, so no thread starts.
int g_watch_users = 0;
bool g_watch_running = false;
bool g_watch_ended = false;
bool g_watch_joining = false;
bool g_watch_stop = false;
bool g_watch_unloading = false;
// Set by the watchdog before it sleeps for want of armed operations; an
// operation that arms then wakes it. Read without the lock by every arming.
std::atomic<bool> g_watch_idle{false};

bool armed(const sqlr_conn &slot) {
  return slot.in_use != 0 && slot.started_at.load(std::memory_order_seq_cst) != 0;
}

// Under g_lock, so that no close frees a connection meanwhile. firing and the
// arming's started_at are a pair of seq_cst flags: either the watchdog sees
// the operation disarmed, or the disarm sees firing and waits, so that the
// interrupt reaches the operation whose time is up and never the next one.
bool fire_overdue() {
  bool any = false;
  sqlr::RegistryLock lock;
  for (int32_t i = 0; i < SQLR_MAX_CONNS; ++i) {
    sqlr_conn &slot = sqlr::record_at(i).slot;
    if (!armed(slot)) continue;
    any = true;
    if (slot.timed_out.load(std::memory_order_relaxed) != 0) continue;
    slot.firing.store(1, std::memory_order_seq_cst);
    if (armed(slot) && over_time(&slot)) {
      slot.timed_out.store(1, std::memory_order_relaxed);
      if (sqlite3 *db = slot.watch_db.load(std::memory_order_relaxed); db != nullptr) {
        sqlite3_interrupt(db);
      }
    }
    slot.firing.store(0, std::memory_order_seq_cst);
  }
  return any;
}

bool anything_armed() {
  sqlr::RegistryLock lock;
  for (int32_t i = 0; i < SQLR_MAX_CONNS; ++i) {
    if (armed(sqlr::record_at(i).slot)) return true;
  }
  return false;
}

// Scans that find nothing armed before the watchdog sleeps: a second's
// worth, so that a host making call after call never wakes it.
constexpr int kScansBeforeSleep = 200;

// How long the thread outlives the last handle's close. Starting and joining
// a thread costs more than an open and a small query together, so a host
// that opens, asks and closes again and again keeps one thread; a host done
// with the library is left with none.
constexpr int64_t kLingerMs = 2000;

timespec monotonic_after_ms(int64_t ms) {
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(ms / 1000);
  until.tv_nsec += static_cast<long>((ms % 1000) * 1'000'000);
  if (until.tv_nsec >= 1'000'000'000) {
    until.tv_nsec -= 1'000'000'000;
    ++until.tv_sec;
  }
  return until;
}

// With g_watch_lock held: sleeps while nothing is armed. False once the
// thread is to end: told to stop, or no handle open for the whole linger.
bool sleep_idle() {
  while (g_watch_idle.load(std::memory_order_relaxed) && !g_watch_stop) {
    if (g_watch_users > 0) {
      pthread_cond_wait(&g_watch_wake, &g_watch_lock);
      continue;
    }
    const timespec until = monotonic_after_ms(kLingerMs);
    while (g_watch_users == 0 && !g_watch_stop &&
           pthread_cond_timedwait(&g_watch_wake, &g_watch_lock, &until) == 0) {
    }
    if (g_watch_users == 0) return false;
  }
  return !g_watch_stop;
}

void *watch(void *) {
  int empty_scans = 0;
  pthread_mutex_lock(&g_watch_lock);
  while (!g_watch_stop) {
    pthread_mutex_unlock(&g_watch_lock);
    bool any = fire_overdue();
    empty_scans = any ? 0 : empty_scans + 1;
    if (!any && empty_scans < kScansBeforeSleep) {
      any = true;  // looks again after the pause
    } else if (!any) {
      empty_scans = 0;
      g_watch_idle.store(true, std::memory_order_seq_cst);
      any = anything_armed();  // an arming that did not see the idle mark
    }
    pthread_mutex_lock(&g_watch_lock);
    if (any) {
      g_watch_idle.store(false, std::memory_order_relaxed);
      const timespec until = monotonic_after_ms(kWatchMs);
      if (!g_watch_stop) pthread_cond_timedwait(&g_watch_wake, &g_watch_lock, &until);
    } else if (!sleep_idle()) {
      break;
    }
  }
  // An arming that finds the thread gone no longer waits for a wake.
  g_watch_idle.store(false, std::memory_order_relaxed);
  g_watch_ended = true;
  pthread_mutex_unlock(&g_watch_lock);
  return nullptr;
}

// With g_watch_lock held: joins a thread that has ended or been told to
// stop. The lock is let go meanwhile, as the thread takes it on its way out.
void join_watchdog() {
  if (g_watch_joining) {
    while (g_watch_joining) pthread_cond_wait(&g_watch_joined, &g_watch_lock);
    return;
  }
  if (!g_watch_running) return;
  g_watch_joining = true;
  g_watch_stop = true;
  pthread_cond_signal(&g_watch_wake);
  const pthread_t thread = g_watch_thread;
  pthread_mutex_unlock(&g_watch_lock);
  pthread_join(thread, nullptr);
  pthread_mutex_lock(&g_watch_lock);
  g_watch_running = false;
  g_watch_ended = false;
  g_watch_stop = false;
  g_watch_joining = false;
  pthread_cond_broadcast(&g_watch_joined);
}

void wake_watchdog() {
  pthread_mutex_lock(&g_watch_lock);
  g_watch_idle.store(false, std::memory_order_relaxed);
  pthread_cond_signal(&g_watch_wake);
  pthread_mutex_unlock(&g_watch_lock);
}

// The watchdog's pauses are timed on the monotonic clock, which a condition
// variable takes from its attributes (pthread_cond_clockwait would need glibc
// 2.30, and the library loads on older ones). Made once, before the first
// thread starts, and again in a forked child.
void init_watch_wake() {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&g_watch_wake, &attr);
  pthread_condattr_destroy(&attr);
}

pthread_once_t g_wake_once = PTHREAD_ONCE_INIT;

// Unloading the library (dlclose, or the end of the process) unmaps the code
// the watchdog runs, so the thread is stopped and joined first. Handles left
// open are left as they are: their connections run nothing on their own.
__attribute__((destructor)) void stop_watchdog_at_unload() {
  pthread_mutex_lock(&g_watch_lock);
  g_watch_unloading = true;
  join_watchdog();
  pthread_mutex_unlock(&g_watch_lock);
}

int32_t stop_code(const sqlr_conn *slot, bool by_clock) {
  const bool cancelled = slot != nullptr && slot->cancelled.load(std::memory_order_relaxed) != 0;
  return by_clock && !cancelled ? SQLR_ERR_TIMEOUT : SQLR_ERR_CANCELLED;
}

}  // namespace

extern "C" {

int32_t sqlr_progress_cb(void *arg) {
  if (arg == nullptr) return 1;
  const auto *slot = static_cast<const sqlr_conn *>(arg);
  if (sqlr::own_slot(slot)) return sqlr::stop_due(slot) ? 1 : 0;
  // A host's record: its cancel, then the first version's whole seconds.
  if (slot->cancelled.load(std::memory_order_relaxed) != 0) return 1;
  const int64_t started = slot->started_at.load(std::memory_order_relaxed);
  return started > 0 && static_cast<int64_t>(time(nullptr)) - started > SQLR_OP_TIMEOUT_SECS - 1;
}

void sqlr_set_interrupt_error(sqlr_conn *slot) {
  if (slot == nullptr || sqlr::own_slot(slot)) {
    sqlr::set_stop_error(slot, true);
  } else if (slot->cancelled.load(std::memory_order_relaxed) != 0) {
    sqlr_set_error(MSG_CANCELLED);
  } else {
    sqlr_set_error(MSG_TIMED_OUT, SQLR_OP_TIMEOUT_SECS);
  }
}

}  // extern "C"

namespace sqlr {

bool stop_due(const sqlr_conn *slot) {
  if (slot->cancelled.load(std::memory_order_relaxed) != 0) return true;
  if (slot->timed_out.load(std::memory_order_relaxed) == 0 && !over_time(slot)) {
    Operation &op = operation();
    if (op.budget_ns == 0 || monotonic_ns() < op.budget_ns) return false;
    op.budget_spent = true;
    return true;
  }
  operation().clock_stop = true;
  return true;
}

void budget_begin(int64_t deadline_ns) {
  Operation &op = operation();
  op.budget_ns = deadline_ns;
  op.budget_spent = false;
}

bool budget_stopped() {
  const Operation &op = operation();
  if (!op.budget_spent || op.clock_stop) return false;
  const sqlr_conn *slot = op.slot;
  return slot == nullptr || (slot->cancelled.load(std::memory_order_relaxed) == 0 &&
                             slot->timed_out.load(std::memory_order_relaxed) == 0 &&
                             !over_time(slot));
}

void budget_end() {
  Operation &op = operation();
  if (budget_stopped()) {
    op.refused = false;
    op.busy_stop = false;
  }
  op.budget_ns = 0;
  op.budget_spent = false;
}

bool operation_stopped() {
  const sqlr_conn *slot = operation().slot;
  return slot != nullptr && stop_due(slot);
}

bool clock_stopped() { return operation().clock_stop; }

void note_busy_stop() { operation().busy_stop = true; }

bool busy_wait_stopped() { return operation().busy_stop; }

void note_refused_allocation() { operation().refused = true; }

sqlr_conn *watched() { return operation().slot; }

int refusal_as_stop(int rc) {
  return (rc & 0xff) == SQLITE_NOMEM && operation().refused ? SQLITE_INTERRUPT : rc;
}

void set_stop_error(const sqlr_conn *slot, bool by_clock) {
  if (stop_code(slot, by_clock) == SQLR_ERR_TIMEOUT) {
    const int32_t limit = slot != nullptr ? slot->op_limit_ms.load(std::memory_order_relaxed) : 0;
    if (limit > 0) {
      sqlr_set_error(MSG_TIMED_OUT_MS, limit);
    } else {
      sqlr_set_error(MSG_TIMED_OUT, SQLR_OP_TIMEOUT_SECS);
    }
  } else {
    sqlr_set_error(MSG_CANCELLED);
  }
}

void report_stop(const sqlr_conn *slot) { set_stop_error(slot, stopped_by_clock(slot)); }

void set_sqlite_error(const sqlr_conn *slot, int rc, const char *fmt, ...) {
  const int32_t code = (rc & 0xff) == SQLITE_INTERRUPT ? stop_code(slot, stopped_by_clock(slot))
                                                       : sqlite_code(rc, message_code(fmt));
  va_list ap;
  va_start(ap, fmt);
  set_coded_error_v(code, fmt, ap);
  va_end(ap);
}

void Armed::arm(sqlr_conn *slot, sqlite3 *db) {
  slot_ = slot;
  // A new record for the operation; what is set around it stays: the write
  // window opens after arming, a close's checkpoint outside any operation.
  Operation &op = operation();
  const bool writes_allowed = op.writes_allowed;
  op = Operation{};
  op.writes_allowed = writes_allowed;
  slot_->op_limit_ms.store(slot_->limit_ms.load(std::memory_order_relaxed),
                           std::memory_order_relaxed);
  slot_->timed_out.store(0, std::memory_order_relaxed);
  slot_->cancelled.store(0, std::memory_order_relaxed);
  // A cancel sent while nothing ran is lost, open cursors or not.
  if (db != nullptr) sqlr_sqlite_forget_interrupt(db);
  slot_->watch_db.store(db, std::memory_order_relaxed);
  slot_->started_ms.store(monotonic_ms(), std::memory_order_relaxed);
  slot_->started_at.store(static_cast<int64_t>(time(nullptr)), std::memory_order_seq_cst);
  op.slot = slot_;
  if (g_watch_idle.load(std::memory_order_seq_cst)) wake_watchdog();
}

void Armed::disarm() {
  if (slot_ == nullptr) return;
  operation().slot = nullptr;
  slot_->started_at.store(0, std::memory_order_seq_cst);
  slot_->started_ms.store(0, std::memory_order_relaxed);
  // The watchdog may be raising this operation's interrupt right now.
  while (slot_->firing.load(std::memory_order_seq_cst) != 0) sched_yield();
  slot_ = nullptr;
}

void watchdog_enter() {
  pthread_once(&g_wake_once, init_watch_wake);
  pthread_mutex_lock(&g_watch_lock);
  ++g_watch_users;
  if (g_watch_ended) join_watchdog();  // ended on its own: only its join is left
  if (!g_watch_running && !g_watch_unloading) {
    g_watch_stop = false;
    g_watch_idle.store(false, std::memory_order_relaxed);
    // Without it operations still stop where the library checks the time.
    g_watch_running = pthread_create(&g_watch_thread, nullptr, watch, nullptr) == 0;
  } else if (g_watch_users == 1) {
    pthread_cond_signal(&g_watch_wake);  // lingering: the linger is over
  }
  pthread_mutex_unlock(&g_watch_lock);
}

void watchdog_leave() {
  pthread_mutex_lock(&g_watch_lock);
  if (g_watch_users > 0) --g_watch_users;
  if (g_watch_users == 0) pthread_cond_signal(&g_watch_wake);  // starts the linger
  pthread_mutex_unlock(&g_watch_lock);
}

void watchdog_lock_for_fork() { pthread_mutex_lock(&g_watch_lock); }

void watchdog_unlock_in_parent() { pthread_mutex_unlock(&g_watch_lock); }

// A forked child has no watchdog thread, whatever the parent had, and none
// of the parent's handles counts in it: its first open starts one of its own.
void watchdog_reset_in_child() {
  init_watch_wake();
  g_watch_joined = PTHREAD_COND_INITIALIZER;
  g_watch_users = 0;
  g_watch_running = false;
  g_watch_ended = false;
  g_watch_joining = false;
  g_watch_stop = false;
  g_watch_idle.store(false, std::memory_order_relaxed);
  pthread_mutex_unlock(&g_watch_lock);
}

int32_t set_time_limit(sqlr_conn *slot, int32_t ms) {
  if (ms < 1 || ms > SQLR_OP_TIMEOUT_SECS * 1000) return -1;
  // The default reads as it always did: whole seconds on the wall clock.
  slot->limit_ms.store(ms == SQLR_OP_TIMEOUT_SECS * 1000 ? 0 : ms, std::memory_order_relaxed);
  return 0;
}

}  // namespace sqlr
