// The handles' table: one record per handle.
#include "registry.h"

#include <pthread.h>

namespace {

constinit sqlr::HandleRecord g_conns[SQLR_MAX_CONNS]{};
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
// Signalled under g_lock whenever a cursor's page ends (see cursor.cpp).
pthread_cond_t g_page_ended = PTHREAD_COND_INITIALIZER;

void clear_slot(sqlr_conn &slot) {
  slot.in_use = 0;
  slot.writable = 0;
  slot.db = nullptr;
  slot.started_at.store(0, std::memory_order_relaxed);
  slot.cancelled.store(0, std::memory_order_relaxed);
  slot.unguarded.store(0, std::memory_order_relaxed);
  slot.busy_timeout_ms.store(0, std::memory_order_relaxed);
  slot.reading_cursors = 0;
  slot.limit_ms.store(0, std::memory_order_relaxed);
  slot.op_limit_ms.store(0, std::memory_order_relaxed);
  slot.started_ms.store(0, std::memory_order_relaxed);
  slot.watch_db.store(nullptr, std::memory_order_relaxed);
  slot.timed_out.store(0, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

void sqlr_conn_lock(void) { pthread_mutex_lock(&g_lock); }

void sqlr_conn_unlock(void) { pthread_mutex_unlock(&g_lock); }

sqlr_conn *sqlr_conn_get(int32_t handle) {
  if (static_cast<uint32_t>(handle) >= SQLR_MAX_CONNS) return nullptr;
  sqlr_conn &slot = g_conns[handle].slot;
  return slot.in_use != 0 ? &slot : nullptr;
}

int32_t sqlr_alloc_handle(void) {
  for (int32_t i = 0; i < SQLR_MAX_CONNS; ++i) {
    sqlr_conn &slot = g_conns[i].slot;
    if (slot.in_use == 0) {
      clear_slot(slot);
      slot.in_use = 1;
      return i;
    }
  }
  return -1;
}

void sqlr_release_handle(int32_t handle) {
  if (static_cast<uint32_t>(handle) < SQLR_MAX_CONNS) clear_slot(g_conns[handle].slot);
}

}  // extern "C"

namespace sqlr {

HandleRecord *open_record(int32_t handle) {
  const sqlr_conn *slot = sqlr_conn_get(handle);
  return slot != nullptr && slot->db != nullptr ? &g_conns[handle] : nullptr;
}

HandleRecord &record_at(int32_t i) { return g_conns[i]; }

// As integers: comparing pointers into different objects is unspecified.
// The slot is the record's first member, so its address is the record's.
HandleRecord &record_of(const sqlr_conn *slot) {
  const auto at = reinterpret_cast<uintptr_t>(slot);
  const auto first = reinterpret_cast<uintptr_t>(&g_conns[0]);
  return g_conns[(at - first) / sizeof(HandleRecord)];
}

bool own_slot(const sqlr_conn *p) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  const auto first = reinterpret_cast<uintptr_t>(&g_conns[0].slot);
  return at >= first && at < first + sizeof g_conns &&
         (at - first) % sizeof(HandleRecord) == 0;
}

void wait_registry() { pthread_cond_wait(&g_page_ended, &g_lock); }

void wake_registry() { pthread_cond_broadcast(&g_page_ended); }

void settle_kept_statements(HandleRecord &own) {
  bool skipped[SQLR_MAX_CONNS] = {};
  while (kept_over_budget()) {
    // The stamps are read one list at a time, so the choice may be a little
    // stale, which costs nothing but a slightly different victim.
    int victim = -1;
    uint64_t oldest = UINT64_MAX;
    for (int i = 0; i < SQLR_MAX_CONNS; ++i) {
      if (&g_conns[i] == &own || skipped[i]) continue;
      const uint64_t used = oldest_use(g_conns[i].kept);
      if (used < oldest) {
        oldest = used;
        victim = i;
      }
    }
    if (victim < 0) break;
    if (!evict_oldest(g_conns[victim].kept, false)) skipped[victim] = true;
  }
  while (kept_over_budget() && evict_oldest(own.kept, true)) {
  }
}

void lock_registry_for_fork() { pthread_mutex_lock(&g_lock); }

void unlock_registry_after_fork() { pthread_mutex_unlock(&g_lock); }

void registry_in_child() {
  g_page_ended = PTHREAD_COND_INITIALIZER;
  for (HandleRecord &r : g_conns) {
    sqlr_conn &slot = r.slot;
    if (slot.in_use == 0) continue;
    if (slot.db == nullptr) {
      clear_slot(slot);
      continue;
    }
    slot.db = nullptr;
    slot.reading_cursors = 0;
    slot.started_at.store(0, std::memory_order_relaxed);
    slot.watch_db.store(nullptr, std::memory_order_relaxed);
    // The blocks charged to it are abandoned with its connection, so a
    // handle that takes the number in the child starts with its whole share.
    slot.heap_used.store(0, std::memory_order_relaxed);
  }
}

}  // namespace sqlr
