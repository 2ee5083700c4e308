// Bounds on the library's own SQLite that no single statement can escape,
// and its one-time start-up.
#pragma once

#include <cstdint>

#include "sqlite3.h"

namespace sqlr {

// One-time setup of the library's SQLite (its mutexes, its counted, capped
// allocator); SQLITE_OK or the reason it failed. Runs before the first
// connection opens.
int init_limits();
// Gives SQLite the library's mutexes (mutex.cpp), before it is initialized.
int install_mutexes();
// Around fork (process.cpp): SQLite's static mutexes (its main, memory,
// page-cache and file-system ones) held across it, in the order SQLite nests
// them, so the child's SQLite never finds one held by a thread it lacks.
void lock_sqlite_for_fork();
void unlock_sqlite_after_fork();
// The most the library's SQLite held for the operation on this thread since
// it was armed.
int64_t heap_watch_peak();
// The per-connection limits, set once at open.
void apply_limits(sqlite3 *db);

}  // namespace sqlr
