// The handles' table, and the cancel that reaches a handle's operation.
#include "registry.h"

#include <pthread.h>

namespace {

constinit sqlr_conn g_conns[SQLR_MAX_CONNS]{};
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
  sqlr_conn &slot = g_conns[handle];
  return slot.in_use != 0 ? &slot : nullptr;
}

int32_t sqlr_alloc_handle(void) {
  for (int32_t i = 0; i < SQLR_MAX_CONNS; ++i) {
    if (g_conns[i].in_use == 0) {
      clear_slot(g_conns[i]);
      g_conns[i].in_use = 1;
      return i;
    }
  }
  return -1;
}

void sqlr_release_handle(int32_t handle) {
  if (static_cast<uint32_t>(handle) < SQLR_MAX_CONNS) clear_slot(g_conns[handle]);
}

int32_t sqlr_interrupt(int32_t handle) {
  sqlr::RegistryLock lock;
  sqlr_conn *slot = sqlr_conn_get(handle);
  if (slot == nullptr || slot->db == nullptr) return -1;
  slot->cancelled.store(1, std::memory_order_relaxed);
  // Under the lock, so a close racing the cancel cannot free the connection
  // in between; a connection freed there could already be another open's,
  // stopped while it probes. sqlite3_interrupt only stores a flag: it takes
  // no lock and allocates nothing, so g_lock stays a leaf.
  sqlite3_interrupt(slot->db);
  return 0;
}

}  // extern "C"

namespace sqlr {

sqlr_conn &slot_at(int32_t i) { return g_conns[i]; }

int32_t handle_of(const sqlr_conn *slot) { return static_cast<int32_t>(slot - g_conns); }

bool own_slot(const sqlr_conn *p) {
  // As integers: comparing pointers into different objects is unspecified.
  const auto at = reinterpret_cast<uintptr_t>(p);
  const auto first = reinterpret_cast<uintptr_t>(&g_conns[0]);
  return at >= first && at < first + sizeof g_conns && (at - first) % sizeof(sqlr_conn) == 0;
}

void wait_registry() { pthread_cond_wait(&g_page_ended, &g_lock); }

void wake_registry() { pthread_cond_broadcast(&g_page_ended); }

void lock_registry_for_fork() { pthread_mutex_lock(&g_lock); }

void unlock_registry_after_fork() { pthread_mutex_unlock(&g_lock); }

void registry_in_child() {
  g_page_ended = PTHREAD_COND_INITIALIZER;
  for (sqlr_conn &slot : g_conns) {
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
