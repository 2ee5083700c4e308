// The operation frame: what every call on a handle does around its own
// steps. It looks the slot up (with the writable mark, under the same lock),
// arms the watchdog, owns the statement and, for sqlr_exec, the lifted
// query_only; and it alone ends them, always in one order: finalize the
// statement, restore query_only, disarm, and only then set the message. When
// the call has its answer, the frame keeps the call's outcome with the
// handle (sqlr_handle_error).
//
// An operation reads top to bottom as its own steps, each failure one line:
//
//   sqlr_clear_error();
//   sqlr::Frame frame(handle);
//   if (!frame.admit(sql, sqlr::kReads, MSG_QUERY_REJECTED)) return nullptr;
//   if (!frame.enter() || !frame.prepare_read(sql) || !frame.bind(params)) return nullptr;
//   while ((rc = sqlite3_step(frame.stmt())) == SQLITE_ROW) ...
//   if (rc != SQLITE_DONE) return frame.fail_step(rc, MSG_QUERY_FAILED);
//   frame.end();
//   return doc.to_text();
#pragma once

#include <cstdint>

#include "error.h"
#include "messages.h"
#include "params.h"
#include "registry.h"
#include "sqlite3.h"
#include "stats.h"
#include "stop.h"

namespace sqlr {

// What a failed call returns: NULL from the functions that answer with text,
// -1 from those that answer with a count, false from an operation's own
// steps that answer whether they went through.
struct Failure {
  operator char *() const { return nullptr; }
  operator int32_t() const { return -1; }
  operator bool() const { return false; }
};

// Never defined: reached only when a ReasonFormat is made of a wrong format,
// which makes that a compile-time error.
void reason_format_needs_one_string();

// A message whose only conversion is one %s, which the frame fills with
// SQLite's message for the connection. Checked where it is written.
class ReasonFormat {
 public:
  // Implicit, so that a call passes the message macro itself.
  consteval ReasonFormat(const char *fmt) : fmt_(fmt) {
    int strings = 0;
    for (const char *p = fmt; *p != '\0'; ++p) {
      if (*p != '%') continue;
      if (p[1] != 's') reason_format_needs_one_string();
      ++strings;
      ++p;
    }
    if (strings != 1) reason_format_needs_one_string();
  }
  const char *get() const { return fmt_; }

 private:
  const char *fmt_;
};

// Owns one prepared statement; finalizes it once.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt() { finalize(); }
  Stmt(const Stmt &) = delete;
  Stmt &operator=(const Stmt &) = delete;

