// The host functions that act on an open handle without running an operation
// on it: each looks the handle's record up once, under g_lock, and does its
// few lines there. Any thread may call them, at any time the handle is open
// (sqlr_interrupt even as it closes).
#include "handle.h"

#include "error.h"
#include "messages.h"
#include "registry.h"
#include "stats.h"
#include "stop.h"

extern "C" {

int32_t sqlr_interrupt(int32_t handle) {
  sqlr::RegistryLock lock;
  sqlr::HandleRecord *r = sqlr::open_record(handle);
  if (r == nullptr) return -1;
  r->slot.cancelled.store(1, std::memory_order_relaxed);
  // Under the lock, so a close racing the cancel cannot free the connection
  // in between; a connection freed there could already be another open's,
  // stopped while it probes. sqlite3_interrupt only stores a flag: it takes
  // no lock and allocates nothing, so g_lock stays a leaf.
  sqlite3_interrupt(r->slot.db);
  return 0;
}

int32_t sqlr_set_busy_timeout(int32_t handle, int32_t ms) {
  if (ms < 0 || ms > SQLR_MAX_BUSY_TIMEOUT_MS) return -1;
  sqlr::RegistryLock lock;
  sqlr::HandleRecord *r = sqlr::open_record(handle);
  if (r == nullptr) return -1;
  r->slot.busy_timeout_ms.store(ms, std::memory_order_relaxed);
  return 0;
}

int32_t sqlr_set_time_limit(int32_t handle, int32_t ms) {
  sqlr::RegistryLock lock;
  sqlr::HandleRecord *r = sqlr::open_record(handle);
  if (r == nullptr) return -1;
  return sqlr::set_time_limit(&r->slot, ms);
}

// The record's parts have locks of their own, so g_lock is let go before
// they are read: a reader never waits behind another handle's copy.
char *sqlr_last_stats(int32_t handle) {
  sqlr::HandleRecord *r = nullptr;
  {
    sqlr::RegistryLock lock;
    r = sqlr::open_record(handle);
  }
  if (r == nullptr) {
    sqlr_set_error(MSG_INVALID_HANDLE);
    return nullptr;
  }
  return sqlr::stats_text(r->stats);
}

int32_t sqlr_handle_error(int32_t handle, char *buf, int32_t cap) {
  sqlr::HandleRecord *r = nullptr;
  {
    sqlr::RegistryLock lock;
    r = sqlr::open_record(handle);
  }
  if (r == nullptr) return -1;
  return sqlr::read_outcome(r->outcome, buf, cap);
}

}  // extern "C"
