// Compiled read statements kept per handle.
#include "statements.h"

#include <pthread.h>

#include <cstring>

#include "sqlr.h"

namespace {

struct Kept {
  sqlite3_stmt *stmt;
  char *sql;  // its own copy, sqlite3_malloc'd
  size_t len;
  // Compared before the length and the text, so that most non-matching entries cost one integer
  // test.
  uint64_t hash;
  // Measured once, as the statement is kept; the same figure is subtracted on removal, so the
  // list's total stays exact.
  int64_t bytes;
};

// Most recently used first. Used by the handle's operations, one at a time
// by the host's rule, and by its close after them; the lock keeps a host that
// breaks the rule from corrupting the list, held only to move entries, never
// around SQLite work.
struct KeptList {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  Kept items[sqlr::kKeptStatements]{};
  int count = 0;
  int64_t bytes = 0;
};

class ListLock {
 public:
  explicit ListLock(KeptList &l) : l_(l) { pthread_mutex_lock(&l_.lock); }
  ~ListLock() { pthread_mutex_unlock(&l_.lock); }
  ListLock(const ListLock &) = delete;
  ListLock &operator=(const ListLock &) = delete;

 private:
  KeptList &l_;
};

constinit KeptList g_kept[SQLR_MAX_CONNS];

// Only a filter: two texts may share a hash, so a match still needs the byte comparison in
// take_statement.
uint64_t hash_of(const char *s, size_t len) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (size_t i = 0; i < len; ++i) {
    h ^= static_cast<unsigned char>(s[i]);
    h *= 1099511628211ull;
  }
  return h;
}

// The cast turns a negative handle into a large number (-1 becomes 4294967295), so one comparison
// rejects both ends of the range.
KeptList *list_of(int32_t handle) {
  return static_cast<uint32_t>(handle) < SQLR_MAX_CONNS ? &g_kept[handle] : nullptr;
}

void release(Kept &k) {
  sqlite3_finalize(k.stmt);
  sqlite3_free(k.sql);
  k = Kept{};
}

// Takes item i out, closing the gap.
Kept remove_at(KeptList &list, int i) {
  const Kept k = list.items[i];
  // With 5 entries and i = 1, the 3 entries after it move down one place; for the last entry
  // nothing moves.
  std::memmove(&list.items[i], &list.items[i + 1],
               sizeof(Kept) * static_cast<size_t>(list.count - i - 1));
  --list.count;
  list.bytes -= k.bytes;
  return k;
}

}  // namespace

namespace sqlr {

sqlite3_stmt *take_statement(int32_t handle, const char *sql, size_t len) {
  KeptList *list = list_of(handle);
  if (list == nullptr) return nullptr;
  const uint64_t h = hash_of(sql, len);
  Kept taken{};
  {
    ListLock lock(*list);
    for (int i = 0; i < list->count; ++i) {
      const Kept &k = list->items[i];
      if (k.hash != h || k.len != len || std::memcmp(k.sql, sql, len) != 0) continue;
      // k refers into the array that this call shifts, so it must not be read afterwards.
      taken = remove_at(*list, i);
      break;
    }
  }
  // The caller gets only the statement; the list's copy of the text ends here. On a miss both
  // pointers are null and the free does nothing.
  sqlite3_free(taken.sql);
  return taken.stmt;
}

void keep_statement(int32_t handle, const char *sql, size_t len, sqlite3_stmt *stmt) {
  if (stmt == nullptr) return;
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  KeptList *list = list_of(handle);
  const int64_t bytes = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_MEMUSED, 0);
  char *copy = nullptr;
  // A statement above the whole budget is turned away here, since the eviction below would empty
  // the list and still not make room.
  if (list != nullptr && sqlite3_stmt_isexplain(stmt) == 0 && bytes <= sqlr::kKeptBytes) {
    copy = static_cast<char *>(sqlite3_malloc64(len + 1));
  }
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
    // Evicts from the tail until both limits hold: with 4,000,000 bytes kept, a new 300,000 would
    // pass 4,194,304, so the oldest go. Ending below the count limit also leaves the free place
    // that the shift needs.
    while (list->count > 0 &&
           (list->count == sqlr::kKeptStatements || list->bytes + bytes > sqlr::kKeptBytes)) {
      evicted[n++] = remove_at(*list, list->count - 1);
    }
    std::memmove(&list->items[1], &list->items[0],
                 sizeof(Kept) * static_cast<size_t>(list->count));
    list->items[0] = Kept{stmt, copy, len, hash_of(sql, len), bytes};
    ++list->count;
    list->bytes += bytes;
  }
  for (int i = 0; i < n; ++i) release(evicted[i]);
}

void drop_statements(int32_t handle) {
  KeptList *list = list_of(handle);
  if (list == nullptr) return;
  Kept all[sqlr::kKeptStatements];
  int n = 0;
  {
    ListLock lock(*list);
    n = list->count;
    // Ownership passes to the local array; the old entries stay in place but a zero count makes
    // them unreachable.
    std::memcpy(all, list->items, sizeof(Kept) * static_cast<size_t>(n));
    list->count = 0;
    list->bytes = 0;
  }
  for (int i = 0; i < n; ++i) release(all[i]);
}

}  // namespace sqlr
