// Bounds on the library's own SQLite that no single statement can escape:
// its counted, capped allocator and the per-connection limits.
#pragma once

#include <cstdint>

#include "sqlite3.h"

namespace sqlr {

// Gives SQLite the counted, capped allocator, before it is initialized
// (startup.cpp).
int install_allocator();
// The most the library's SQLite held for the operation on this thread since
// it was armed.
int64_t heap_watch_peak();
// The per-connection limits, set once at open.
void apply_limits(sqlite3 *db);

}  // namespace sqlr
