// Read-only query paging, with or without bound parameters and page options.
#include "json_text.h"
#include "frame.h"
#include "messages.h"
#include "page.h"
#include "paging.h"

namespace {

// Both query functions: sqlr_query is this with no params and no options.
char *query_page(const char *op, int32_t handle, const char *sql, const char *params,
                 int32_t offset, int32_t limit, uint32_t flags) {
  sqlr_clear_error();
  sqlr::Frame frame(handle, op);
  if (!frame.admit(sql, sqlr::kReads, MSG_QUERY_REJECTED)) return nullptr;
  if (!sqlr::check_page_flags(frame, flags)) return nullptr;
  limit = sqlr::clamp_limit(limit);
  if (!frame.enter() || !frame.prepare_read(sql, sqlr::Keep::stepped) || !frame.bind(params)) {
    return nullptr;
  }
  if (offset < 0) offset = 0;

  // Without a document it is still stepped: a row to build fails, or serializing.
  sqlr::Doc doc;
  sqlr::PageBuilder page(doc.get(), frame.stmt(), flags);
  using sqlr::PageOutcome;
  PageOutcome outcome = PageOutcome::building;
  if (doc.get() != nullptr && !page.begin(offset, limit)) outcome = PageOutcome::doc_failed;

  sqlr::PageSteps steps;
  steps.skip = offset;
  steps.limit = limit;
  if (outcome == PageOutcome::building) {
    outcome = sqlr::step_page(page, frame.stmt(), doc.get() != nullptr, steps);
  }
  if (outcome == PageOutcome::building) {
    outcome = doc.get() != nullptr ? page.finish(steps.on_row) : PageOutcome::complete;
  }

  // A kept statement that failed to compile again answers as a compile.
  if (outcome == PageOutcome::step_failed && frame.kept_went_stale()) {
    return frame.fail_sqlite(MSG_PREPARE_FAILED);
  }
  frame.end();
  if (outcome != PageOutcome::complete) return sqlr::fail_page(frame, outcome, steps.rc);
  frame.note_rows(page.returned());
  frame.note_bytes(static_cast<int64_t>(page.length()));
  return page.text(doc);
}

}  // namespace

extern "C" char *sqlr_query(int32_t handle, const char *sql, int32_t offset, int32_t limit) {
  return query_page("query", handle, sql, nullptr, offset, limit, 0);
}

extern "C" char *sqlr_query_params(int32_t handle, const char *sql, const char *params,
                                   int32_t offset, int32_t limit, uint32_t flags) {
  return query_page("query_params", handle, sql, params, offset, limit, flags);
}
