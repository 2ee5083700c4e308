// The cursors' table.
#include "cursor_table.h"

#include "registry.h"
#include "sqlr.h"

namespace {

using sqlr::Cursor;
using sqlr::CursorState;

constinit Cursor g_cursors[SQLR_MAX_CURSORS]{};

bool reading(CursorState s) { return s == CursorState::fresh || s == CursorState::on_row; }

// Under g_lock.
Cursor *cursor_get(int32_t cursor) {
  // The cast turns a negative number into a huge one, so one comparison refuses both ends: -1
  // becomes 4294967295.
  if (static_cast<uint32_t>(cursor) >= SQLR_MAX_CURSORS) return nullptr;
  Cursor &c = g_cursors[cursor];
  return c.in_use != 0 ? &c : nullptr;
}

// Under g_lock: waits for the cursor's page, if one is being made, to end.
void wait_for_page(const Cursor &c) {
  while (c.in_use != 0 && c.paging != 0) sqlr::wait_registry();
}

// What a cursor leaves to be finalized and freed outside g_lock.
struct Detached {
  sqlite3_stmt *stmt;
  yyjson_doc *params;
};

// Under g_lock: frees the slot.
Detached detach(Cursor &c) {
  // Goes before the slot is cleared: the handle's count of reading cursors is found through
  // c.handle, which the clearing wipes.
  sqlr::set_cursor_state(c, CursorState::failed);
  const Detached d{c.stmt, c.params};
  c = Cursor{};
  return d;
}

void finish(const Detached &d) {
  sqlite3_finalize(d.stmt);
  yyjson_doc_free(d.params);
}

}  // namespace

namespace sqlr {

int32_t claim_cursor(int32_t handle, sqlite3_stmt *stmt, yyjson_doc *params) {
  RegistryLock lock;
  sqlr_conn *slot = sqlr_conn_get(handle);
  for (int32_t i = 0; i < SQLR_MAX_CURSORS; ++i) {
    Cursor &c = g_cursors[i];
    if (c.in_use != 0) continue;
    c = Cursor{};
    c.in_use = 1;
    c.handle = handle;
    c.state = CursorState::fresh;
    c.stmt = stmt;
    c.params = params;
    // A fresh cursor counts as reading. It is counted here because set_cursor_state only ever
    // takes away.
    if (slot != nullptr) ++slot->reading_cursors;
    return i;
  }
  return -1;
}

// Only the step out of reading lowers the count: fresh to on_row leaves it alone, on_row to ended
// takes one off, and ended to failed takes no second one.
void set_cursor_state(Cursor &c, CursorState s) {
  if (reading(c.state) && !reading(s)) {
    if (sqlr_conn *slot = sqlr_conn_get(c.handle); slot != nullptr) --slot->reading_cursors;
  }
  c.state = s;
}

Cursor *PageInProgress::find(int32_t cursor) {
  RegistryLock lock;
  c_ = cursor_get(cursor);
  if (c_ != nullptr) {
    handle_ = c_->handle;
    // Copied under the lock, so that handle() and state() can be read later without it.
    state_ = c_->state;
    c_->paging = 1;
  }
  return c_;
}

PageInProgress::~PageInProgress() {
  if (c_ == nullptr) return;
  RegistryLock lock;
  c_->paging = 0;
  wake_registry();
}

void close_cursor(int32_t cursor) {
  Detached d{};
  {
    RegistryLock lock;
    Cursor *c = cursor_get(cursor);
    if (c == nullptr) return;
    wait_for_page(*c);
    // Another close may have freed the slot during the wait.
    if (c->in_use == 0) return;
    d = detach(*c);
  }
  finish(d);
}

void forget_cursors_in_child() {
  for (Cursor &c : g_cursors) c = Cursor{};
}

void close_cursors(int32_t handle) {
  // One place for each slot of the table, and the loop visits each slot once, so n stays within
  // it.
  Detached detached[SQLR_MAX_CURSORS];
  int n = 0;
  {
    RegistryLock lock;
    for (Cursor &c : g_cursors) {
      if (c.in_use == 0 || c.handle != handle) continue;
      wait_for_page(c);
      // Both are checked again: during the wait the slot may have been freed, and even claimed for
      // another handle.
      if (c.in_use != 0 && c.handle == handle) detached[n++] = detach(c);
    }
  }
  for (int i = 0; i < n; ++i) finish(detached[i]);
}

}  // namespace sqlr
