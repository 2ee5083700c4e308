// What the last operation on each handle cost, for sqlr_last_stats.
#pragma once

#include <cstdint>

#include "sqlite3.h"

namespace sqlr {

// One operation's figures. The statement's counters are SQLite's
// (sqlite3_stmt_status) for this operation alone; peak_heap is the most the
// operation's own SQLite allocations held at once, net of what it freed.
struct OpStats {
  const char *op = nullptr;  // the function's name without sqlr_
  bool ok = true;
  int64_t ns = 0;
  int64_t rows = 0;
  int64_t bytes = 0;
  int64_t vm_steps = 0;
  int64_t fullscan_steps = 0;
  int64_t sorts = 0;
  int64_t autoindexes = 0;
  int64_t reprepares = 0;
  bool cached = false;
  int64_t peak_heap = 0;
};

// Adds the statement's counters since the last reading to stats, and starts
// them again from 0.
void take_statement_counters(sqlite3_stmt *stmt, OpStats &stats);

// Keeps stats as the handle's last operation's.
void record_stats(int32_t handle, const OpStats &stats);
// Empties the record of a handle about to be handed out.
void forget_stats(int32_t handle);
// In a forked child: every record emptied and its lock made anew, as a
// parent's thread may have held it at the fork.
void stats_in_child();

}  // namespace sqlr