  int prepare(sqlite3 *db, const char *sql) {
    finalize();
    return sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  void finalize() {
    if (stmt_ != nullptr) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  sqlite3_stmt *get() const { return stmt_; }
  // Takes a statement that a cursor keeps between its operations, and gives
  // it back without finalizing it.
  void adopt(sqlite3_stmt *stmt) {
    finalize();
    stmt_ = stmt;
  }
  sqlite3_stmt *release() {
    sqlite3_stmt *stmt = stmt_;
    stmt_ = nullptr;
    return stmt;
  }

 private:
  sqlite3_stmt *stmt_ = nullptr;
};

// The connection's mutex held while a page is stepped and read. SQLite takes
// it again for every value read; taking a mutex this thread already holds is
// a count, not an atomic operation, which halves what reading a small value
// costs. Nothing that runs meanwhile waits for another lock the library has.
class HeldConnection {
 public:
  explicit HeldConnection(sqlite3 *db) : mutex_(sqlite3_db_mutex(db)) {
    sqlite3_mutex_enter(mutex_);
  }
  ~HeldConnection() { sqlite3_mutex_leave(mutex_); }
  HeldConnection(const HeldConnection &) = delete;
  HeldConnection &operator=(const HeldConnection &) = delete;

 private:
  sqlite3_mutex *mutex_;
};

// query_only off on a writable connection for one statement, from before its
// prepare to after its finalize, with the connection's own mutex held all
// that time so that no other thread's statement on the handle runs while
// writes are let through.
class WriteWindow {
 public:
  WriteWindow() = default;
  ~WriteWindow() { close(); }
  WriteWindow(const WriteWindow &) = delete;
  WriteWindow &operator=(const WriteWindow &) = delete;

  // SQLite's result for turning query_only off; the window is open (and must
  // be closed) either way.
  int open(sqlr_conn *slot);
  void close();
  bool is_open() const { return slot_ != nullptr; }

 private:
  sqlr_conn *slot_ = nullptr;
  sqlite3_mutex *mutex_ = nullptr;
};

enum class Access { read, write };

// Whether a read statement may be kept for the handle after its call
// (statements.h): for the pages of sqlr_query and sqlr_query_params, which
// step it, and the descriptions of sqlr_describe, which never do; never for
// a cursor's.
enum class Keep { no, stepped, described };

// The statement classes a call admits (sqlr_classify_sql), as a set.
constexpr uint32_t kReads = 1u << SQLR_SQL_READ;
constexpr uint32_t kWrites = (1u << SQLR_SQL_UPDATE) | (1u << SQLR_SQL_DELETE);

// Turns SQLite's query_only on or off for the connection; SQLite's result.
// While it is on, any statement that would write fails when it tries, with
// "attempt to write a readonly database", whatever code path tries it.
int set_query_only(sqlite3 *db, bool on);

class Frame {
 public:
  // Made as the call starts, before its own checks, so that the outcome of
  // every call on an open handle is kept with it, a refused argument's too.
  // op is the function's name without sqlr_, for its statistics.
  Frame(int32_t handle, const char *op) : handle_(handle) { stats_.op = op; }
  // Runs once the call's answer is made (a returned text is serialized by
  // then), so the outcome kept is the call's last word.
  ~Frame() {
    end();
    keep_outcome();
  }
  Frame(const Frame &) = delete;
  Frame &operator=(const Frame &) = delete;

  // The host's SQL admitted by its text, before anything is looked up: false
  // with "sql is required" for NULL or "", or with rejected (a message
  // without conversions) when its class is not among classes. The class is
  // kept for the call (class_of_sql()).
  bool admit(const char *sql, uint32_t classes, const char *rejected);
  int32_t class_of_sql() const { return class_; }

  // Looks the handle up and arms its watchdog. False with "invalid handle",
  // or for write access with the read-only message or the refusal while a
  // cursor of the handle is unfinished, and nothing armed.
  bool enter(Access access = Access::read);

  sqlr_conn *slot() const { return slot_; }
  sqlite3 *db() const { return slot_->db; }
  sqlite3_stmt *stmt() const { return stmt_.get(); }

  // Compiles sql as the operation's statement, finalizing the one before.
  int prepare(const char *sql) { return stmt_.prepare(slot_->db, sql); }

  // A cursor's statement, owned by the frame for one page: a failure
  // finalizes it with the frame's other exits; release() hands it back.
  void adopt_stmt(sqlite3_stmt *stmt) { stmt_.adopt(stmt); }
  sqlite3_stmt *release_stmt() {
    take_statement_counters(stmt_.get(), stats_);
    return stmt_.release();
  }

  // What the call handed out, for its statistics.
  void note_rows(int64_t rows) { stats_.rows = rows; }
  void note_bytes(int64_t bytes) { stats_.bytes = bytes; }

  // Compiles the host's SQL as a read: query_only back on first where an
  // exec could not restore it (a failure to do so is reported with
  // guard_fmt), since a virtual table that connects while the text compiles
  // may run statements of its own. False with the frame ended and the
  // message set.
  bool prepare_guarded(const char *sql, ReasonFormat guard_fmt, Keep keep = Keep::no);
  // The read path's admission of the host's SQL: the guarded compile and the
  // second gate (SQLite must call the compiled statement read-only).
  bool prepare_read(const char *sql, Keep keep = Keep::no);

  // Binds the host's params text to the statement, which has passed its
  // gates and has not been stepped; false with the binder's message. TEXT
  // values are bound out of the params document, which the frame keeps past
  // the statement's finalize.
  bool bind(const char *params);
  // Hands the params document to a holder that outlives the frame (a
  // cursor, with its statement); free it with yyjson_doc_free.
  yyjson_doc *release_params() { return params_.release(); }

  // Lets the operation's own statement write (sqlr_exec). SQLite's result;
  // on failure, answer with fail_step.
  int lift_query_only() { return window_.open(slot_); }

  // Finalizes, restores query_only, disarms. The exits below end the frame
  // first; ending it twice does nothing more.
  void end();

  // Ends the frame, then sets the operation's own message (also before
  // enter, for the call's own checks).
  Failure fail(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  // After a failed first step of a kept statement: whether the step failed
  // compiling it again for a schema changed since (a table dropped, say),
  // which a fresh compile would have reported as the compile's own failure.
  // The statement is then finalized rather than kept.
  bool kept_went_stale();

  // Ends the frame, then hands on the parameter binder's refusal, formatted
  // and coded by the binder while the names it quotes still lived.
  Failure fail_params(const ParamsError &refused);
  // Ends the frame, then sets a message formatted earlier, with its code.
  Failure fail_coded(int32_t code, const char *text);
  // Ends the frame, then sets fmt with SQLite's message for the connection
  // as the finalize left it.
  Failure fail_sqlite(ReasonFormat fmt);
  // Ends the frame, then reports a step that ended with rc (neither a row
  // nor done): the cancel or time-limit message for a stopped statement,
  // otherwise as fail_sqlite.
  Failure fail_step(int rc, ReasonFormat fmt);

 private:
  const char *reason() const { return kept_reason_ ? reason_ : sqlite3_errmsg(slot_->db); }
  int reason_code() const {
    return kept_reason_ ? kept_code_ : sqlite3_extended_errcode(slot_->db);
  }
  // Sets fmt with SQLite's message, coded after rc.
  Failure fail_reason(int rc, ReasonFormat fmt);
  void keep_outcome();
  // The compile, or the kept statement of the same text.
  int compile(const char *sql, Keep keep);

  enum class Lookup { not_yet, open, not_open };

  int32_t handle_;
  int32_t class_ = SQLR_SQL_REJECT;
  OpStats stats_;
  int64_t started_ns_ = 0;  // 0 until entered, and again once ended
  // The text of a statement to keep after the call, while it may be kept.
  const char *keep_sql_ = nullptr;
  size_t keep_len_ = 0;
  Lookup lookup_ = Lookup::not_yet;
  HandleRecord *record_ = nullptr;  // the handle's, once looked up open
  sqlr_conn *slot_ = nullptr;
  Armed armed_;
  WriteWindow window_;
  ParamsDoc params_;
  Stmt stmt_;
  // SQLite's message, kept when query_only is restored, which replaces it.
  bool kept_reason_ = false;
  int kept_code_ = SQLITE_OK;
  char reason_[SQLR_ERR_CAP];
};

}  // namespace sqlr
