// The library inside the host's process: what a fork does to it.
//
// fork() copies only the thread that calls it. A lock another thread held at
// that moment stays held in the child forever, so a child's first open would
// wait on the registry's lock, or inside SQLite, for good. The library's
// process-wide locks (the start-up's, the watchdog's, SQLite's own static
// ones, the registry's) are therefore taken before the fork, in the order in which the
// library nests them (outermost first), and let go on both sides after it:
// what they guard is whole in the child. The locks of each handle's records
// (kept statements, outcome, statistics) are made anew in the child instead,
// with their records emptied: they serve only the parent's handles, which
// are not the child's (registry.h), and a handle the child opens starts its
// records afresh. The connections' own mutexes, and those of the files they
// have open, are left alone: a connection may hold its mutex for a whole
// page, and the child never uses the parent's connections nor their files'
// records (sqlite_internals.h).
#include "process.h"

#include <pthread.h>

#include "cursor_table.h"
#include "error.h"
#include "mutex.h"
#include "registry.h"
#include "sqlite_internals.h"
#include "startup.h"
#include "statements.h"
#include "stats.h"
#include "stop.h"

namespace {

void before_fork() {
  sqlr::lock_startup_for_fork();
  sqlr::watchdog_lock_for_fork();
  sqlr::lock_sqlite_for_fork();
  sqlr::lock_registry_for_fork();
}

void after_fork_in_parent() {
  sqlr::unlock_registry_after_fork();
  sqlr::unlock_sqlite_after_fork();
  sqlr::watchdog_unlock_in_parent();
  sqlr::unlock_startup_after_fork();
}

void after_fork_in_child() {
  sqlr::registry_in_child();
  sqlr::forget_cursors_in_child();
  sqlr::unlock_registry_after_fork();
  sqlr_sqlite_forget_files_in_child();
  sqlr::unlock_sqlite_after_fork();
  for (int32_t i = 0; i < SQLR_MAX_CONNS; ++i) {
    sqlr::HandleRecord &r = sqlr::record_at(i);
    sqlr::statements_in_child(r.kept);
    sqlr::outcome_in_child(r.outcome);
    sqlr::stats_in_child(r.stats);
  }
  sqlr::watchdog_reset_in_child();
  sqlr::unlock_startup_after_fork();
}

pthread_once_t g_once = PTHREAD_ONCE_INIT;

void install() { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); }

}  // namespace

namespace sqlr {

void install_fork_handlers() { pthread_once(&g_once, install); }

}  // namespace sqlr
