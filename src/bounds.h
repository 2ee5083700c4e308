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
// Starts counting what the library's SQLite holds for the operation on this
// thread; the most it held since.
void heap_watch_begin();
int64_t heap_watch_peak();
// The per-connection limits, set once at open.
void apply_limits(sqlite3 *db);

}  // namespace sqlr
