// The calling thread's error text and code, and the outcome kept with each
// handle. Formatting a message happens here and only here.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "sqlr.h"

extern "C" {

// Exported since the first version; the library's own files use them too.
SQLR_API void sqlr_set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
SQLR_API void sqlr_clear_error(void);

}  // extern "C"

namespace sqlr {

// Formats the calling thread's error text (sqlr_set_error with a va_list),
// with the code of fmt in the list of messages.
void set_error_v(const char *fmt, va_list ap);
// The same with the code given.
void set_coded_error(int32_t code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_coded_error_v(int32_t code, const char *fmt, va_list ap);
// Sets a message formatted earlier from the list, with its code.
void set_coded_text(int32_t code, const char *text);

// A message kept for later (a cursor's failure, which answers each call
// after it): while a Capture lives, what the thread's text would get goes to
// the message instead, and the thread's text stays as it was.
struct Message {
  int32_t code;
  char text[SQLR_ERR_CAP];
};
class Capture {
 public:
  explicit Capture(Message &into);
  ~Capture();
  Capture(const Capture &) = delete;
  Capture &operator=(const Capture &) = delete;

 private:
  Message *previous_;
};

// Copies the calling thread's error text and code into a message.
void keep_thread_message(Message &into);

// Keeps the calling thread's error text and code as the outcome of the
// operation that just ended on handle, for sqlr_handle_error.
void record_outcome(int32_t handle);
// Empties the outcome of a handle about to be handed out, so that it does
// not show the last outcome of the handle closed before under that number.
void forget_outcome(int32_t handle);

// In a forked child: every handle's outcome emptied and its lock made anew,
// as a parent's thread may have held it at the fork.
void outcomes_in_child();

}  // namespace sqlr
