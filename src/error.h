// The calling thread's error text and code, and the outcome kept with each
// handle. Formatting a message happens here and only here.
#pragma once

#include <pthread.h>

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

// The last outcome of an operation on a handle (a part of its record,
// registry.h). The operation's thread writes it at the call's end while a
// host thread may be copying it out (an FFI that runs calls on a pool reads
// it from whichever thread it likes), so each has a mutex of its own: held
// for one copy of at most 1 KB, never together with g_lock or around SQLite.
// A sequence lock would let the reader copy bytes the writer is changing, a
// race in the language's terms unless every byte were atomic; g_lock would
// make every lookup of every handle wait behind these copies.
struct Outcome {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  int32_t code = SQLR_OK;
  char text[SQLR_ERR_CAP] = {};
};

// Keeps the calling thread's error text and code as the outcome of the
// operation that just ended on the handle, for sqlr_handle_error.
void record_outcome(Outcome &o);
// The outcome's code, its text copied into buf of cap bytes (cut as the
// thread's text is; nothing when buf is NULL or cap is not positive).
int32_t read_outcome(Outcome &o, char *buf, int32_t cap);
// Empties the outcome of a handle about to be handed out, so that it does
// not show the last outcome of the handle closed before under that number.
void forget_outcome(Outcome &o);

// In a forked child: the outcome emptied and its lock made anew, as a
// parent's thread may have held it at the fork.
void outcome_in_child(Outcome &o);

}  // namespace sqlr
