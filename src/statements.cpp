// Compiled read statements kept per handle.
#include "statements.h"

#include <pthread.h>

#include <atomic>
#include <cstring>

#include "sqlr.h"

namespace {

using sqlr::Kept;
using sqlr::KeptList;

class ListLock {
 public:
  explicit ListLock(KeptList &l) : l_(l) { pthread_mutex_lock(&l_.lock); }
  ~ListLock() { pthread_mutex_unlock(&l_.lock); }
  // A copied guard would unlock the same mutex twice, so copying is ruled out.
  ListLock(const ListLock &) = delete;
  ListLock &operator=(const ListLock &) = delete;

 private:
  KeptList &l_;
};

// What the kept statements of all handles add up to, and the clock that
// orders their last uses across handles.
constinit std::atomic<int64_t> g_kept_bytes{0};
constinit std::atomic<uint64_t> g_clock{0};

// Only a quick filter: take_statement still compares length and bytes, so two texts with the same
// hash are never mixed up.
uint64_t hash_of(const char *s, size_t len) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (size_t i = 0; i < len; ++i) {
    h ^= static_cast<unsigned char>(s[i]);
    h *= 1099511628211ull;
  }
  return h;
}

void release_kept(const Kept &k) {
  sqlite3_finalize(k.stmt);
  sqlite3_free(k.sql);
}

// Takes item i out, closing the gap.
Kept remove_at(KeptList &list, int i) {
  // The caller holds the list's lock and passes an index below count. With count 5 and i 1, three
  // entries move down one place; for the last entry nothing moves. The entry's statement and text
  // now belong to the caller.
  const Kept k = list.items[i];
  std::memmove(&list.items[i], &list.items[i + 1],
               sizeof(Kept) * static_cast<size_t>(list.count - i - 1));
  --list.count;
  list.bytes -= k.bytes;
  g_kept_bytes.fetch_sub(k.bytes, std::memory_order_relaxed);
  return k;
}

}  // namespace

namespace sqlr {

sqlite3_stmt *take_statement(KeptList &kept, const char *sql, size_t len) {
  KeptList *list = &kept;
  const uint64_t h = hash_of(sql, len);
  Kept taken{};
  {
    ListLock lock(*list);
    for (int i = 0; i < list->count; ++i) {
      const Kept &k = list->items[i];
      if (k.hash != h || k.len != len || std::memcmp(k.sql, sql, len) != 0) continue;
      taken = remove_at(*list, i);
      break;
    }
  }
  // Only the key's copy is freed; the statement passes to the caller. After a miss both pointers
  // are null, so the free does nothing and NULL is returned.
  sqlite3_free(taken.sql);
  return taken.stmt;
}

void keep_statement(KeptList &kept, const char *sql, size_t len, sqlite3_stmt *stmt) {
  if (stmt == nullptr) return;
  // The result is ignored because sqlite3_reset repeats the error of the last step, which does not
  // mean that the reset failed.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  KeptList *list = &kept;
  const int64_t bytes = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_MEMUSED, 0);
  char *copy = nullptr;
  if (sqlite3_stmt_isexplain(stmt) == 0 && bytes <= sqlr::kKeptBytes) {
    copy = static_cast<char *>(sqlite3_malloc64(len + 1));
  }
  // An EXPLAIN, an oversized statement and a failed allocation all end here, so the caller has
  // given up the statement in every case.
  if (copy == nullptr) {
    sqlite3_finalize(stmt);
    return;
  }
  std::memcpy(copy, sql, len);
  copy[len] = '\0';
  Kept evicted[sqlr::kKeptStatements];
  int n = 0;
  {
    ListLock lock(*list);
    // Ends at the latest with an empty list, since bytes alone fits the budget. With 3.5 MiB kept
    // and 1 MiB arriving, entries go from the tail until at most 3 MiB remain. At least one slot
    // is then free for the shift below.
    while (list->count > 0 &&
           (list->count == sqlr::kKeptStatements || list->bytes + bytes > sqlr::kKeptBytes)) {
      evicted[n++] = remove_at(*list, list->count - 1);
    }
    std::memmove(&list->items[1], &list->items[0],
                 sizeof(Kept) * static_cast<size_t>(list->count));
    list->items[0] = Kept{stmt, copy, len, hash_of(sql, len), bytes,
                          g_clock.fetch_add(1, std::memory_order_relaxed)};
    ++list->count;
    list->bytes += bytes;
    g_kept_bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  // Finalized after the lock is released; these entries have already left the list.
  for (int i = 0; i < n; ++i) release_kept(evicted[i]);
}

bool kept_over_budget() {
  return g_kept_bytes.load(std::memory_order_relaxed) > sqlr::kKeptBytesAll;
}

uint64_t oldest_use(KeptList &l) {
  ListLock lock(l);
  // New entries go in at the front with a later clock value, so the tail holds the list's
  // smallest.
  return l.count > 0 ? l.items[l.count - 1].used : UINT64_MAX;
}

bool evict_oldest(KeptList &l, bool wait) {
  ListLock lock(l);
  if (l.count == 0) return false;
  // Fetched before the finalize, which destroys the statement it is reached through. The order is
  // list lock first, then connection mutex.
  sqlite3_mutex *m = sqlite3_db_mutex(sqlite3_db_handle(l.items[l.count - 1].stmt));
  if (!wait && sqlite3_mutex_try(m) != SQLITE_OK) return false;
  if (wait) sqlite3_mutex_enter(m);
  release_kept(remove_at(l, l.count - 1));
  sqlite3_mutex_leave(m);
  return true;
}

void statements_in_child(KeptList &l) {
  l.lock = PTHREAD_MUTEX_INITIALIZER;
  g_kept_bytes.fetch_sub(l.bytes, std::memory_order_relaxed);
  l.count = 0;
  l.bytes = 0;
}

bool drop_statements(KeptList &kept) {
  KeptList *list = &kept;
  Kept all[sqlr::kKeptStatements];
  int n = 0;
  {
    ListLock lock(*list);
    n = list->count;
    std::memcpy(all, list->items, sizeof(Kept) * static_cast<size_t>(n));
    list->count = 0;
    g_kept_bytes.fetch_sub(list->bytes, std::memory_order_relaxed);
    list->bytes = 0;
  }
  for (int i = 0; i < n; ++i) release_kept(all[i]);
  return n > 0;
}

}  // namespace sqlr
