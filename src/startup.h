// The library's SQLite started once, before the first connection opens.
#pragma once

namespace sqlr {

// Its mutexes, its counted and capped allocator, the page cache's check,
// SQLite's own start-up, then the VFS over the unix one; SQLITE_OK or the
// reason it failed (the same reason on every later call).
int start_sqlite();

// Around fork (process.cpp): the start-up's lock held across it, so that no
// child begins with a start-up half done.
void lock_startup_for_fork();
void unlock_startup_after_fork();

}  // namespace sqlr
