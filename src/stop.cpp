// Why an operation stopped, and the message that says so.
#include "stop.h"

#include <pthread.h>
#include <sched.h>

#include <cstdarg>

#include "codes.h"
#include "error.h"
#include "messages.h"
#include "sqlite_internals.h"

namespace {

constinit thread_local bool t_clock_stop = false;
constinit thread_local bool t_busy_stop = false;
constinit thread_local bool t_refused = false;
constinit thread_local sqlr_conn *t_watched = nullptr;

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
  return t_clock_stop ||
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
pthread_cond_t g_watch_changed = PTHREAD_COND_INITIALIZER;
pthread_t g_watch_thread;
int g_watch_users = 0;  // handles open or opening; all of these under g_watch_lock
bool g_watch_running = false;
bool g_watch_stop = false;
bool g_watch_stopping = false;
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
    sqlr_conn &slot = sqlr::slot_at(i);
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
    if (armed(sqlr::slot_at(i))) return true;
  }
  return false;
}

// Scans that find nothing armed before the watchdog sleeps: a second's
// worth, so that a host making call after call never wakes it.
constexpr int kScansBeforeSleep = 200;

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
      timespec until;
      clock_gettime(CLOCK_MONOTONIC, &until);
      until.tv_nsec += kWatchMs * 1'000'000;
      if (until.tv_nsec >= 1'000'000'000) {
        until.tv_nsec -= 1'000'000'000;
        ++until.tv_sec;
      }
      if (!g_watch_stop) pthread_cond_timedwait(&g_watch_wake, &g_watch_lock, &until);
    } else {
      while (g_watch_idle.load(std::memory_order_relaxed) && !g_watch_stop) {
        pthread_cond_wait(&g_watch_wake, &g_watch_lock);
      }
    }
  }
  pthread_mutex_unlock(&g_watch_lock);
  return nullptr;
}

void wake_watchdog() {
  pthread_mutex_lock(&g_watch_lock);
  g_watch_idle.store(false, std::memory_order_relaxed);
  pthread_cond_signal(&g_watch_wake);
  pthread_mutex_unlock(&g_watch_lock);
}

// The watchdog's pauses are timed on the monotonic clock, which a condition
// variable takes from its attributes (pthread_cond_clockwait would need glibc
// 2.30, and the library loads on older ones).
void init_watch_wake() {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&g_watch_wake, &attr);
  pthread_condattr_destroy(&attr);
}

// A forked child has no watchdog thread, whatever the parent had: its first
// open starts one of its own.
void forget_watchdog_in_child() {
  g_watch_lock = PTHREAD_MUTEX_INITIALIZER;
  init_watch_wake();
  g_watch_changed = PTHREAD_COND_INITIALIZER;
  g_watch_users = 0;
  g_watch_running = false;
  g_watch_stop = false;
  g_watch_stopping = false;
  g_watch_idle.store(false, std::memory_order_relaxed);
}

pthread_once_t g_atfork_once = PTHREAD_ONCE_INIT;
void install_atfork() {
  init_watch_wake();
  pthread_atfork(nullptr, nullptr, forget_watchdog_in_child);
}

int32_t stop_code(const sqlr_conn *slot, bool by_clock) {
  const bool cancelled = slot != nullptr && slot->cancelled.load(std::memory_order_relaxed) != 0;
  return by_clock && !cancelled ? SQLR_ERR_TIMEOUT : SQLR_ERR_CANCELLED;
}

}  // namespace

extern "C" {

int32_t sqlr_progress_cb(void *arg) {
  if (arg == nullptr) return 1;
  return sqlr::stop_due(static_cast<const sqlr_conn *>(arg)) ? 1 : 0;
}

void sqlr_set_interrupt_error(sqlr_conn *slot) { sqlr::set_stop_error(slot, true); }

int32_t sqlr_set_time_limit(int32_t handle, int32_t ms) {
  sqlr::RegistryLock lock;
  sqlr_conn *slot = sqlr_conn_get(handle);
  if (slot == nullptr || slot->db == nullptr) return -1;
  return sqlr::set_time_limit(slot, ms);
}

}  // extern "C"

