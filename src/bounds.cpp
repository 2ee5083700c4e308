// Bounds on the library's own SQLite that no single statement can escape:
// a ceiling on its heap and a share of it per handle, a stop for large
// allocations once the running operation is over its time or cancelled, and
// per-connection limits on the work one instruction can do.
//
// The copy of SQLite inside the library is private to it, so the allocator
// installed here counts only the library's SQLite work; a host's own SQLite
// is untouched.
#include "bounds.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "operation.h"
#include "registry.h"
#include "statements.h"
#include "stop.h"

namespace {

// Every legitimate page needs SQLite to hold at most one row of it (a value
// of nearly the JSON cap costs about twice its size while printf or a
// concatenation grows it) plus the page caches of the open connections; the
// rest of the page is the library's own memory, not counted here.
constexpr int64_t kHeapLimit = int64_t{512} << 20;

// What the blocks one handle owns may add up to. The rest of the ceiling is
// kept for the other handles, so a handle whose cursors or operation hold
// all of its share leaves them room for ordinary work: an open, a page of
// rows, a value of a few megabytes, a sort. A value near the JSON cap grown
// by printf needs about 300 MiB; a statement without loops whose terms each
// make a 30 MB value keeps several of them in registers at once, up to about
// 360 MiB.
constexpr int64_t kHandleShare = int64_t{384} << 20;

// Allocations this large (a big value being made or read) give up once the
// operation running on the thread is cancelled or over its time. SQLite
// looks at its interrupt flag only at jumps of its program, so a statement
// without loops would otherwise run every such step to its end.
constexpr int kWatchedAllocation = 1 << 20;

struct ConnectionLimit {
  int id;
  int value;
};

// SQLite's per-connection limits, set before the connection reads its schema
// (a view or trigger of the file is compiled under them too). Each stays far
// above what an inspection statement needs, and below where one statement's
// compile or one instruction runs for long without looking at a cancel.
constexpr ConnectionLimit kConnectionLimits[] = {
    // A LIKE or GLOB costs about the pattern's length times the text's
    // length in one instruction; inspection queries match far shorter
    // patterns.
    {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 256},
    // The parser looks at the interrupt flag only between tokens separated
    // by spaces, so a long text without any is compiled whole. Values come
    // through the params text, which has its own bound.
    {SQLITE_LIMIT_SQL_LENGTH, 64 << 20},
    // Each new parameter name is looked up among all the names before it
    // while the text is parsed: the compile grows with the square.
    {SQLITE_LIMIT_VARIABLE_NUMBER, 2000},
    // Code generation recurses once per level of an expression, on the
    // host's thread stack; SQLite's default, which sums of a thousand terms
    // reach.
    {SQLITE_LIMIT_EXPR_DEPTH, 1000},
    // Each arm of a compound SELECT is compiled on its own.
    {SQLITE_LIMIT_COMPOUND_SELECT, 50},
    // No statement the library runs may attach a file.
    {SQLITE_LIMIT_ATTACHED, 0},
    // Every trigger a statement may fire, and every one those fire, is
    // compiled into the statement.
    {SQLITE_LIMIT_TRIGGER_DEPTH, 16},
    // A program without loops runs every instruction between two interrupt
    // checks; SQLite reports a longer one as out of memory.
    {SQLITE_LIMIT_VDBE_OP, 1000000},
};

constinit std::atomic<int64_t> g_used{0};

// Whether the operation on this thread may still make a large allocation.
bool may_grow(int64_t n) {
  if (n < kWatchedAllocation) return true;
  const sqlr_conn *slot = sqlr::operation().slot;
  if (slot == nullptr || !sqlr::stop_due(slot)) return true;
  sqlr::note_refused_allocation();
  return false;
}

// Every block starts with its size and the slot it is charged to: the slot
// whose operation ran on the thread that made it, or none (opens before the
// probe, closes, the library's start-up). A block is given back to the slot
// that was charged, from whatever thread frees it, so a cursor's row made by
// one operation and freed at the cursor's close leaves the share as it was.
// Sixteen bytes keep malloc's alignment for the block that follows.
struct alignas(16) Block {
  int64_t size;  // what SQLite asked for, rounded up to 8
  sqlr_conn *owner;
};
constexpr int64_t kBlock = sizeof(Block);

Block *block_of(void *p) { return static_cast<Block *>(p) - 1; }

int64_t round8(int64_t n) { return (n + 7) & ~int64_t{7}; }

// A slot's word outlives its handle (slots are static), so a block freed
// after its handle closed, or after the slot was handed out again, settles
// the same word it was charged to.
bool reserve(sqlr_conn *owner, int64_t n) {
  if (owner != nullptr) {
    if (owner->heap_used.fetch_add(n, std::memory_order_relaxed) + n > kHandleShare) {
      owner->heap_used.fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
  }
  if (g_used.fetch_add(n, std::memory_order_relaxed) + n <= kHeapLimit) return true;
  g_used.fetch_sub(n, std::memory_order_relaxed);
  if (owner != nullptr) owner->heap_used.fetch_sub(n, std::memory_order_relaxed);
  return false;
}

void give_back(sqlr_conn *owner, int64_t n) {
  g_used.fetch_sub(n, std::memory_order_relaxed);
  if (owner != nullptr) owner->heap_used.fetch_sub(n, std::memory_order_relaxed);
}

// What the operation on this thread holds, for its statistics.
inline void note_live(int64_t n) {
  sqlr::Operation &op = sqlr::operation();
  op.live += n;
  if (op.live > op.peak) op.peak = op.live;
}

// The handle's kept statements (statements.h) hold part of its share and of
// the ceiling while they wait for their next use; an allocation that finds
// no room has them finalized and tries once more, so that a handle with a
// full cache can do whatever a fresh one can. Only the allocating handle's
// own: its operation runs on this thread, so none of them is in use, and
// finalizing a statement of the connection SQLite is working on touches
// nothing the work relies on. Not while they are being finalized.
bool reserve_or_make_room(sqlr_conn *owner, int64_t n) {
  if (reserve(owner, n)) return true;
  sqlr::Operation &op = sqlr::operation();
  if (owner == nullptr || owner != op.slot || op.dropping) return false;
  op.dropping = true;
  const bool dropped = sqlr::drop_statements(sqlr::record_of(owner).kept);
  op.dropping = false;
  return dropped && reserve(owner, n);
}

void *counted_malloc(int n) {
  if (!may_grow(n)) return nullptr;
  sqlr_conn *owner = sqlr::operation().slot;
  const int64_t size = round8(n);
  if (!reserve_or_make_room(owner, size + kBlock)) return nullptr;
  Block *b = static_cast<Block *>(malloc(static_cast<size_t>(size + kBlock)));
  if (b == nullptr) {
    give_back(owner, size + kBlock);
    return nullptr;
  }
  b->size = size;
  b->owner = owner;
  note_live(size);
  return b + 1;
}

void counted_free(void *p) {
  if (p == nullptr) return;
  Block *b = block_of(p);
  give_back(b->owner, b->size + kBlock);
  sqlr::operation().live -= b->size;
  free(b);
}

// SQLite calls this with a live block and a positive size only. A block
// that grows stays charged to its owner.
void *counted_realloc(void *p, int n) {
  Block *b = block_of(p);
  sqlr_conn *owner = b->owner;
  const int64_t old = b->size;
  const int64_t size = round8(n);
  const int64_t grow = size - old;
  if (grow > 0 && (!may_grow(n) || !reserve_or_make_room(owner, grow))) return nullptr;
  Block *q = static_cast<Block *>(realloc(b, static_cast<size_t>(size + kBlock)));
  if (q == nullptr) {
    if (grow > 0) give_back(owner, grow);
    return nullptr;
  }
  if (grow < 0) give_back(owner, -grow);
  note_live(grow);
  q->size = size;
  return q + 1;
}

int counted_size(void *p) { return p == nullptr ? 0 : static_cast<int>(block_of(p)->size); }
int counted_roundup(int n) { return static_cast<int>(round8(n)); }
int counted_init(void *) { return SQLITE_OK; }
void counted_shutdown(void *) {}

}  // namespace

namespace sqlr {

int64_t heap_watch_peak() { return operation().peak; }

int install_allocator() {
  sqlite3_mem_methods counted = {counted_malloc, counted_free,    counted_realloc,
                                 counted_size,   counted_roundup, counted_init,
                                 counted_shutdown, nullptr};
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &counted);
}

void apply_limits(sqlite3 *db) {
  for (const ConnectionLimit &l : kConnectionLimits) sqlite3_limit(db, l.id, l.value);
}

}  // namespace sqlr
