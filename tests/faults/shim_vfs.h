// What the two test VFSs (fault_vfs.cpp, power_vfs.cpp) share: the head of
// their file record, the file calls they pass through unchanged, the open of
// the real file, and their install as the default VFS under the library's
// own. One shim is installed per program.
#pragma once

#include <cstddef>

#include "sqlite3.h"

namespace shim {

// The head of a shim's file record. The real VFS's file follows the whole
// record, in the space SQLite allocates for the shim's szOsFile.
struct File {
  sqlite3_file base;
  sqlite3_file *real;
};

inline sqlite3_file *real_of(sqlite3_file *f) { return reinterpret_cast<File *>(f)->real; }

// File calls passed through to the real file.
int close(sqlite3_file *f);
int unlock(sqlite3_file *f, int level);
int check_reserved(sqlite3_file *f, int *out);
int file_control(sqlite3_file *f, int op, void *arg);
int sector_size(sqlite3_file *f);
int device(sqlite3_file *f);
int shm_lock(sqlite3_file *f, int offset, int n, int flags);
void shm_barrier(sqlite3_file *f);
int shm_unmap(sqlite3_file *f, int del);

// Opens name with the real VFS behind a shim record of record_size bytes; the
// file takes methods whenever the real one did, so that SQLite closes it.
int open_real(sqlite3_filename name, sqlite3_file *f, size_t record_size, int flags,
              int *out_flags, const sqlite3_io_methods *methods);

// The VFS calls a shim makes its own; every other member is the real VFS's,
// which ignores its first argument.
struct Calls {
  int (*open)(sqlite3_vfs *, sqlite3_filename, sqlite3_file *, int, int *);
  int (*remove)(sqlite3_vfs *, const char *, int);
  int (*access)(sqlite3_vfs *, const char *, int, int *);
};

// Starts the library (it configures SQLite's allocator, which must come
// before SQLite starts), registers vfs, a copy of the default VFS named name
// with the calls given and record_size bytes before the real file, as the
// default, and puts the library's own VFS over it, as it goes over unix.
// The caller runs it once.
void install(sqlite3_vfs *vfs, const char *name, size_t record_size, const Calls &calls);

// The VFS underneath, for the shim's own calls and for opening files with
// plain SQLite past the shim.
sqlite3_vfs *real();

}  // namespace shim
