// Read-only query paging.
#include "internal.h"
#include "page.h"

extern "C" char *sqlr_query(int32_t handle, const char *sql, int32_t offset, int32_t limit) {
  sqlr_clear_error();
  if (sql == nullptr || sql[0] == '\0') {
    sqlr_set_error("sql is required");
    return nullptr;
  }
  if (sqlr_classify_sql(sql) != SQLR_SQL_READ) {
    sqlr_set_error("query rejected: only SELECT/EXPLAIN/WITH-SELECT allowed");
    return nullptr;
  }
  if (limit < 0 || limit > SQLR_MAX_ROWS) limit = SQLR_MAX_ROWS;

  sqlr_conn *slot = sqlr::lookup_open(handle);
  if (slot == nullptr) return nullptr;
  sqlr::Armed armed(slot);
  if (const int rc = sqlr::reguard(slot); rc != SQLITE_OK) {
    armed.disarm();
    sqlr::report_step_failure(slot, rc, "query failed: %s");
    return nullptr;
  }

  sqlr::Stmt stmt;
  if (stmt.prepare(slot->db, sql) != SQLITE_OK) {
    armed.disarm();
    sqlr_set_error("prepare failed: %s", sqlite3_errmsg(slot->db));
    return nullptr;
  }
  // Second gate: the compiled statement itself must not write.
  if (stmt.get() == nullptr || !sqlite3_stmt_readonly(stmt.get())) {
    stmt.finalize();
    armed.disarm();
    sqlr_set_error("query rejected: only SELECT/EXPLAIN/WITH-SELECT allowed");
    return nullptr;
  }
  if (offset < 0) offset = 0;

  // Without a document it is still stepped: a row to build fails, or serializing.
  sqlr::Doc doc;
  sqlr::PageBuilder page(doc.get(), stmt.get());
  using sqlr::PageOutcome;
  PageOutcome outcome = PageOutcome::building;
  if (doc.get() != nullptr && !page.begin(offset, limit)) outcome = PageOutcome::doc_failed;

  int rc = SQLITE_DONE;
  int32_t skipped = 0;
  while (outcome == PageOutcome::building) {
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      outcome = PageOutcome::step_failed;
    } else if (skipped < offset) {
      ++skipped;  // produced by SQLite, never read
    } else if (page.returned() >= limit) {
      break;  // one row past a full page: produced, not read
    } else {
      outcome = doc.get() != nullptr ? page.add_row() : PageOutcome::row_failed;
    }
  }
  if (outcome == PageOutcome::building) {
    outcome = doc.get() != nullptr ? page.finish() : PageOutcome::complete;
  }

  stmt.finalize();
  armed.disarm();
  switch (outcome) {
    case PageOutcome::complete:
      return doc.to_text();
    case PageOutcome::step_failed:
      doc.free();
      sqlr::report_step_failure(slot, rc, "query failed: %s");
      return nullptr;
    case PageOutcome::row_failed:
      doc.free();
      sqlr_set_error("failed to build JSON row");
      return nullptr;
    case PageOutcome::over_cap:
      doc.free();
      sqlr_set_error("JSON result exceeds 100MB limit");
      return nullptr;
    case PageOutcome::building:  // not left by the loop above
    case PageOutcome::doc_failed:
    case PageOutcome::refused:
      break;
  }
  doc.free();
  sqlr_set_error("failed to serialize JSON");
  return nullptr;
}
