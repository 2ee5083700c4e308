// Per-thread error text and code, and the outcome kept with each handle.
// Reading the thread's text never allocates or fails; setting it formats in
// place into a fixed thread-local buffer.
#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "error.h"

#include "codes.h"

namespace {

thread_local char g_err[SQLR_ERR_CAP];
thread_local int32_t g_code = SQLR_OK;
// Where messages go instead while a Capture lives on this thread.
constinit thread_local sqlr::Message *t_capture = nullptr;

class OutcomeLock {
 public:
  explicit OutcomeLock(sqlr::Outcome &o) : o_(o) { pthread_mutex_lock(&o_.lock); }
  ~OutcomeLock() { pthread_mutex_unlock(&o_.lock); }
  OutcomeLock(const OutcomeLock &) = delete;
  OutcomeLock &operator=(const OutcomeLock &) = delete;

 private:
  sqlr::Outcome &o_;
};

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

// Copies text into dst of cap bytes (cap > 0), cut as the thread's text is.
void copy_cut(char *dst, size_t cap, const char *text) {
  const size_t len = strnlen(text, cap);
  const size_t n = len < cap ? len : cap - 1;
  std::memcpy(dst, text, n);
  dst[n] = '\0';
  if (n < len) drop_split_character(dst, n);
}


}  // namespace

extern "C" {

void sqlr_set_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  sqlr::set_error_v(fmt, ap);
  va_end(ap);
}

void sqlr_clear_error(void) {
  g_err[0] = '\0';
  g_code = SQLR_OK;
}

const char *sqlr_last_error(void) { return g_err; }

int32_t sqlr_last_error_code(void) { return g_code; }

}  // extern "C"

namespace sqlr {

void set_coded_error_v(int32_t code, const char *fmt, va_list ap) {
  char *text = t_capture != nullptr ? t_capture->text : g_err;
  if (t_capture != nullptr) {
    t_capture->code = code;
  } else {
    g_code = code;
  }
  const int n = vsnprintf(text, SQLR_ERR_CAP, fmt, ap);
  if (n >= SQLR_ERR_CAP) drop_split_character(text, SQLR_ERR_CAP - 1);
}

void set_error_v(const char *fmt, va_list ap) { set_coded_error_v(message_code(fmt), fmt, ap); }

void set_coded_error(int32_t code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  set_coded_error_v(code, fmt, ap);
  va_end(ap);
}

void set_coded_text(int32_t code, const char *text) {
  if (t_capture != nullptr) {
    t_capture->code = code;
    copy_cut(t_capture->text, sizeof t_capture->text, text);
    return;
  }
  g_code = code;
  copy_cut(g_err, sizeof g_err, text);
}

void keep_thread_message(Message &into) {
  into.code = g_code;
  copy_cut(into.text, sizeof into.text, g_err);
}

Capture::Capture(Message &into) : previous_(t_capture) {
  into.code = SQLR_OK;
  into.text[0] = '\0';
  t_capture = &into;
}

Capture::~Capture() { t_capture = previous_; }

void record_outcome(Outcome &o) {
  OutcomeLock lock(o);
  o.code = g_code;
  copy_cut(o.text, sizeof o.text, g_err);
}

int32_t read_outcome(Outcome &o, char *buf, int32_t cap) {
  OutcomeLock lock(o);
  if (buf != nullptr && cap > 0) copy_cut(buf, static_cast<size_t>(cap), o.text);
  return o.code;
}

void outcome_in_child(Outcome &o) {
  o.lock = PTHREAD_MUTEX_INITIALIZER;
  o.code = SQLR_OK;
  o.text[0] = '\0';
}

void forget_outcome(Outcome &o) {
  OutcomeLock lock(o);
  o.code = SQLR_OK;
  o.text[0] = '\0';
}

}  // namespace sqlr
