// A VFS registered as the default over the real one, so that the library's
// own SQLite (linked into this program from the same objects as libsqlr.so)
// opens every file through it. It passes every call through, counting the
// calls of one chosen kind, and fails the Nth of them: once, or that one
// and every later one.
#pragma once

#include <cstdint>

namespace faults {

enum class Op {
  read,
  write,
  sync,
  truncate,
  file_size,
  lock,
  shm_map,
  open_journal,  // xOpen of a rollback journal or a WAL
};
inline constexpr int kOpCount = 8;
const char *op_name(Op op);

// Initialises the library (it configures SQLite's allocator, which must come
// before SQLite starts) and then registers the shim as the default VFS. Safe
// to call more than once; every test calls it first.
void install();

// The VFS underneath, for opening files with plain SQLite past the shim.
const char *real_vfs();

// Fails the nth (1-based) call of op from now on with rc; with persistent,
// every later call of op fails too.
void arm(Op op, long nth, bool persistent, int rc);
void disarm();

// Faults injected since the last arm.
long injected();

}  // namespace faults
