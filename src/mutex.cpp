// The mutexes of the library's SQLite. A page is read with its connection's
// mutex held (HeldConnection), and SQLite takes that mutex again for every
// value read: with the system's recursive mutex each such re-entry costs
// about as much as reading the value. Here a re-entry by the thread that
// holds the mutex is a compare and a count; a first entry is the system's
// plain mutex. Every mutex SQLite asks for, recursive or not, is one of these.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <new>

#include "mutex.h"
#include "sqlite3.h"

namespace {

// The calling thread, as the system names it. (A thread-local mark would
// cost a call into the loader for every entry, this being a shared object.)
// No thread is named 0.
uintptr_t self() { return static_cast<uintptr_t>(pthread_self()); }

struct Mutex {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  // The holding thread, or 0. Only the holder sets it to itself, so a thread
  // finds itself here exactly while it holds the mutex, whatever another
  // thread writes meanwhile.
  std::atomic<uintptr_t> owner{0};
  int depth = 0;  // entries by the holder; read and written by it alone
};

// SQLITE_MUTEX_STATIC_MAIN (2) to SQLITE_MUTEX_STATIC_VFS3 (13).
constexpr int kFirstStatic = SQLITE_MUTEX_STATIC_MAIN;
constexpr int kStatics = SQLITE_MUTEX_STATIC_VFS3 - kFirstStatic + 1;
constinit Mutex g_statics[kStatics];

Mutex *as_mutex(sqlite3_mutex *p) { return reinterpret_cast<Mutex *>(p); }

int mutex_init() { return SQLITE_OK; }

int mutex_end() { return SQLITE_OK; }

sqlite3_mutex *mutex_alloc(int type) {
  if (type == SQLITE_MUTEX_FAST || type == SQLITE_MUTEX_RECURSIVE) {
    return reinterpret_cast<sqlite3_mutex *>(new (std::nothrow) Mutex);
  }
  if (type < kFirstStatic || type >= kFirstStatic + kStatics) return nullptr;
  return reinterpret_cast<sqlite3_mutex *>(&g_statics[type - kFirstStatic]);
}

// SQLite frees only the mutexes it allocated, never a static one.
void mutex_free(sqlite3_mutex *p) { delete as_mutex(p); }

// A re-entry by the holding thread, counted; false for any other thread.
bool reenter(Mutex *m) {
  if (m->owner.load(std::memory_order_relaxed) != self()) return false;
  ++m->depth;
  return true;
}

// After the system's mutex is taken.
void hold(Mutex *m) {
  m->owner.store(self(), std::memory_order_relaxed);
  m->depth = 1;
}

void mutex_enter(sqlite3_mutex *p) {
  Mutex *m = as_mutex(p);
  if (reenter(m)) return;
  pthread_mutex_lock(&m->lock);
  hold(m);
}

int mutex_try(sqlite3_mutex *p) {
  Mutex *m = as_mutex(p);
  if (reenter(m)) return SQLITE_OK;
  if (pthread_mutex_trylock(&m->lock) != 0) return SQLITE_BUSY;
  hold(m);
  return SQLITE_OK;
}

void mutex_leave(sqlite3_mutex *p) {
  Mutex *m = as_mutex(p);
  if (--m->depth > 0) return;
  m->owner.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&m->lock);
}

// For SQLite's own assertions; a NULL mutex counts as held, as SQLite's do.
int mutex_held(sqlite3_mutex *p) {
  return p == nullptr || as_mutex(p)->owner.load(std::memory_order_relaxed) == self();
}

int mutex_not_held(sqlite3_mutex *p) {
  return p == nullptr || as_mutex(p)->owner.load(std::memory_order_relaxed) != self();
}

constinit const sqlite3_mutex_methods kMethods = {
    mutex_init,  mutex_end,   mutex_alloc, mutex_free,    mutex_enter,
    mutex_try,   mutex_leave, mutex_held,  mutex_not_held};

}  // namespace

namespace sqlr {

// The order in which SQLite nests its static mutexes, outermost first:
// sqlite3_randomness seeds itself through sqlite3_vfs_find, which takes the
// main mutex under the PRNG's; the page cache takes PMEM under LRU; the
// others are taken alone. Taking them all for a fork goes in this order.
constexpr int kForkOrder[] = {
    SQLITE_MUTEX_STATIC_PRNG, SQLITE_MUTEX_STATIC_MAIN, SQLITE_MUTEX_STATIC_LRU,
    SQLITE_MUTEX_STATIC_PMEM, SQLITE_MUTEX_STATIC_MEM,  SQLITE_MUTEX_STATIC_OPEN,
    SQLITE_MUTEX_STATIC_APP1, SQLITE_MUTEX_STATIC_APP2, SQLITE_MUTEX_STATIC_APP3,
    SQLITE_MUTEX_STATIC_VFS1, SQLITE_MUTEX_STATIC_VFS2, SQLITE_MUTEX_STATIC_VFS3,
};
static_assert(std::size(kForkOrder) == kStatics, "every static mutex, once");

sqlite3_mutex *static_mutex(int type) {
  return reinterpret_cast<sqlite3_mutex *>(&g_statics[type - kFirstStatic]);
}

void lock_sqlite_for_fork() {
  for (int type : kForkOrder) mutex_enter(static_mutex(type));
}

void unlock_sqlite_after_fork() {
  for (int i = kStatics; i-- > 0;) mutex_leave(static_mutex(kForkOrder[i]));
}

int install_mutexes() {
  // SQLite copies the methods; it only declares them writable.
  return sqlite3_config(SQLITE_CONFIG_MUTEX, const_cast<sqlite3_mutex_methods *>(&kMethods));
}

}  // namespace sqlr
