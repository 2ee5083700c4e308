// Why an operation stopped, and the message that says so.
#include "stop.h"

#include <cstdarg>

#include "codes.h"
#include "error.h"
#include "messages.h"
#include "sqlite_internals.h"

namespace {

constinit thread_local bool t_clock_stop = false;
constinit thread_local bool t_busy_stop = false;
constinit thread_local bool t_refused = false;
constinit thread_local sqlr_conn *t_watched = nullptr;

bool over_time(const sqlr_conn *slot) {
  const int64_t started = slot->started_at.load(std::memory_order_relaxed);
  if (started <= 0) return false;
  return static_cast<int64_t>(time(nullptr)) - started > SQLR_OP_TIMEOUT_SECS - 1;
}

int32_t stop_code(const sqlr_conn *slot, bool by_clock) {
  const bool cancelled = slot != nullptr && slot->cancelled.load(std::memory_order_relaxed) != 0;
  return by_clock && !cancelled ? SQLR_ERR_TIMEOUT : SQLR_ERR_CANCELLED;
}

}  // namespace

extern "C" {

int32_t sqlr_progress_cb(void *arg) {
  if (arg == nullptr) return 1;
  return sqlr::stop_due(static_cast<const sqlr_conn *>(arg)) ? 1 : 0;
}

void sqlr_set_interrupt_error(sqlr_conn *slot) { sqlr::set_stop_error(slot, true); }

}  // extern "C"

namespace sqlr {

bool stop_due(const sqlr_conn *slot) {
  if (slot->cancelled.load(std::memory_order_relaxed) != 0) return true;
  if (!over_time(slot)) return false;
  t_clock_stop = true;
  return true;
}

bool operation_stopped() { return t_watched != nullptr && stop_due(t_watched); }

bool clock_stopped() { return t_clock_stop; }

void note_busy_stop() { t_busy_stop = true; }

bool busy_wait_stopped() { return t_busy_stop; }

void note_refused_allocation() { t_refused = true; }

sqlr_conn *watched() { return t_watched; }

int refusal_as_stop(int rc) {
  return (rc & 0xff) == SQLITE_NOMEM && t_refused ? SQLITE_INTERRUPT : rc;
}

void set_stop_error(const sqlr_conn *slot, bool by_clock) {
  if (stop_code(slot, by_clock) == SQLR_ERR_TIMEOUT) {
    sqlr_set_error(MSG_TIMED_OUT, SQLR_OP_TIMEOUT_SECS);
  } else {
    sqlr_set_error(MSG_CANCELLED);
  }
}

void report_stop(const sqlr_conn *slot) { set_stop_error(slot, t_clock_stop); }

void set_sqlite_error(const sqlr_conn *slot, int rc, const char *fmt, ...) {
  const int32_t code = (rc & 0xff) == SQLITE_INTERRUPT ? stop_code(slot, t_clock_stop)
                                                       : sqlite_code(rc, message_code(fmt));
  va_list ap;
  va_start(ap, fmt);
  set_coded_error_v(code, fmt, ap);
  va_end(ap);
}

void Armed::arm(sqlr_conn *slot) {
  slot_ = slot;
  t_clock_stop = false;
  t_busy_stop = false;
  t_refused = false;
  slot_->cancelled.store(0, std::memory_order_relaxed);
  // A cancel sent while nothing ran is lost, open cursors or not.
  if (slot_->db != nullptr) sqlr_sqlite_forget_interrupt(slot_->db);
  slot_->started_at.store(static_cast<int64_t>(time(nullptr)), std::memory_order_relaxed);
  t_watched = slot_;
}

void Armed::disarm() {
  if (slot_ == nullptr) return;
  t_watched = nullptr;
  slot_->started_at.store(0, std::memory_order_relaxed);
  slot_ = nullptr;
}

}  // namespace sqlr
