/*
 * Sits between SQLite and the real VFS and makes chosen file calls fail on demand. A file opened
 * through x_open gets the kMethods table, whose x_ methods either ask fault() whether to fail or
 * go straight to the real file. The plan lives in process-wide atomics: arm() sets it and zeroes
 * the counts, fault() counts matching calls against it, and disarm() ends it. install() must run
 * before any of this can take effect.
 */
#include "fault_vfs.h"

#include <atomic>
#include <mutex>

#include "shim_vfs.h"
#include "sqlite3.h"

namespace faults {
namespace {

using shim::real_of;

// Static storage, because SQLite keeps a pointer to a registered VFS, not a copy.
sqlite3_vfs g_shim;

std::atomic<int> g_op{-1};  // the armed kind, -1 when disarmed
std::atomic<long> g_nth{0};
std::atomic<long> g_seen{0};
std::atomic<long> g_injected{0};
std::atomic<bool> g_persistent{false};
std::atomic<int> g_rc{SQLITE_IOERR};

// The result the call of op must give instead of its own, or SQLITE_OK to
// pass it through.
int fault(Op op, int own) {
  if (g_op.load() != static_cast<int>(op)) return SQLITE_OK;
  // The atomic increment gives concurrent calls distinct numbers. With nth 3, calls 1 and 2 pass
  // and call 3 fails; call 4 fails only if the fault is persistent.
  const long seen = ++g_seen;
  const long nth = g_nth.load();
  if (seen < nth || (seen > nth && !g_persistent.load())) return SQLITE_OK;
  ++g_injected;
  const int rc = g_rc.load();
  // An I/O error keeps the kind SQLite itself would name; SQLITE_FULL stays.
  return rc == SQLITE_IOERR ? own : rc;
}

int x_read(sqlite3_file *f, void *buf, int n, sqlite3_int64 off) {
  if (const int rc = fault(Op::read, SQLITE_IOERR_READ)) return rc;
  return real_of(f)->pMethods->xRead(real_of(f), buf, n, off);
}
int x_write(sqlite3_file *f, const void *buf, int n, sqlite3_int64 off) {
  if (const int rc = fault(Op::write, SQLITE_IOERR_WRITE)) return rc;
  return real_of(f)->pMethods->xWrite(real_of(f), buf, n, off);
}
int x_truncate(sqlite3_file *f, sqlite3_int64 size) {
  if (const int rc = fault(Op::truncate, SQLITE_IOERR_TRUNCATE)) return rc;
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
// A sync that passes does not reach the disk: these runs lose no power, and
// thousands of real syncs would make the sweep the disk's speed.
int x_sync(sqlite3_file *, int) { return fault(Op::sync, SQLITE_IOERR_FSYNC); }
int x_file_size(sqlite3_file *f, sqlite3_int64 *size) {
  if (const int rc = fault(Op::file_size, SQLITE_IOERR_FSTAT)) return rc;
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int x_lock(sqlite3_file *f, int level) {
  if (const int rc = fault(Op::lock, SQLITE_IOERR_LOCK)) return rc;
  return real_of(f)->pMethods->xLock(real_of(f), level);
}
int x_shm_map(sqlite3_file *f, int region, int size, int extend, void volatile **out) {
  // The output pointer is cleared on failure so that the caller is not left with a stale mapping.
  if (const int rc = fault(Op::shm_map, SQLITE_IOERR_SHMMAP)) {
    *out = nullptr;
    return rc;
  }
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
// Not counted: pages fetched through a memory map do not advance an armed Op::read.
int x_fetch(sqlite3_file *f, sqlite3_int64 off, int n, void **out) {
  return real_of(f)->pMethods->xFetch(real_of(f), off, n, out);
}
int x_unfetch(sqlite3_file *f, sqlite3_int64 off, void *p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), off, p);
}

// Version 3 is what lets SQLite use the shared-memory and fetch entries. The shim:: entries never
// consult fault().
const sqlite3_io_methods kMethods = {
    .iVersion = 3,
    .xClose = shim::close,
    .xRead = x_read,
    .xWrite = x_write,
    .xTruncate = x_truncate,
    .xSync = x_sync,
    .xFileSize = x_file_size,
    .xLock = x_lock,
    .xUnlock = shim::unlock,
    .xCheckReservedLock = shim::check_reserved,
    .xFileControl = shim::file_control,
    .xSectorSize = shim::sector_size,
    .xDeviceCharacteristics = shim::device,
    .xShmMap = x_shm_map,
    .xShmLock = shim::shm_lock,
    .xShmBarrier = shim::shm_barrier,
    .xShmUnmap = shim::shm_unmap,
    .xFetch = x_fetch,
    .xUnfetch = x_unfetch,
};

int x_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *out_flags) {
  // SQLite calls xClose after a failed open if pMethods is set, so it must be null before the
  // early return below.
  f->pMethods = nullptr;
  if ((flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0) {
    if (const int rc = fault(Op::open_journal, SQLITE_CANTOPEN)) {
      // An armed SQLITE_IOERR comes back from fault() as SQLITE_CANTOPEN and is returned as plain
      // SQLITE_IOERR; SQLITE_FULL passes unchanged.
      return rc == SQLITE_CANTOPEN ? SQLITE_IOERR : rc;
    }
  }
  return shim::open_real(name, f, sizeof(shim::File), flags, out_flags, &kMethods);
}

int x_delete(sqlite3_vfs *, const char *name, int sync_dir) {
  return shim::real()->xDelete(shim::real(), name, sync_dir);
}
int x_access(sqlite3_vfs *, const char *name, int flags, int *out) {
  return shim::real()->xAccess(shim::real(), name, flags, out);
}

}  // namespace

const char *op_name(Op op) {
  // Indexed by the enum's value, so the order must follow Op.
  static const char *const kNames[kOpCount] = {"xRead", "xWrite",     "xSync",   "xTruncate",
                                               "xFileSize", "xLock", "xShmMap", "xOpen(journal/WAL)"};
  return kNames[static_cast<int>(op)];
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    shim::install(&g_shim, "sqlr-faults", sizeof(shim::File), {x_open, x_delete, x_access});
  });
}

const char *real_vfs() { return shim::real()->zName; }

void arm(Op op, long nth, bool persistent, int rc) {
  // Disarmed first and given its kind last, so a call that sees the new kind also sees the new
  // settings and zeroed counts.
  g_op.store(-1);
  g_seen.store(0);
  g_injected.store(0);
  g_nth.store(nth);
  g_persistent.store(persistent);
  g_rc.store(rc);
  g_op.store(static_cast<int>(op));
}

// Leaves the counts alone, so injected() can still be read after the run.
void disarm() { g_op.store(-1); }

long injected() { return g_injected.load(); }

}  // namespace faults
