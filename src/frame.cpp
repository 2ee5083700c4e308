// The operation frame's lookup, its admission and binding, its exits, and
// the write window.
#include "frame.h"

#include <cstdarg>
#include <cstdio>

#include <cstring>
#include <ctime>

#include "bounds.h"
#include "codes.h"
#include "sqlite_internals.h"
#include "statements.h"
#include "vfs.h"

namespace {

// Turns query_only on again for a writable handle that sqlr_exec left
// unguarded; SQLITE_OK when it is on.
int reguard(sqlr_conn *slot) {
  if (slot->unguarded.load(std::memory_order_relaxed) == 0) return SQLITE_OK;
  const int rc = sqlr::set_query_only(slot->db, true);
  if (rc == SQLITE_OK) slot->unguarded.store(0, std::memory_order_relaxed);
  return rc;
}

}  // namespace

namespace sqlr {

int set_query_only(sqlite3 *db, bool on) {
  return sqlite3_exec(db, on ? "PRAGMA query_only=1" : "PRAGMA query_only=0", nullptr, nullptr,
                      nullptr);
}

int WriteWindow::open(sqlr_conn *slot) {
  slot_ = slot;
  mutex_ = sqlite3_db_mutex(slot->db);
  sqlite3_mutex_enter(mutex_);
  vfs_allow_writes(true);
  return set_query_only(slot->db, false);
}

void WriteWindow::close() {
  if (slot_ == nullptr) return;
  // A handle left writable is mended by its next query (reguard).
  const int32_t lost = set_query_only(slot_->db, true) != SQLITE_OK ? 1 : 0;
  slot_->unguarded.store(lost, std::memory_order_relaxed);
  vfs_allow_writes(false);
  sqlite3_mutex_leave(mutex_);
  slot_ = nullptr;
}

bool Frame::admit(const char *sql, uint32_t classes, const char *rejected) {
  if (sql == nullptr || sql[0] == '\0') return fail(MSG_SQL_REQUIRED);
  class_ = sqlr_classify_sql(sql);
  if ((classes & (1u << class_)) == 0) return fail_coded(message_code(rejected), rejected);
  return true;
}

bool Frame::bind(const char *params) {
  ParamsError refused;
  if (!bind_params(stmt(), params, params_, refused)) return fail_params(refused);
  return true;
}

bool Frame::enter(Access access) {
  bool read_only = false;
  bool under_cursor = false;
  {
    RegistryLock lock;
    record_ = open_record(handle_);
    slot_ = record_ != nullptr ? &record_->slot : nullptr;
    if (slot_ != nullptr) {
      read_only = slot_->writable == 0;
      under_cursor = slot_->reading_cursors > 0;
    }
  }
  lookup_ = slot_ != nullptr ? Lookup::open : Lookup::not_open;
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
  armed_.arm(slot_, slot_->db);
  started_ns_ = monotonic_ns();
  return true;
}

int Frame::compile(const char *sql, Keep keep) {
  if (keep == Keep::no) return prepare(sql);
  const size_t len = std::strlen(sql);
  if (sqlite3_stmt *kept = take_statement(record_->kept, sql, len); kept != nullptr) {
    // A kept statement SQLite has expired (the schema was read again, or its
    // plan depended on values bound before) is compiled again by its next
    // step; a description is never stepped, so it takes a fresh compile, as
    // it does when the schema changed since the statement was compiled
    // (describe has brought the connection's schema up to date by then).
    if (keep == Keep::stepped ||
        (sqlite3_expired(kept) == 0 && sqlr_sqlite_stmt_current(kept) != 0)) {
      stmt_.adopt(kept);
      stats_.cached = true;
      keep_sql_ = sql;
      keep_len_ = len;
      return SQLITE_OK;
    }
    sqlite3_finalize(kept);
  }
  sqlite3_stmt *stmt = nullptr;
  const int rc =
      sqlite3_prepare_v3(slot_->db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  stmt_.adopt(stmt);
  if (rc == SQLITE_OK) {
    keep_sql_ = sql;
    keep_len_ = len;
  }
  return rc;
}

bool Frame::prepare_guarded(const char *sql, ReasonFormat guard_fmt, Keep keep) {
  if (const int rc = reguard(slot_); rc != SQLITE_OK) return fail_step(rc, guard_fmt);
  if (compile(sql, keep) != SQLITE_OK) return fail_sqlite(MSG_PREPARE_FAILED);
  return true;
}

bool Frame::prepare_read(const char *sql, Keep keep) {
  if (!prepare_guarded(sql, MSG_QUERY_FAILED, keep)) return false;
  // Second gate: the compiled statement itself must not write (and a text
  // in which SQLite finds no statement is no query).
  if (stmt() == nullptr || !sqlite3_stmt_readonly(stmt())) return fail(MSG_QUERY_REJECTED);
  return true;
}

void Frame::end() {
  if (stmt_.get() != nullptr) {
    take_statement_counters(stmt_.get(), stats_);
    if (keep_sql_ != nullptr) {
      keep_statement(record_->kept, keep_sql_, keep_len_, stmt_.release());
      settle_kept_statements(*record_);
    } else {
      stmt_.finalize();
    }
  }
  keep_sql_ = nullptr;
  if (window_.is_open()) {
    // Restoring query_only replaces the message the finalize left.
    std::snprintf(reason_, sizeof reason_, "%s", sqlite3_errmsg(slot_->db));
    kept_code_ = sqlite3_extended_errcode(slot_->db);
    kept_reason_ = true;
    window_.close();
  }
  armed_.disarm();
  if (started_ns_ != 0) {
    stats_.ns = monotonic_ns() - started_ns_;
    stats_.peak_heap = heap_watch_peak();
    started_ns_ = 0;
  }
}

Failure Frame::fail(const char *fmt, ...) {
  end();
  va_list ap;
  va_start(ap, fmt);
  set_error_v(fmt, ap);
  va_end(ap);
  return {};
}

bool Frame::kept_went_stale() {
  if (!stats_.cached || stmt_.get() == nullptr || sqlr_sqlite_stmt_current(stmt_.get()) != 0) {
    return false;
  }
  keep_sql_ = nullptr;  // finalized by end(), never kept again
  return true;
}

Failure Frame::fail_params(const ParamsError &refused) {
  return fail_coded(refused.code, refused.text);
}

Failure Frame::fail_coded(int32_t code, const char *text) {
  end();
  set_coded_text(code, text);
  return {};
}

Failure Frame::fail_sqlite(ReasonFormat fmt) {
  end();
  // A compile the stop cut short keeps SQLite's words ("interrupted", or
  // "out of memory" for a large allocation refused to a stopped operation),
  // but its code says which stop it was.
  return fail_reason(refusal_as_stop(reason_code()), fmt);
}

Failure Frame::fail_step(int rc, ReasonFormat fmt) {
  end();
  rc = refusal_as_stop(rc);
  if (rc != SQLITE_INTERRUPT) return fail_reason(rc, fmt);
  report_stop(slot_);
  return {};
}

Failure Frame::fail_reason(int rc, ReasonFormat fmt) {
  // SQLite reports a busy wait that a cancel or the time limit ended as a
  // locked database, while compiling as while running.
  if (busy_wait_stopped()) {
    report_stop(slot_);
    return {};
  }
  // The file layer failed a temporary file's write as a full disk.
  if (temp_limit_hit()) {
    sqlr_set_error(MSG_TEMP_FILES_TOO_LARGE, kTempFilesLimitMiB);
    return {};
  }
  set_sqlite_error(slot_, rc, fmt.get(), reason());
  return {};
}

// A handle the lookup did not find keeps nothing: the failure is not its
// own. A call that failed its own checks never looked, so it looks here; by
// then its work is done, so this costs a lookup only on that failure.
void Frame::keep_outcome() {
  if (lookup_ == Lookup::not_yet) {
    RegistryLock lock;
    record_ = open_record(handle_);
    lookup_ = record_ != nullptr ? Lookup::open : Lookup::not_open;
  }
  if (lookup_ != Lookup::open) return;
  record_outcome(record_->outcome);
  const int32_t code = sqlr_last_error_code();
  stats_.ok = code == SQLR_OK;
  if (!stats_.ok) stats_.rows = stats_.bytes = 0;
  record_stats(record_->stats, stats_);
  // Kept statements are what can go first when memory runs out.
  if (code == SQLR_ERR_NOMEM) drop_statements(record_->kept);
}

}  // namespace sqlr
