// Cursors: the registry of kept statements and the three cursor functions.
#include "cursor.h"

#include <cstdio>

#include "frame.h"
#include "page.h"
#include "params.h"

namespace {

// fresh: prepared, never stepped. on_row: stepped to the first row of the
// next page (read by the page builder, not yet handed out). ended: past the
// last row and reset, so it holds no read transaction. failed: finalized;
// the cursor answers with its failure until it is closed.
enum class State : int32_t { fresh, on_row, ended, failed };

// One cursor slot. in_use, handle, state and paging are read and written
// under g_lock; the statement, the values bound to it and the count are used
// by the cursor's own calls, one at a time on its handle (the host's rule).
// paging is set while sqlr_cursor_next makes a page: a close, which the host
// must not send meanwhile but may by mistake, waits for the page instead of
// freeing what it steps.
struct Cursor {
  int32_t in_use;
  int32_t handle;
  State state;
  int32_t paging;
  sqlite3_stmt *stmt;
  yyjson_doc *params;  // TEXT values are bound out of it: freed after stmt
  int64_t handed_out;
  int32_t failure_code;
  char failure[SQLR_ERR_CAP];
};

constinit Cursor g_cursors[SQLR_MAX_CURSORS]{};

bool reading(State s) { return s == State::fresh || s == State::on_row; }

// Under g_lock.
Cursor *cursor_get(int32_t cursor) {
  if (static_cast<uint32_t>(cursor) >= SQLR_MAX_CURSORS) return nullptr;
  Cursor &c = g_cursors[cursor];
  return c.in_use != 0 ? &c : nullptr;
}

// Under g_lock: the state changes and the handle's count of reading cursors
// follows it.
void set_state(Cursor &c, State s) {
  if (reading(c.state) && !reading(s)) {
    if (sqlr_conn *slot = sqlr_conn_get(c.handle); slot != nullptr) --slot->reading_cursors;
  }
  c.state = s;
}

// After the frame ended the cursor's statement and set the message: the
// cursor keeps that message as its answer from now on.
void end_with_failure(Cursor &c) {
  std::snprintf(c.failure, sizeof c.failure, "%s", sqlr_last_error());
  c.failure_code = sqlr_last_error_code();
  c.stmt = nullptr;
  sqlr::RegistryLock lock;
  set_state(c, State::failed);
}

// Marks a cursor as making a page, from the lookup to the page's last word;
// made under g_lock, ended without it.
class Paging {
 public:
  Paging() = default;
  ~Paging() {
    if (c_ == nullptr) return;
    sqlr::RegistryLock lock;
    c_->paging = 0;
    sqlr::wake_registry();
  }
  Paging(const Paging &) = delete;
  Paging &operator=(const Paging &) = delete;

  void mark(Cursor *c) {
    c_ = c;
    c_->paging = 1;
  }

 private:
  Cursor *c_ = nullptr;
};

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
  set_state(c, State::failed);
  const Detached d{c.stmt, c.params};
  c = Cursor{};
  return d;
}

void finish(const Detached &d) {
  sqlite3_finalize(d.stmt);
  yyjson_doc_free(d.params);
}

}  // namespace

extern "C" int32_t sqlr_cursor_open(int32_t handle, const char *sql, const char *params) {
  sqlr_clear_error();
  sqlr::ParamsDoc params_doc;
  sqlr::Frame frame(handle);
  if (sql == nullptr || sql[0] == '\0') return frame.fail(MSG_SQL_REQUIRED);
  if (sqlr_classify_sql(sql) != SQLR_SQL_READ) return frame.fail(MSG_QUERY_REJECTED);

  if (!frame.enter() || !frame.prepare_read(sql)) return -1;
  sqlr::ParamsError refused;
  if (!sqlr::bind_params(frame.stmt(), params, params_doc, refused)) {
    return frame.fail_params(refused);
  }

  int32_t cursor = -1;
  {
    sqlr::RegistryLock lock;
    for (int32_t i = 0; i < SQLR_MAX_CURSORS; ++i) {
      Cursor &c = g_cursors[i];
      if (c.in_use != 0) continue;
      c = Cursor{};
      c.in_use = 1;
      c.handle = handle;
      c.state = State::fresh;
      c.stmt = frame.release_stmt();
      c.params = params_doc.release();
      ++frame.slot()->reading_cursors;
      cursor = i;
      break;
    }
  }
  if (cursor < 0) return frame.fail(MSG_TOO_MANY_CURSORS, SQLR_MAX_CURSORS);
  frame.end();
  return cursor;
}

