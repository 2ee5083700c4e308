#include "fault_vfs.h"

#include "vfs.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "sqlite3.h"

// The library's one-time set-up (its allocator counter); declared here rather
// than taken from a header of the library's internals.
namespace sqlr {
int start_sqlite();
}

namespace faults {
namespace {

sqlite3_vfs *g_real = nullptr;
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
  const long seen = ++g_seen;
  const long nth = g_nth.load();
  if (seen < nth || (seen > nth && !g_persistent.load())) return SQLITE_OK;
  ++g_injected;
  const int rc = g_rc.load();
  // An I/O error keeps the kind SQLite itself would name; SQLITE_FULL stays.
  return rc == SQLITE_IOERR ? own : rc;
}

struct File {
  sqlite3_file base;
  sqlite3_file *real;
};

sqlite3_file *real_of(sqlite3_file *f) { return reinterpret_cast<File *>(f)->real; }

int x_close(sqlite3_file *f) {
  sqlite3_file *r = real_of(f);
  const int rc = r->pMethods != nullptr ? r->pMethods->xClose(r) : SQLITE_OK;
  f->pMethods = nullptr;
  return rc;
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
int x_unlock(sqlite3_file *f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int x_check_reserved(sqlite3_file *f, int *out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int x_file_control(sqlite3_file *f, int op, void *arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file *f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device(sqlite3_file *f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int x_shm_map(sqlite3_file *f, int region, int size, int extend, void volatile **out) {
  if (const int rc = fault(Op::shm_map, SQLITE_IOERR_SHMMAP)) {
    *out = nullptr;
    return rc;
  }
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file *f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file *f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file *f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
int x_fetch(sqlite3_file *f, sqlite3_int64 off, int n, void **out) {
  return real_of(f)->pMethods->xFetch(real_of(f), off, n, out);
}
int x_unfetch(sqlite3_file *f, sqlite3_int64 off, void *p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), off, p);
}

const sqlite3_io_methods kMethods = {
    3,           x_close,        x_read,      x_write,      x_truncate,       x_sync,
    x_file_size, x_lock,         x_unlock,    x_check_reserved, x_file_control, x_sector_size,
    x_device,    x_shm_map,      x_shm_lock,  x_shm_barrier, x_shm_unmap,     x_fetch,
    x_unfetch,
};

int x_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *out_flags) {
  File *file = reinterpret_cast<File *>(f);
  file->real = reinterpret_cast<sqlite3_file *>(file + 1);
  file->base.pMethods = nullptr;
  if ((flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0) {
    if (const int rc = fault(Op::open_journal, SQLITE_CANTOPEN)) {
      return rc == SQLITE_CANTOPEN ? SQLITE_IOERR : rc;
    }
  }
  const int rc = g_real->xOpen(g_real, name, file->real, flags, out_flags);
  if (rc == SQLITE_OK || file->real->pMethods != nullptr) file->base.pMethods = &kMethods;
  return rc;
}

int x_delete(sqlite3_vfs *, const char *name, int sync_dir) {
  return g_real->xDelete(g_real, name, sync_dir);
}
int x_access(sqlite3_vfs *, const char *name, int flags, int *out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int x_full_pathname(sqlite3_vfs *, const char *name, int n, char *out) {
  return g_real->xFullPathname(g_real, name, n, out);
}

}  // namespace

const char *op_name(Op op) {
  static const char *const kNames[kOpCount] = {"xRead", "xWrite",     "xSync",   "xTruncate",
                                               "xFileSize", "xLock", "xShmMap", "xOpen(journal/WAL)"};
  return kNames[static_cast<int>(op)];
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlr::start_sqlite();
    g_real = sqlite3_vfs_find(nullptr);
    g_shim = *g_real;
    g_shim.zName = "sqlr-faults";
    g_shim.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
    g_shim.pNext = nullptr;
    g_shim.xOpen = x_open;
    g_shim.xDelete = x_delete;
    g_shim.xAccess = x_access;
    g_shim.xFullPathname = x_full_pathname;
    // Every other member (randomness, time, dlopen, system calls) is the
    // real VFS's own, which ignores its first argument.
    sqlite3_vfs_register(&g_shim, 1);
    // The library's own VFS goes over this one, as it goes over unix.
    sqlr::install_vfs();
  });
}

const char *real_vfs() { return g_real->zName; }

void arm(Op op, long nth, bool persistent, int rc) {
  g_op.store(-1);
  g_seen.store(0);
  g_injected.store(0);
  g_nth.store(nth);
  g_persistent.store(persistent);
  g_rc.store(rc);
  g_op.store(static_cast<int>(op));
}

void disarm() { g_op.store(-1); }

long injected() { return g_injected.load(); }

}  // namespace faults
