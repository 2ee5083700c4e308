/*
 * Provides the pass-through half of a layered VFS: file calls are forwarded to a real file stored
 * right behind the shim's own record. install must run first, as it sets the g_real that open_real
 * and the other VFS calls depend on. open_real then places the real file and links it into the
 * record, and the forwarding calls follow that link.
 */
#include "shim_vfs.h"

#include "vfs.h"

// The library's one-time start of its SQLite (its allocator counter); declared here rather
// than taken from a header of the library's internals.
namespace sqlr {
int start_sqlite();
}

namespace shim {
namespace {

sqlite3_vfs *g_real = nullptr;

// Hands over the real VFS as first argument, not the shim's copy.
int full_pathname(sqlite3_vfs *, const char *name, int n, char *out) {
  return g_real->xFullPathname(g_real, name, n, out);
}

}  // namespace

int close(sqlite3_file *f) {
  sqlite3_file *r = real_of(f);
  // A real file without methods was never opened, so there is nothing to close.
  const int rc = r->pMethods != nullptr ? r->pMethods->xClose(r) : SQLITE_OK;
  f->pMethods = nullptr;
  return rc;
}
int unlock(sqlite3_file *f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int check_reserved(sqlite3_file *f, int *out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int file_control(sqlite3_file *f, int op, void *arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int sector_size(sqlite3_file *f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int device(sqlite3_file *f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int shm_lock(sqlite3_file *f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void shm_barrier(sqlite3_file *f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int shm_unmap(sqlite3_file *f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }

int open_real(sqlite3_filename name, sqlite3_file *f, size_t record_size, int flags,
              int *out_flags, const sqlite3_io_methods *methods) {
  File *file = reinterpret_cast<File *>(f);
  file->base.pMethods = nullptr;
  // Must be the record size given to install, or the real file would overrun SQLite's allocation.
  file->real = reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(f) + record_size);
  const int rc = g_real->xOpen(g_real, name, file->real, flags, out_flags);
  if (rc == SQLITE_OK || file->real->pMethods != nullptr) file->base.pMethods = methods;
  return rc;
}

void install(sqlite3_vfs *vfs, const char *name, size_t record_size, const Calls &calls) {
  sqlr::start_sqlite();
  // Looked up before registering, while the default is still the VFS to wrap.
  g_real = sqlite3_vfs_find(nullptr);
  *vfs = *g_real;
  vfs->zName = name;
  // Room for both: a 32-byte record before a 120-byte real file needs 152 bytes, with the real
  // file at byte 32.
  vfs->szOsFile = static_cast<int>(record_size) + g_real->szOsFile;
  vfs->pNext = nullptr;
  vfs->xOpen = calls.open;
  vfs->xDelete = calls.remove;
  vfs->xAccess = calls.access;
  vfs->xFullPathname = full_pathname;
  sqlite3_vfs_register(vfs, 1);
  sqlr::install_vfs();
}

sqlite3_vfs *real() { return g_real; }

}  // namespace shim
