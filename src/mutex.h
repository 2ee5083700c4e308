// The mutexes of the library's SQLite.
#pragma once

namespace sqlr {

// Gives SQLite the library's mutexes, before it is initialized (startup.cpp).
int install_mutexes();

// Around fork (process.cpp): SQLite's static mutexes (its main, memory,
// page-cache and file-system ones) held across it, in the order SQLite nests
// them, so the child's SQLite never finds one held by a thread it lacks.
void lock_sqlite_for_fork();
void unlock_sqlite_after_fork();

}  // namespace sqlr
