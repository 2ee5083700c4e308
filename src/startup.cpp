// The library's SQLite started once: everything SQLite takes only before it
// is initialized, then what goes over what initializing registers.
#include "startup.h"

#include <pthread.h>

#include <atomic>

#include "bounds.h"
#include "mutex.h"
#include "sqlite3.h"
#include "vfs.h"

namespace {

// A lock rather than pthread_once, so that a fork waits for a start-up in
// progress on another thread (process.cpp) instead of leaving the child a
// start half done, which the child would run again over SQLite's half-set
// state.
pthread_mutex_t g_start_lock = PTHREAD_MUTEX_INITIALIZER;
constinit std::atomic<bool> g_started{false};
constinit int g_start_rc = SQLITE_OK;

void start_once() {
  int rc = sqlr::install_mutexes();
  if (rc == SQLITE_OK) rc = sqlr::install_allocator();
  // SQLite takes a page cache only before it is initialized; the VFS goes
  // over the unix one that initializing registers.
  if (rc == SQLITE_OK) rc = sqlr::install_page_cache();
  if (rc == SQLITE_OK) rc = sqlite3_initialize();
  if (rc == SQLITE_OK) rc = sqlr::install_vfs();
  g_start_rc = rc;
}

}  // namespace

namespace sqlr {

int start_sqlite() {
  if (g_started.load(std::memory_order_acquire)) return g_start_rc;
  pthread_mutex_lock(&g_start_lock);
  if (!g_started.load(std::memory_order_relaxed)) {
    start_once();
    g_started.store(true, std::memory_order_release);
  }
  pthread_mutex_unlock(&g_start_lock);
  return g_start_rc;
}

void lock_startup_for_fork() { pthread_mutex_lock(&g_start_lock); }

void unlock_startup_after_fork() { pthread_mutex_unlock(&g_start_lock); }

}  // namespace sqlr
