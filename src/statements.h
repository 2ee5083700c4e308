// Compiled read statements kept per handle, so that a statement asked for
// again skips its compile: at most kKeptStatements and kKeptBytes of SQLite's
// memory a handle, and kKeptBytesAll for all handles together, the least
// recently used going first. The bound across handles keeps idle handles'
// statements from taking the heap ceiling's room from a busy handle's page.
// Each is reset and holds no bound value and no read transaction between
// calls. The frame takes them and gives them back.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "sqlite3.h"

namespace sqlr {

constexpr int kKeptStatements = 32;

struct Kept {
  sqlite3_stmt *stmt;
  char *sql;  // its own copy, sqlite3_malloc'd
  size_t len;
  uint64_t hash;
  int64_t bytes;
  uint64_t used;  // when it was last kept, on the clock of all handles
};

// One handle's kept statements (a part of its record, registry.h), most
// recently used first. Used by the handle's operations, one at a time by the
// host's rule, by its close after them, and by other handles making room
// across handles; the lock keeps a host that breaks the rule from corrupting
// the list, held only to move entries (and over the finalize of one taken by
// another handle, see statements.cpp), never around other SQLite work.
struct KeptList {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  Kept items[kKeptStatements]{};
  int count = 0;
  int64_t bytes = 0;
};

constexpr int64_t kKeptBytes = int64_t{4} << 20;
constexpr int64_t kKeptBytesAll = int64_t{32} << 20;

// The handle's kept statement of exactly these bytes, taken out of the list
// (NULL when there is none): no other call can be handed it meanwhile.
sqlite3_stmt *take_statement(KeptList &kept, const char *sql, size_t len);
// Keeps a statement of these bytes after its call: reset, its values
// cleared, then kept at the front of the list, or finalized when it cannot
// be kept (an EXPLAIN, or more than the whole budget).
void keep_statement(KeptList &kept, const char *sql, size_t len, sqlite3_stmt *stmt);
// Whether the kept statements of all handles add up to more than
// kKeptBytesAll.
bool kept_over_budget();
// When the list's least recently used statement was kept (UINT64_MAX for an
// empty list): comparable across handles.
uint64_t oldest_use(KeptList &kept);
// Finalizes the list's least recently used statement; false when the list is
// empty or, unless wait, when its connection is busy (an operation holds its
// mutex, for as long as a page): another handle's list is then skipped
// rather than waited for. The list's lock is held over the finalize, so the
// handle's close, which drops its statements under the same lock before it
// closes the connection, finds none left unfinalized.
bool evict_oldest(KeptList &kept, bool wait);

// Finalizes every kept statement of the handle: at its close, and when
// memory ran out, since they are what can go first. Whether there were any.
bool drop_statements(KeptList &kept);

// In a forked child: the list emptied without a finalize (its statements
// belong to the parent's connections, which the child never touches), and
// its lock made anew, as a parent's thread may have held it at the fork.
void statements_in_child(KeptList &kept);

}  // namespace sqlr
