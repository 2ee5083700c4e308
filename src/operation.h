// The operation running on this thread: one record per thread, started anew
// by Armed::arm for every operation (the open's probe included), and read by
// the rooms that act for the operation while SQLite runs on this thread: the
// stop (why it stopped), the allocator (what it holds), the VFS (its
// temporary files and whether it may write), the busy wait and the exec gate.
// Each field names its room; only that room writes it.
//
// Initial-exec TLS: the allocator and the page cache read it on every call,
// and a plain read of the thread's block costs no call into the loader.
#pragma once

#include <cstdint>

#include "registry.h"

namespace sqlr {

struct ExecGate;

struct Operation {
  // The slot whose operation is armed on this thread, or NULL (stop.cpp).
  sqlr_conn *slot = nullptr;

  // Why it stopped (stop.cpp): the time limit was seen past; the busy wait
  // gave up because the operation was stopped (SQLite reports that as a
  // locked database); a large allocation was refused because it was
  // stopped (SQLite reports that as out of memory).
  bool clock_stop = false;
  bool busy_stop = false;
  bool refused = false;
  // A budget for part of the operation (stop.cpp): the monotonic deadline
  // past which it stops as for a cancel (0: none), and the mark that it did.
  int64_t budget_ns = 0;
  bool budget_spent = false;

  // The allocator (bounds.cpp): the net bytes of SQLite's heap taken since
  // the operation began and the most it held, for its statistics; and the
  // mark that the handle's kept statements are being dropped to make room.
  bool dropping = false;
  int64_t live = 0;
  int64_t peak = 0;

  // The VFS (vfs.cpp): bytes written to temporary files and whether their
  // bound was hit; whether the database, journal or WAL may be written now
  // (set around sqlr_exec's statement and a close's checkpoint, which may
  // run outside an operation, so arming leaves it alone); the page cache's
  // count of fetches between two looks at the stop.
  int64_t temp_bytes = 0;
  bool temp_hit = false;
  bool writes_allowed = false;
  uint32_t fetches = 0;

  // The busy wait (busy.cpp): when the current wait for a lock began.
  int64_t wait_started_ns = 0;

  // The exec gate (exec_gate.cpp): the gate judging the statement sqlr_exec
  // compiles or runs on this thread, or NULL.
  ExecGate *gate = nullptr;
};

__attribute__((tls_model("initial-exec"))) inline constinit thread_local Operation t_operation{};

inline Operation &operation() { return t_operation; }

}  // namespace sqlr
