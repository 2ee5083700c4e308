// What the last operation on each handle cost.
#include "stats.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "error.h"
#include "messages.h"

namespace {

// Holds the record's lock for the enclosing scope, so a reader never sees figures half replaced by
// record_stats.
class RecordLock {
 public:
  explicit RecordLock(sqlr::StatsRecord &r) : r_(r) { pthread_mutex_lock(&r_.lock); }
  ~RecordLock() { pthread_mutex_unlock(&r_.lock); }
  RecordLock(const RecordLock &) = delete;
  RecordLock &operator=(const RecordLock &) = delete;

 private:
  sqlr::StatsRecord &r_;
};

}  // namespace

namespace sqlr {

// The last argument, 1, sets each SQLite counter back to zero as it is read, so a kept statement
// used again does not report earlier work twice. Adding rather than assigning lets one operation
// sum several statements.
void take_statement_counters(sqlite3_stmt *stmt, OpStats &stats) {
  if (stmt == nullptr) return;
  stats.vm_steps += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
  stats.fullscan_steps += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
  stats.sorts += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_SORT, 1);
  stats.autoindexes += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_AUTOINDEX, 1);
  stats.reprepares += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 1);
}

void record_stats(StatsRecord &r, const OpStats &stats) {
  RecordLock lock(r);
  r.stats = stats;
}

void forget_stats(StatsRecord &r) { record_stats(r, OpStats{}); }

// Assigns directly instead of calling forget_stats, which would first wait on the inherited lock.
void stats_in_child(StatsRecord &r) {
  r.lock = PTHREAD_MUTEX_INITIALIZER;
  r.stats = OpStats{};
}

char *stats_text(StatsRecord &r) {
  OpStats s;
  {
    RecordLock lock(r);
    // Copies the op pointer, not its characters, so the name must outlive the operation that
    // recorded it.
    s = r.stats;
  }
  // Whole microseconds as digits, so that no locale's decimal mark can
  // reach the text.
  const long long us = static_cast<long long>(s.ns / 1000);
  // Room for a name of 45 characters, its two quotes and the terminator. The quotes are added here
  // so that a missing name prints as a bare null.
  char op[48];
  if (s.op != nullptr) {
    std::snprintf(op, sizeof op, "\"%s\"", s.op);
  } else {
    std::snprintf(op, sizeof op, "null");
  }
  // Every figure is a number the library made: nothing here needs escaping.
  char text[512];
  // For 1005999 ns, us is 1005 and ms prints as 1.005: the padding keeps the zeros, and the part
  // below a microsecond is dropped.
  const int n = std::snprintf(
      text, sizeof text,
      "{\"op\":%s,\"ok\":%s,\"ms\":%lld.%03lld,\"rows\":%lld,\"bytes\":%lld,\"vm_steps\":%lld,"
      "\"fullscan_steps\":%lld,\"sorts\":%lld,\"autoindexes\":%lld,\"reprepares\":%lld,"
      "\"cached\":%s,\"peak_heap\":%lld}",
      op, s.ok ? "true" : "false", us / 1000, us % 1000,
      static_cast<long long>(s.rows), static_cast<long long>(s.bytes),
      static_cast<long long>(s.vm_steps), static_cast<long long>(s.fullscan_steps),
      static_cast<long long>(s.sorts), static_cast<long long>(s.autoindexes),
      static_cast<long long>(s.reprepares), s.cached ? "true" : "false",
      static_cast<long long>(s.peak_heap));
  // snprintf returns the length the full text needs, so 512 or more means it was cut short, and no
  // partial JSON is handed out.
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) {
    sqlr_set_error(MSG_SERIALIZE_FAILED);
    return nullptr;
  }
  char *out = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
  if (out == nullptr) {
    sqlr_set_error(MSG_NULL_DOCUMENT);
    return nullptr;
  }
  // The extra byte carries the terminator along.
  std::memcpy(out, text, static_cast<size_t>(n) + 1);
  return out;
}

}  // namespace sqlr
