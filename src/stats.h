// What the last operation on each handle cost, for sqlr_last_stats.
#pragma once

#include <pthread.h>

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

// The figures of a handle's last operation (a part of its record,
// registry.h). Written by the operation's thread as the call ends while any
// thread may read it, so each has a lock of its own, held for one copy.
struct StatsRecord {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  OpStats stats;
};

// Keeps stats as the handle's last operation's.
void record_stats(StatsRecord &r, const OpStats &stats);
// Empties the record of a handle about to be handed out.
void forget_stats(StatsRecord &r);
// The figures as sqlr_last_stats's JSON text, malloc'd; NULL with the
// message set when it cannot be made.
char *stats_text(StatsRecord &r);
// In a forked child: the record emptied and its lock made anew, as a
// parent's thread may have held it at the fork.
void stats_in_child(StatsRecord &r);

}  // namespace sqlr
