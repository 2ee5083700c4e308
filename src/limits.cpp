// Bounds on the library's own SQLite that no single statement can escape:
// a ceiling on its heap, a stop for large allocations once the running
// operation is over its time or cancelled, and per-connection limits on the
// work one instruction can do.
//
// The copy of SQLite inside the library is private to it, so the allocator
// installed here counts only the library's SQLite work; a host's own SQLite
// is untouched.
#include <pthread.h>

#include "internal.h"

namespace {

// Every legitimate page needs SQLite to hold at most one row of it (a value
// of nearly the JSON cap costs about twice its size while printf or a
// concatenation grows it) plus the page caches of the open connections; the
// rest of the page is the library's own memory, not counted here.
constexpr int64_t kHeapLimit = int64_t{512} << 20;

// Allocations this large (a big value being made or read) give up once the
// operation running on the thread is cancelled or over its time. SQLite
// looks at its interrupt flag only at jumps of its program, so a statement
// without loops would otherwise run every such step to its end.
constexpr int kWatchedAllocation = 1 << 20;

// A LIKE or GLOB costs about the pattern's length times the text's length in
// one instruction; inspection queries match far shorter patterns.
constexpr int kLikePatternLimit = 256;

constinit sqlite3_mem_methods g_base{};
constinit std::atomic<int64_t> g_used{0};
pthread_once_t g_once = PTHREAD_ONCE_INIT;
constinit int g_init_rc = SQLITE_OK;

// The slot whose operation runs on this thread, between arming and disarming.
constinit thread_local sqlr_conn *t_watched = nullptr;
constinit thread_local bool t_refused = false;

// Whether the operation on this thread may still make a large allocation.
bool may_grow(int64_t n) {
  if (n < kWatchedAllocation) return true;
  const sqlr_conn *slot = t_watched;
  if (slot == nullptr) return true;
  if (slot->cancelled.load(std::memory_order_relaxed) == 0) {
    const int64_t started = slot->started_at.load(std::memory_order_relaxed);
    if (started <= 0) return true;
    if (static_cast<int64_t>(time(nullptr)) - started <= SQLR_OP_TIMEOUT_SECS - 1) return true;
    sqlr::note_clock_stop();
  }
  t_refused = true;
  return false;
}

bool reserve(int64_t n) {
  if (n <= 0) return true;
  if (g_used.fetch_add(n, std::memory_order_relaxed) + n <= kHeapLimit) return true;
  g_used.fetch_sub(n, std::memory_order_relaxed);
  return false;
}

void adjust(int64_t n) {
  if (n != 0) g_used.fetch_add(n, std::memory_order_relaxed);
}

void *counted_malloc(int n) {
  if (!may_grow(n)) return nullptr;
  const int64_t want = g_base.xRoundup(n);
  if (!reserve(want)) return nullptr;
  void *p = g_base.xMalloc(n);
  if (p == nullptr) {
    adjust(-want);
    return nullptr;
  }
  adjust(g_base.xSize(p) - want);
  return p;
}

void counted_free(void *p) {
  if (p == nullptr) return;
  adjust(-static_cast<int64_t>(g_base.xSize(p)));
  g_base.xFree(p);
}

// SQLite calls this with a live block and a positive size only.
void *counted_realloc(void *p, int n) {
  const int64_t old = g_base.xSize(p);
  const int64_t grow = g_base.xRoundup(n) - old;
  if (grow > 0 && !may_grow(n)) return nullptr;
  if (!reserve(grow)) return nullptr;
  const int64_t reserved = grow > 0 ? grow : 0;
  void *q = g_base.xRealloc(p, n);
  if (q == nullptr) {
    adjust(-reserved);
    return nullptr;
  }
  adjust(g_base.xSize(q) - old - reserved);
  return q;
}

int base_size(void *p) { return g_base.xSize(p); }
int base_roundup(int n) { return g_base.xRoundup(n); }
int base_init(void *app) { return g_base.xInit(app); }
void base_shutdown(void *app) { g_base.xShutdown(app); }

void init_once() {
  int rc = sqlr::install_mutexes();
  if (rc == SQLITE_OK) rc = sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_base);
  if (rc == SQLITE_OK) {
    sqlite3_mem_methods counted = {counted_malloc, counted_free, counted_realloc, base_size,
                                   base_roundup,   base_init,    base_shutdown,   g_base.pAppData};
    rc = sqlite3_config(SQLITE_CONFIG_MALLOC, &counted);
  }
  if (rc == SQLITE_OK) rc = sqlite3_initialize();
  g_init_rc = rc;
}

}  // namespace

namespace sqlr {

int init_limits() {
  pthread_once(&g_once, init_once);
  return g_init_rc;
}

void apply_limits(sqlite3 *db) {
  sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kLikePatternLimit);
}

void watch_allocations(sqlr_conn *slot) {
  t_watched = slot;
  if (slot != nullptr) t_refused = false;
}

bool watched_operation_stopped() {
  const sqlr_conn *slot = t_watched;
  if (slot == nullptr) return false;
  if (slot->cancelled.load(std::memory_order_relaxed) != 0) return true;
  const int64_t started = slot->started_at.load(std::memory_order_relaxed);
  if (started <= 0) return false;
  if (static_cast<int64_t>(time(nullptr)) - started <= SQLR_OP_TIMEOUT_SECS - 1) return false;
  note_clock_stop();
  return true;
}

int refusal_as_stop(int rc) {
  return (rc & 0xff) == SQLITE_NOMEM && t_refused ? SQLITE_INTERRUPT : rc;
}

}  // namespace sqlr
