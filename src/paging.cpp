// Stepping a statement into a page.
#include "paging.h"

namespace sqlr {

int32_t clamp_limit(int32_t limit) {
  return limit < 0 || limit > SQLR_MAX_ROWS ? SQLR_MAX_ROWS : limit;
}

bool check_page_flags(Frame &frame, uint32_t flags) {
  const uint32_t unknown = flags & ~PageBuilder::kKnownFlags;
  if (unknown != 0) return frame.fail(MSG_PAGE_FLAGS, unknown);
  return true;
}

PageOutcome step_page(PageBuilder &page, sqlite3_stmt *stmt, bool have_doc, PageSteps &steps) {
  PageOutcome outcome = PageOutcome::building;
  const RecompileWatch recompiled(stmt);
  HeldConnection held(sqlite3_db_handle(stmt));
  while (outcome == PageOutcome::building && !steps.done) {
    if (!steps.on_row) {
      steps.rc = sqlite3_step(stmt);
      // The columns were read from the statement as it was compiled.
      if (steps.fresh && (steps.fresh = false, recompiled.happened()) && have_doc &&
          !page.restart()) {
        return PageOutcome::doc_failed;
      }
      if (steps.rc == SQLITE_DONE) {
        steps.done = true;
        break;
      }
      if (steps.rc != SQLITE_ROW) return PageOutcome::step_failed;
      steps.on_row = true;
    }
    if (steps.skipped < steps.skip) {
      ++steps.skipped;  // produced by SQLite, never read
      steps.on_row = false;
      continue;
    }
    if (page.returned() >= steps.limit) break;  // the row stays: one past the page
    outcome = have_doc ? page.add_row() : PageOutcome::row_failed;
    steps.on_row = false;
  }
  return outcome;
}

Failure fail_page(Frame &frame, PageOutcome outcome, int rc) {
  switch (outcome) {
    case PageOutcome::step_failed:
      return frame.fail_step(rc, MSG_QUERY_FAILED);
    case PageOutcome::row_failed:
      return frame.fail(MSG_ROW_FAILED);
    case PageOutcome::over_cap:
      return frame.fail(MSG_JSON_TOO_LARGE);
    case PageOutcome::complete:  // handed out, not failed
    case PageOutcome::building:
    case PageOutcome::doc_failed:
    case PageOutcome::refused:
      break;
  }
  return frame.fail(MSG_SERIALIZE_FAILED);
}

}  // namespace sqlr
