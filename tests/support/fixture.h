// Test fixtures: temporary folders and databases made with the tests' own
// copy of SQLite, always closed before the library opens them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sqlr.h"

// Sanitizers keep shadow memory and freed blocks of their own, so tests of
// peak memory check only their messages there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SQLR_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SQLR_SANITIZED 1
#endif
#endif
#ifndef SQLR_SANITIZED
#define SQLR_SANITIZED 0
#endif

// ThreadSanitizer runs single-threaded work many times slower; the tests that
// only build pages near the 100 MiB cap or exhaust memory check nothing about
// threads, and run in the plain and address-sanitizer builds.
#if defined(__SANITIZE_THREAD__)
#define SQLR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SQLR_TSAN 1
#endif
#endif
#ifndef SQLR_TSAN
#define SQLR_TSAN 0
#endif
#define SQLR_SKIP_UNDER_TSAN() \
  if (SQLR_TSAN) GTEST_SKIP() << "size-bound work, run without ThreadSanitizer"

// Tests run under user-mode emulation (qemu), many times slower than the
// processor and with a fork of a threaded process that qemu itself does not
// make safe (its own translation locks are not taken across it).
#ifndef SQLR_EMULATED
#define SQLR_EMULATED 0
#endif

namespace fixture {

// A fresh folder under the system's temporary directory, removed at exit.
std::string temp_dir();

// Creates a database at dir/name from the SQL script; returns its path.
std::string make_db(const std::string &name, const std::string &script);

// Writes raw bytes to dir/name; returns its path.
std::string write_file(const std::string &name, const std::string &bytes);

// Runs a query with the tests' SQLite and returns the first column of the
// first row as text ("" when there is none).
std::string scalar(const std::string &path, const std::string &sql);

// Takes a returned text, frees it, and gives it back as a string; a NULL
// becomes "<null: message>".
std::string take(char *text);

// What a child process of run_child left behind.
struct ChildRun {
  std::string text;   // what its work returned
  int status = -1;    // as waitpid reports it
  long peak_kib = 0;  // its peak resident set
  // Whether it returned from its work and exited 0.
  bool finished() const;
  // Whether the alarm ended it first.
  bool timed_out() const;
};

// Runs work() in a child process of its own and answers what it returned.
// With alarm_seconds, SIGALRM ends the child after that long, before work
// could hang the test. The child leaves with _exit, so the fixtures'
// clean-up at exit runs in the parent only.
ChildRun run_child(const std::function<std::string()> &work, unsigned alarm_seconds = 0);

// run_child's text; *status gets the child's status.
std::string in_child(const std::function<std::string()> &work, int *status);

// An open handle closed at the end of the scope.
class Handle {
 public:
  Handle(const std::string &path, int32_t writable);
  ~Handle();
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  int32_t get() const { return h_; }
  operator int32_t() const { return h_; }

 private:
  int32_t h_;
};

// Holds an exclusive lock on a database from a child process, so the library
// meets a file locked elsewhere (a lock taken by the tests' own SQLite in this
// process would not keep the library's copy out). The lock goes with release()
// or the end of the scope, or after release_after_ms when that is given.
class LockHolder {
 public:
  explicit LockHolder(const std::string &path, int release_after_ms = -1);
  ~LockHolder() { release(); }
  LockHolder(const LockHolder &) = delete;
  LockHolder &operator=(const LockHolder &) = delete;
  bool locked() const { return locked_; }
  void release();

 private:
  int pid_ = -1;
  int release_fd_ = -1;
  bool locked_ = false;
};

}  // namespace fixture
