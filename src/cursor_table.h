// The cursors' table: the statements kept between calls, so that each page
// goes on from the row where the one before stopped. Below the cursor
// functions and sqlr_close, which both end cursors.
#pragma once

#include <cstdint>

#include "error.h"
#include "sqlite3.h"
#include "yyjson.h"

namespace sqlr {

// fresh: prepared, never stepped. on_row: stepped to the first row of the
// next page (read by the page builder, not yet handed out). ended: past the
// last row and reset, so it holds no read transaction. failed: finalized;
// the cursor answers with its failure until it is closed.
enum class CursorState : int32_t { fresh, on_row, ended, failed };

// One cursor slot. in_use, handle, state and paging are read and written
// under g_lock; the statement, the values bound to it, the count and the
// failure are used by the cursor's own calls, one at a time on its handle
// (the host's rule). paging is set while sqlr_cursor_next makes a page: a
// close, which the host must not send meanwhile but may by mistake, waits
// for the page instead of freeing what it steps.
struct Cursor {
  int32_t in_use;
  int32_t handle;
  CursorState state;
  int32_t paging;
  sqlite3_stmt *stmt;
  yyjson_doc *params;  // TEXT values are bound out of it: freed after stmt
  int64_t handed_out;
  Message failure;
};

// Takes a free slot for a new cursor of handle over stmt and its values;
// the cursor's number, or -1 when all are taken (stmt and params are then
// still the caller's).
int32_t claim_cursor(int32_t handle, sqlite3_stmt *stmt, yyjson_doc *params);

// Under g_lock: the state changes and the handle's count of reading cursors
// follows it.
void set_cursor_state(Cursor &c, CursorState s);

// Looks a cursor up for one page and marks it as making one, from the lookup
// to the page's last word: declare it before the page's frame.
class PageInProgress {
 public:
  PageInProgress() = default;
  ~PageInProgress();
  PageInProgress(const PageInProgress &) = delete;
  PageInProgress &operator=(const PageInProgress &) = delete;

  // The cursor, or NULL for a number that names none.
  Cursor *find(int32_t cursor);
  // What the cursor was when found: its handle (-1 for none) and its state.
  int32_t handle() const { return handle_; }
  CursorState state() const { return state_; }

 private:
  Cursor *c_ = nullptr;
  int32_t handle_ = -1;
  CursorState state_ = CursorState::failed;
};

// In a forked child, under g_lock: every cursor's slot freed, its statement
// and values abandoned with the parent's connections (registry_in_child).
void forget_cursors_in_child();

// Frees a cursor's slot, waiting for its page if one is being made; then
// finalizes its statement. A number that names none does nothing.
void close_cursor(int32_t cursor);
// The same for every cursor of the handle; sqlr_close calls it first, since
// a connection with a statement left over does not close.
void close_cursors(int32_t handle);

}  // namespace sqlr
