// The operation frame's lookup, its exits, and the write window.
#include "frame.h"

#include <cstdarg>
#include <cstdio>

namespace sqlr {

Failure fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  set_error_v(fmt, ap);
  va_end(ap);
  return {};
}

int WriteWindow::open(sqlr_conn *slot) {
  slot_ = slot;
  mutex_ = sqlite3_db_mutex(slot->db);
  sqlite3_mutex_enter(mutex_);
  return set_query_only(slot->db, false);
}

void WriteWindow::close() {
  if (slot_ == nullptr) return;
  // A handle left writable is mended by its next query (reguard).
  const int32_t lost = set_query_only(slot_->db, true) != SQLITE_OK ? 1 : 0;
  slot_->unguarded.store(lost, std::memory_order_relaxed);
  sqlite3_mutex_leave(mutex_);
  slot_ = nullptr;
}

bool Frame::enter(int32_t handle, Access access) {
  bool read_only = false;
  bool under_cursor = false;
  {
    RegistryLock lock;
    slot_ = sqlr_conn_get(handle);
    if (slot_ != nullptr && slot_->db == nullptr) slot_ = nullptr;
    if (slot_ != nullptr) {
      read_only = slot_->writable == 0;
      under_cursor = slot_->reading_cursors > 0;
    }
  }
  if (slot_ == nullptr) {
    sqlr_set_error(MSG_INVALID_HANDLE);
    return false;
  }
  if (access == Access::write && read_only) {
    slot_ = nullptr;
    sqlr_set_error(MSG_READ_ONLY);
    return false;
  }
  // A write under a read of the same connection would change rows that the
  // cursor has yet to hand out.
  if (access == Access::write && under_cursor) {
    slot_ = nullptr;
    sqlr_set_error(MSG_EXEC_UNDER_CURSOR);
    return false;
  }
  armed_.arm(slot_);
  return true;
}

bool Frame::prepare_read(const char *sql) {
  if (const int rc = reguard(slot_); rc != SQLITE_OK) return fail_step(rc, MSG_QUERY_FAILED);
  if (prepare(sql) != SQLITE_OK) return fail_sqlite(MSG_PREPARE_FAILED);
  // Second gate: the compiled statement itself must not write (and a text
  // in which SQLite finds no statement is no query).
  if (stmt() == nullptr || !sqlite3_stmt_readonly(stmt())) return fail(MSG_QUERY_REJECTED);
  return true;
}

void Frame::end() {
  stmt_.finalize();
  if (window_.is_open()) {
    // Restoring query_only replaces the message the finalize left.
    std::snprintf(reason_, sizeof reason_, "%s", sqlite3_errmsg(slot_->db));
    kept_reason_ = true;
    window_.close();
  }
  armed_.disarm();
}

Failure Frame::fail(const char *fmt, ...) {
  end();
  va_list ap;
  va_start(ap, fmt);
  set_error_v(fmt, ap);
  va_end(ap);
  return {};
}

Failure Frame::fail_sqlite(ReasonFormat fmt) {
  end();
  // SQLite reports a busy wait that a cancel or the time limit ended as a
  // locked database, while compiling as while running.
  if (busy_wait_stopped()) {
    set_stop_error(slot_, clock_stopped());
    return {};
  }
  sqlr_set_error(fmt.get(), reason());
  return {};
}

Failure Frame::fail_step(int rc, ReasonFormat fmt) {
  end();
  // The allocator's refusal of a large allocation to a stopped operation
  // reaches here as SQLite's out-of-memory.
  if (rc == SQLITE_NOMEM && allocation_refused()) rc = SQLITE_INTERRUPT;
  if (rc != SQLITE_INTERRUPT) return fail_sqlite(fmt);
  set_stop_error(slot_, clock_stopped());
  return {};
}

}  // namespace sqlr
