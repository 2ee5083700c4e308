// Per-thread error text. Reading it never allocates or fails; setting it
// formats in place into a fixed thread-local buffer.
#include <cstdarg>
#include <cstdio>

#include "internal.h"

namespace {
thread_local char g_err[SQLR_ERR_CAP];
}

extern "C" {

void sqlr_set_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(g_err, sizeof g_err, fmt, ap);
  va_end(ap);
}

void sqlr_clear_error(void) { g_err[0] = '\0'; }

void sqlr_set_interrupt_error(sqlr_conn *slot) {
  if (slot != nullptr && slot->cancelled.load(std::memory_order_relaxed) != 0) {
    sqlr_set_error("operation cancelled");
  } else {
    sqlr_set_error("operation timed out after %d seconds", SQLR_OP_TIMEOUT_SECS);
  }
}

const char *sqlr_last_error(void) { return g_err; }

}  // extern "C"
