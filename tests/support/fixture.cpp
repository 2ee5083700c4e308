/*
 * Gives tests throwaway databases and files under one temporary folder, and child processes to run
 * work or hold locks in. The folder appears on first use and goes at normal exit. Parent and child
 * talk over pipes: a result travels back as bytes ended by end-of-file, while a lock is announced
 * by one byte and given up when the parent closes its end. Children leave with _exit, so a child
 * never deletes the folder its parent still uses.
 */
#include "fixture.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include "sqlite3.h"

namespace fixture {

namespace {

struct TempRoot {
  std::string path;
  TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sqlr-test-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so tmpl holds the real folder name afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempRoot() {
    // With an error_code, a failed removal is not thrown out of the destructor, which would
    // terminate the program.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

std::string temp_dir() {
  static TempRoot root;
  return root.path;
}

std::string make_db(const std::string &name, const std::string &script) {
  const std::string path = temp_dir() + "/" + name;
  // A file left by an earlier call with this name would make CREATE TABLE fail; a missing one is
  // no error.
  std::filesystem::remove(path);
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    ADD_FAILURE() << "cannot create " << path;
  }
  char *err = nullptr;
  if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    ADD_FAILURE() << "fixture script failed: " << (err ? err : "?") << "\n" << script;
  }
  sqlite3_free(err);
  sqlite3_close(db);
  return path;
}

std::string write_file(const std::string &name, const std::string &bytes) {
  const std::string path = temp_dir() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::string scalar(const std::string &path, const std::string &sql) {
  sqlite3 *db = nullptr;
  std::string result;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char *t = sqlite3_column_text(stmt, 0);
      // Copied before the finalize below, which ends the life of t. An SQL NULL leaves the result
      // empty.
      if (t != nullptr) result = reinterpret_cast<const char *>(t);
    } else {
      ADD_FAILURE() << "scalar failed: " << sqlite3_errmsg(db) << " for " << sql;
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return result;
}

std::string take(char *text) {
  if (text == nullptr) return std::string("<null: ") + sqlr_last_error() + ">";
  std::string s(text);
  sqlr_free_string(text);
  return s;
}

Handle::Handle(const std::string &path, int32_t writable) : h_(sqlr_open(path.c_str(), writable)) {
  if (h_ < 0) ADD_FAILURE() << "open " << path << ": " << sqlr_last_error();
}

Handle::~Handle() { sqlr_close(h_); }

// The initial status of -1 counts as neither exited nor signalled, so a run whose fork failed is
// not finished.
bool ChildRun::finished() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

bool ChildRun::timed_out() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM; }

ChildRun run_child(const std::function<std::string()> &work, unsigned alarm_seconds) {
  ChildRun run;
  int fds[2];
  if (pipe(fds) != 0) {
    run.text = "pipe failed";
    return run;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (alarm_seconds > 0) alarm(alarm_seconds);
    const std::string text = work();
    size_t done = 0;
    // A pipe may accept fewer bytes than offered, so the rest is sent in further rounds.
    while (done < text.size()) {
      const ssize_t n = write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) _exit(1);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  // While the parent held this end open, its read below would never see end-of-file.
  close(fds[1]);
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) run.text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  rusage ru{};
  // Waits only once the pipe is drained: a child with more text than the pipe holds would block in
  // write and never exit. wait4 reports this child's own usage.
  if (pid > 0 && wait4(pid, &run.status, 0, &ru) == pid) run.peak_kib = ru.ru_maxrss;
  return run;
}

std::string in_child(const std::function<std::string()> &work, int *status) {
  ChildRun run = run_child(work);
  *status = run.status;
  return std::move(run.text);
}

LockHolder::LockHolder(const std::string &path, int release_after_ms) {
  int ready[2], hold[2];
  if (pipe(ready) != 0 || pipe(hold) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    close(hold[1]);  // else the parent's close would never end the read below
    sqlite3 *db = nullptr;
    char ok = '0';
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK) {
      ok = '1';
    }
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    // Until the parent closes its end, or the time is up (poll's -1: never).
    pollfd fd{hold[0], POLLIN, 0};
    // A signal gives -1 and waits again; 0 (time up) or 1 (the parent's end closed) ends the loop.
    while (poll(&fd, 1, release_after_ms) < 0) {
    }
    _exit(0);  // the lock goes with the process; _exit keeps the temp folder
  }
  close(ready[1]);
  close(hold[0]);
  release_fd_ = hold[1];
  char ok = '0';
  // Blocks until the child has tried for the lock, so locked() is settled when the constructor
  // returns.
  locked_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == '1';
  close(ready[0]);
}

// Closing comes before waiting, since a child without a time limit exits only on that close. The
// -1 values make a second call, such as the destructor's, do nothing.
void LockHolder::release() {
  if (release_fd_ >= 0) {
    close(release_fd_);
    release_fd_ = -1;
  }
  if (pid_ > 0) {
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

}  // namespace fixture