extern "C" char *sqlr_cursor_next(int32_t cursor, int32_t limit, uint32_t flags) {
  sqlr_clear_error();
  if (limit < 0 || limit > SQLR_MAX_ROWS) limit = SQLR_MAX_ROWS;

  Cursor *c = nullptr;
  int32_t handle = -1;
  State state = State::failed;
  // Ends after the frame, so a close waiting for the page finds it whole.
  Paging paging;
  {
    sqlr::RegistryLock lock;
    c = cursor_get(cursor);
    if (c != nullptr) {
      handle = c->handle;
      state = c->state;
      paging.mark(c);
    }
  }
  // Without a cursor there is no handle whose outcome this is.
  sqlr::Frame frame(handle);
  if ((flags & ~sqlr::PageBuilder::kKnownFlags) != 0) {
    return frame.fail(MSG_PAGE_FLAGS, flags & ~sqlr::PageBuilder::kKnownFlags);
  }
  if (c == nullptr) return frame.fail(MSG_INVALID_CURSOR);
  if (state == State::failed) return frame.fail_coded(c->failure_code, c->failure);

  if (!frame.enter()) return nullptr;  // a closed handle has no cursors left
  sqlr::Doc doc;
  if (doc.get() == nullptr) return frame.fail(MSG_NULL_DOCUMENT);
  sqlr::PageBuilder page(doc.get(), c->stmt, flags);
  // Nothing is stepped yet: the cursor goes on as it was.
  if (!page.begin(c->handed_out, limit)) return frame.fail(MSG_SERIALIZE_FAILED);

  // From here the statement is the frame's, so that a failure finalizes it.
  frame.adopt_stmt(c->stmt);
  c->stmt = nullptr;
  using sqlr::PageOutcome;
  PageOutcome outcome = PageOutcome::building;
  bool on_row = state == State::on_row;
  bool done = state == State::ended;
  bool first = state == State::fresh;
  const sqlr::RecompileWatch recompiled(frame.stmt());
  int rc = SQLITE_ROW;
  {
    sqlr::HeldConnection held(frame.db());
    while (outcome == PageOutcome::building && !done) {
      if (!on_row) {
        rc = sqlite3_step(frame.stmt());
        // The columns were read from the statement as it was compiled.
        if (first && (first = false, recompiled.happened()) && !page.restart()) {
          outcome = PageOutcome::doc_failed;
          break;
        }
        if (rc == SQLITE_DONE) {
          done = true;
          break;
        }
        if (rc != SQLITE_ROW) {
          outcome = PageOutcome::step_failed;
          break;
        }
        on_row = true;
      }
      if (page.returned() >= limit) break;  // the row stays: the next page's first
      outcome = page.add_row();
      on_row = false;
    }
  }
  // The rows of a full page are read and cannot be read again: the page goes
  // out, "more" tells the host to call again, and the failure answers then.
  const bool failure_follows = outcome == PageOutcome::step_failed && page.returned() >= limit;
  if (outcome == PageOutcome::building || failure_follows) outcome = page.finish(!done);

  if (outcome != PageOutcome::complete) {
    sqlr::fail_page(frame, outcome, rc);
    end_with_failure(*c);
    return nullptr;
  }
  if (failure_follows) {
    sqlr::fail_page(frame, PageOutcome::step_failed, rc);
    end_with_failure(*c);
    sqlr_clear_error();
    return page.text(doc);
  }

  // Past the last row the read transaction ends at once, not at the close.
  if (done && state != State::ended) sqlite3_reset(frame.stmt());
  sqlite3_stmt *stmt = frame.release_stmt();
  frame.end();
  char *text = page.text(doc);
  if (text == nullptr && page.returned() > 0) {
    // The page's rows are stepped past: a retry would skip them. An empty
    // page lost nothing, and the cursor goes on (answering NULL now).
    sqlite3_finalize(stmt);
    end_with_failure(*c);
    return nullptr;
  }
  c->stmt = stmt;
  c->handed_out += page.returned();
  {
    sqlr::RegistryLock lock;
    set_state(*c, done ? State::ended : State::on_row);
  }
  return text;
}

extern "C" void sqlr_cursor_close(int32_t cursor) {
  Detached d{};
  {
    sqlr::RegistryLock lock;
    Cursor *c = cursor_get(cursor);
    if (c == nullptr) return;
    wait_for_page(*c);
    if (c->in_use == 0) return;
    d = detach(*c);
  }
  finish(d);
}

namespace sqlr {

void close_cursors(int32_t handle) {
  Detached detached[SQLR_MAX_CURSORS];
  int n = 0;
  {
    RegistryLock lock;
    for (Cursor &c : g_cursors) {
      if (c.in_use == 0 || c.handle != handle) continue;
      wait_for_page(c);
      if (c.in_use != 0 && c.handle == handle) detached[n++] = detach(c);
    }
  }
  for (int i = 0; i < n; ++i) finish(detached[i]);
}

}  // namespace sqlr
