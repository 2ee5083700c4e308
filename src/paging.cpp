// Stepping a statement into a page.
#include "paging.h"

namespace sqlr {

// Both -1 and SQLR_MAX_ROWS + 1 become SQLR_MAX_ROWS, while 0 stays 0 and gives a page without
// rows.
int32_t clamp_limit(int32_t limit) {
  return limit < 0 || limit > SQLR_MAX_ROWS ? SQLR_MAX_ROWS : limit;
}

bool check_page_flags(Frame &frame, uint32_t flags) {
  const uint32_t unknown = flags & ~PageBuilder::kKnownFlags;
  if (unknown != 0) return frame.fail(MSG_PAGE_FLAGS, unknown);
  constexpr uint32_t kFormats = SQLR_PAGE_CSV | SQLR_PAGE_JSON_LINES;
  // Compared with the whole mask, so either format alone passes and only the pair is refused.
  if ((flags & kFormats) == kFormats) return frame.fail(MSG_PAGE_FORMATS);
  return true;
}

PageOutcome step_page(PageBuilder &page, sqlite3_stmt *stmt, bool have_doc, PageSteps &steps) {
  // Worked in locals, which the calls into the builder cannot touch, and
  // written back once.
  PageOutcome outcome = PageOutcome::building;
  bool fresh = steps.fresh, on_row = steps.on_row, done = steps.done;
  int32_t skipped = steps.skipped;
  const int32_t skip = steps.skip, limit = steps.limit;
  int rc = steps.rc;
  const RecompileWatch recompiled(stmt);
  {
    HeldConnection held(sqlite3_db_handle(stmt));
    while (outcome == PageOutcome::building && !done) {
      if (!on_row) {
        // The condition after this step clears fresh before asking about a recompile, so a restart
        // is considered after the statement's first step only, whatever that step returned.
        rc = sqlite3_step(stmt);
        // The columns were read from the statement as it was compiled.
        if (fresh && (fresh = false, recompiled.happened()) && have_doc && !page.restart()) {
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
      if (skipped < skip) {
        ++skipped;  // produced by SQLite, never read
        on_row = false;
        continue;
      }
      // Tested after stepping, so a full page learns whether more follows. With skip 2, limit 3
      // and six rows, rows 3 to 5 are built and row 6 leaves on_row true; with five rows the last
      // step sets done instead. A later call given on_row true builds the waiting row before
      // stepping again.
      if (page.returned() >= limit) break;  // the row stays: one past the page
      outcome = have_doc ? page.add_row() : PageOutcome::row_failed;
      on_row = false;
    }
  }
  // Failures break out to here too, so the caller gets the failing rc and the true position.
  steps.fresh = fresh;
  steps.on_row = on_row;
  steps.done = done;
  steps.skipped = skipped;
  steps.rc = rc;
  return outcome;
}

Failure fail_page(Frame &frame, const PageBuilder &page, PageOutcome outcome, int rc) {
  switch (outcome) {
    case PageOutcome::step_failed:
      return frame.fail_step(rc, MSG_QUERY_FAILED);
    case PageOutcome::row_failed:
      return frame.fail(MSG_ROW_FAILED);
    case PageOutcome::over_cap:
      return frame.fail(MSG_JSON_TOO_LARGE);
    case PageOutcome::refused: {
      const PageBuilder::Refusal &r = page.refusal();
      if (r.kind == PageBuilder::Refusal::column_name) {
        return frame.fail(MSG_UNWRITABLE_NAME, r.column + 1);
      }
      if (r.kind != PageBuilder::Refusal::none) {
        return frame.fail(MSG_UNWRITABLE_VALUE, static_cast<long long>(r.row), r.name,
                          r.kind == PageBuilder::Refusal::real ? REASON_NOT_FINITE
                                                               : REASON_NOT_UTF8);
      }
      // A refusal of kind none has no value to name and gets the general message below.
      break;
    }
    case PageOutcome::complete:  // handed out, not failed
    case PageOutcome::building:
    case PageOutcome::doc_failed:
      break;
  }
  return frame.fail(MSG_SERIALIZE_FAILED);
}

}  // namespace sqlr
