// Per-thread error text. Reading it never allocates or fails; setting it
// formats in place into a fixed thread-local buffer.
#include <cstdarg>
#include <cstdio>

#include "internal.h"
#include "messages.h"

namespace {

thread_local char g_err[SQLR_ERR_CAP];

// Bytes of the UTF-8 sequence that lead byte c begins; 1 for bytes that
// begin none, so text that was not UTF-8 to start with is left as it is.
size_t sequence_length(unsigned char c) {
  if (c < 0xC0) return 1;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  if (c < 0xF8) return 4;
  return 1;
}

// A cut text of len bytes may end inside a character, and hosts that decode
// strictly would then fail on the message itself: the split character goes.
void drop_split_character(char *text, size_t len) {
  for (size_t i = len; i > 0 && len - i < 4;) {
    const unsigned char c = static_cast<unsigned char>(text[--i]);
    if ((c & 0xC0) == 0x80) continue;
    if (len - i < sequence_length(c)) text[i] = '\0';
    return;
  }
}

}  // namespace

extern "C" {

void sqlr_set_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  sqlr::set_error_v(fmt, ap);
  va_end(ap);
}

void sqlr_clear_error(void) { g_err[0] = '\0'; }

void sqlr_set_interrupt_error(sqlr_conn *slot) { sqlr::set_stop_error(slot, true); }

const char *sqlr_last_error(void) { return g_err; }

}  // extern "C"

namespace sqlr {

void set_error_v(const char *fmt, va_list ap) {
  const int n = vsnprintf(g_err, sizeof g_err, fmt, ap);
  if (n >= static_cast<int>(sizeof g_err)) drop_split_character(g_err, sizeof g_err - 1);
}

void set_stop_error(const sqlr_conn *slot, bool by_clock) {
  const bool cancelled = slot != nullptr && slot->cancelled.load(std::memory_order_relaxed) != 0;
  if (by_clock && !cancelled) {
    sqlr_set_error(MSG_TIMED_OUT, SQLR_OP_TIMEOUT_SECS);
  } else {
    sqlr_set_error(MSG_CANCELLED);
  }
}

}  // namespace sqlr
