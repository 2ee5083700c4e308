// The cursor functions: a read-only statement kept between calls (in the
// cursors' table), each page going on from where the one before stopped.
#include "cursor_table.h"
#include "json_text.h"
#include "error.h"
#include "frame.h"
#include "messages.h"
#include "page.h"
#include "paging.h"
#include "registry.h"

namespace {

using sqlr::CursorState;

// A page that cannot go out ends the cursor: its statement was the frame's
// and is finalized with it, and the message becomes the cursor's answer from
// now on. Also the thread's message, unless the page goes out first.
void end_cursor(sqlr::Frame &frame, sqlr::Cursor &c, sqlr::PageOutcome outcome, int rc) {
  {
    sqlr::Capture into(c.failure);
    sqlr::fail_page(frame, outcome, rc);
  }
  c.stmt = nullptr;
  sqlr::RegistryLock lock;
  sqlr::set_cursor_state(c, CursorState::failed);
}

// Where a cursor's statement stands, as the page loop takes it.
sqlr::PageSteps steps_from(CursorState state, int32_t limit) {
  sqlr::PageSteps steps;
  steps.limit = limit;
  steps.fresh = state == CursorState::fresh;
  steps.on_row = state == CursorState::on_row;
  steps.done = state == CursorState::ended;
  return steps;
}

// A complete page goes out and the statement back to the cursor, which goes
// on from the row after it. Its rows are stepped past, so a page whose text
// cannot be made ends the cursor (a retry would skip them); an empty one
// lost nothing, and the cursor goes on (answering NULL now).
char *hand_out(sqlr::Frame &frame, sqlr::Cursor &c, sqlr::PageBuilder &page, sqlr::Doc &doc,
               const sqlr::PageSteps &steps, CursorState state) {
  // Past the last row the read transaction ends at once, not at the close.
  if (steps.done && state != CursorState::ended) sqlite3_reset(frame.stmt());
  sqlite3_stmt *stmt = frame.release_stmt();
  frame.end();
  frame.note_rows(page.returned());
  frame.note_bytes(static_cast<int64_t>(page.length()));
  char *text = page.text(doc);
  const bool lost = text == nullptr && page.returned() > 0;
  if (lost) {
    sqlite3_finalize(stmt);
    sqlr::keep_thread_message(c.failure);
  }
  sqlr::RegistryLock lock;
  c.stmt = lost ? nullptr : stmt;
  c.handed_out += lost ? 0 : page.returned();
  sqlr::set_cursor_state(c, lost         ? CursorState::failed
                            : steps.done ? CursorState::ended
                                         : CursorState::on_row);
  return text;
}

}  // namespace

extern "C" int32_t sqlr_cursor_open(int32_t handle, const char *sql, const char *params) {
  sqlr_clear_error();
  sqlr::Frame frame(handle, "cursor_open");
  if (!frame.admit(sql, sqlr::kReads, MSG_QUERY_REJECTED)) return -1;
  if (!frame.enter() || !frame.prepare_read(sql) || !frame.bind(params)) return -1;
  const int32_t cursor = sqlr::claim_cursor(handle, frame.stmt(), frame.release_params());
  if (cursor < 0) return frame.fail(MSG_TOO_MANY_CURSORS, SQLR_MAX_CURSORS);
  frame.release_stmt();
  frame.end();
  return cursor;
}

extern "C" char *sqlr_cursor_next(int32_t cursor, int32_t limit, uint32_t flags) {
  sqlr_clear_error();
  limit = sqlr::clamp_limit(limit);
  sqlr::PageInProgress paging;
  sqlr::Cursor *c = paging.find(cursor);
  // Without a cursor there is no handle whose outcome this is.
  sqlr::Frame frame(paging.handle(), "cursor_next");
  if (!sqlr::check_page_flags(frame, flags)) return nullptr;
  if (c == nullptr) return frame.fail(MSG_INVALID_CURSOR);
  const CursorState state = paging.state();
  if (state == CursorState::failed) return frame.fail_coded(c->failure.code, c->failure.text);

  if (!frame.enter()) return nullptr;  // a closed handle has no cursors left
  sqlr::Doc doc;
  if (doc.get() == nullptr) return frame.fail(MSG_NULL_DOCUMENT);
  sqlr::PageBuilder page(doc.get(), c->stmt, flags);
  // Nothing is stepped yet: the cursor goes on as it was.
  if (!page.begin(c->handed_out, limit)) return frame.fail(MSG_SERIALIZE_FAILED);

  // From here the statement is the frame's, so that a failure finalizes it.
  frame.adopt_stmt(c->stmt);
  c->stmt = nullptr;
  sqlr::PageSteps steps = steps_from(state, limit);
  using sqlr::PageOutcome;
  PageOutcome outcome = sqlr::step_page(page, frame.stmt(), true, steps);
  // The rows of a full page are read and cannot be read again: the page goes
  // out, "more" tells the host to call again, and the failure answers then.
  const bool failure_follows = outcome == PageOutcome::step_failed && page.returned() >= limit;
  if (outcome == PageOutcome::building || failure_follows) outcome = page.finish(!steps.done);
  if (outcome != PageOutcome::complete) {
    end_cursor(frame, *c, outcome, steps.rc);
    return frame.fail_coded(c->failure.code, c->failure.text);
  }
  if (failure_follows) {
    end_cursor(frame, *c, PageOutcome::step_failed, steps.rc);
    frame.note_rows(page.returned());
    frame.note_bytes(static_cast<int64_t>(page.length()));
    return page.text(doc);
  }
  return hand_out(frame, *c, page, doc, steps, state);
}

extern "C" void sqlr_cursor_close(int32_t cursor) { sqlr::close_cursor(cursor); }
