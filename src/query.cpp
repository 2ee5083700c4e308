// Read-only query paging, with or without bound parameters and page options.
#include "frame.h"
#include "page.h"
#include "params.h"

namespace {

// Both query functions: sqlr_query is this with no params and no options.
char *query_page(int32_t handle, const char *sql, const char *params, int32_t offset,
                 int32_t limit, uint32_t flags) {
  sqlr_clear_error();
  // TEXT values are bound out of the params document: it outlives the frame,
  // whose statement is finalized first.
  sqlr::ParamsDoc params_doc;
  sqlr::Frame frame(handle);
  if (sql == nullptr || sql[0] == '\0') return frame.fail(MSG_SQL_REQUIRED);
  if (sqlr_classify_sql(sql) != SQLR_SQL_READ) return frame.fail(MSG_QUERY_REJECTED);
  if ((flags & ~sqlr::PageBuilder::kKnownFlags) != 0) {
    return frame.fail(MSG_PAGE_FLAGS, flags & ~sqlr::PageBuilder::kKnownFlags);
  }
  if (limit < 0 || limit > SQLR_MAX_ROWS) limit = SQLR_MAX_ROWS;

  if (!frame.enter() || !frame.prepare_read(sql)) return nullptr;
  sqlr::ParamsError refused;
  if (!sqlr::bind_params(frame.stmt(), params, params_doc, refused)) {
    return frame.fail_params(refused);
  }
  if (offset < 0) offset = 0;

  // Without a document it is still stepped: a row to build fails, or serializing.
  sqlr::Doc doc;
  sqlr::PageBuilder page(doc.get(), frame.stmt(), flags);
  using sqlr::PageOutcome;
  PageOutcome outcome = PageOutcome::building;
  if (doc.get() != nullptr && !page.begin(offset, limit)) outcome = PageOutcome::doc_failed;

  int rc = SQLITE_DONE;
  int32_t skipped = 0;
  bool more = false;
  bool first = true;
  const sqlr::RecompileWatch recompiled(frame.stmt());
  {
    sqlr::HeldConnection held(frame.db());
    while (outcome == PageOutcome::building) {
      rc = sqlite3_step(frame.stmt());
      // The columns were read from the statement as it was compiled.
      if (first && (first = false, recompiled.happened()) && doc.get() != nullptr &&
          !page.restart()) {
        outcome = PageOutcome::doc_failed;
        break;
      }
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        outcome = PageOutcome::step_failed;
      } else if (skipped < offset) {
        ++skipped;  // produced by SQLite, never read
      } else if (page.returned() >= limit) {
        more = true;  // one row past a full page: produced, not read
        break;
      } else {
        outcome = doc.get() != nullptr ? page.add_row() : PageOutcome::row_failed;
      }
    }
  }
  if (outcome == PageOutcome::building) {
    outcome = doc.get() != nullptr ? page.finish(more) : PageOutcome::complete;
  }

  frame.end();
  if (outcome == PageOutcome::complete) return page.text(doc);
  return sqlr::fail_page(frame, outcome, rc);
}

}  // namespace

namespace sqlr {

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

extern "C" char *sqlr_query(int32_t handle, const char *sql, int32_t offset, int32_t limit) {
  return query_page(handle, sql, nullptr, offset, limit, 0);
}

extern "C" char *sqlr_query_params(int32_t handle, const char *sql, const char *params,
                                   int32_t offset, int32_t limit, uint32_t flags) {
  return query_page(handle, sql, params, offset, limit, flags);
}

// The header's version, so a host can tell which build it has loaded.
extern "C" const char *sqlr_version(void) { return SQLR_VERSION_STRING; }