namespace sqlr {

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool stop_due(const sqlr_conn *slot) {
  if (slot->cancelled.load(std::memory_order_relaxed) != 0) return true;
  if (slot->timed_out.load(std::memory_order_relaxed) == 0 && !over_time(slot)) return false;
  t_clock_stop = true;
  return true;
}

bool operation_stopped() { return t_watched != nullptr && stop_due(t_watched); }

bool clock_stopped() { return t_clock_stop; }

void note_busy_stop() { t_busy_stop = true; }

bool busy_wait_stopped() { return t_busy_stop; }

void note_refused_allocation() { t_refused = true; }

sqlr_conn *watched() { return t_watched; }

int refusal_as_stop(int rc) {
  return (rc & 0xff) == SQLITE_NOMEM && t_refused ? SQLITE_INTERRUPT : rc;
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
  t_clock_stop = false;
  t_busy_stop = false;
  t_refused = false;
  slot_->op_limit_ms.store(slot_->limit_ms.load(std::memory_order_relaxed),
                           std::memory_order_relaxed);
  slot_->timed_out.store(0, std::memory_order_relaxed);
  slot_->cancelled.store(0, std::memory_order_relaxed);
  // A cancel sent while nothing ran is lost, open cursors or not.
  if (db != nullptr) sqlr_sqlite_forget_interrupt(db);
  slot_->watch_db.store(db, std::memory_order_relaxed);
  slot_->started_ms.store(monotonic_ms(), std::memory_order_relaxed);
  slot_->started_at.store(static_cast<int64_t>(time(nullptr)), std::memory_order_seq_cst);
  t_watched = slot_;
  if (g_watch_idle.load(std::memory_order_seq_cst)) wake_watchdog();
}

void Armed::disarm() {
  if (slot_ == nullptr) return;
  t_watched = nullptr;
  slot_->started_at.store(0, std::memory_order_seq_cst);
  slot_->started_ms.store(0, std::memory_order_relaxed);
  // The watchdog may be raising this operation's interrupt right now.
  while (slot_->firing.load(std::memory_order_seq_cst) != 0) sched_yield();
  slot_ = nullptr;
}

void watchdog_enter() {
  pthread_once(&g_atfork_once, install_atfork);
  pthread_mutex_lock(&g_watch_lock);
  while (g_watch_stopping) pthread_cond_wait(&g_watch_changed, &g_watch_lock);
  ++g_watch_users;
  if (!g_watch_running) {
    g_watch_stop = false;
    g_watch_idle.store(false, std::memory_order_relaxed);
    // Without it operations still stop where the library checks the time.
    g_watch_running = pthread_create(&g_watch_thread, nullptr, watch, nullptr) == 0;
  }
  pthread_mutex_unlock(&g_watch_lock);
}

void watchdog_leave() {
  pthread_mutex_lock(&g_watch_lock);
  if (g_watch_users > 0) --g_watch_users;
  if (g_watch_users == 0 && g_watch_running && !g_watch_stopping) {
    g_watch_stop = true;
    g_watch_stopping = true;
    pthread_cond_signal(&g_watch_wake);
    pthread_mutex_unlock(&g_watch_lock);
    pthread_join(g_watch_thread, nullptr);
    pthread_mutex_lock(&g_watch_lock);
    g_watch_running = false;
    g_watch_stop = false;
    g_watch_stopping = false;
    pthread_cond_broadcast(&g_watch_changed);
  }
  pthread_mutex_unlock(&g_watch_lock);
}

int32_t set_time_limit(sqlr_conn *slot, int32_t ms) {
  if (ms < 1 || ms > SQLR_OP_TIMEOUT_SECS * 1000) return -1;
  // The default reads as it always did: whole seconds on the wall clock.
  slot->limit_ms.store(ms == SQLR_OP_TIMEOUT_SECS * 1000 ? 0 : ms, std::memory_order_relaxed);
  return 0;
}

}  // namespace sqlr
