// The library's SQLite started once: everything SQLite takes only before it
// is initialized, then what goes over what initializing registers.
#include "startup.h"

#include <pthread.h>

#include "bounds.h"
#include "mutex.h"
#include "sqlite3.h"
#include "vfs.h"

namespace {

pthread_once_t g_once = PTHREAD_ONCE_INIT;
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
  pthread_once(&g_once, start_once);
  return g_start_rc;
}

}  // namespace sqlr
