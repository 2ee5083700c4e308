// The library's VFS and page-cache check.
//
// SQLite waits in places no interrupt reaches: between the retries of a WAL
// read mark it sleeps through xSleep, up to ten seconds in all, and a walk
// of a b-tree inside one virtual-table step (dbstat) or one instruction
// (count) fetches cached pages without ever reaching the progress handler.
// The VFS cuts the sleeps short and refuses new locks once the operation on
// the thread has stopped; the page cache refuses a page now and then once it
// has, which SQLite reports as out of memory and the library as the stop.
//
// The VFS also keeps two bounds of its own. Temporary files (a sort that
// spills, a materialized subquery) grow only so far in one operation, since
// a read-only call could otherwise fill the disk in seconds. And a
// connection writes its database, journal or WAL only inside sqlr_exec's
// statement (or its close's checkpoint, or the rollback of a hot journal),
// behind query_only, which keeps every other statement from trying.
#include "vfs.h"

#include <atomic>
#include <cstddef>
#include <ctime>

#include "clock.h"
#include "operation.h"
#include "stop.h"

namespace {

// Longest sleep between two looks at the stop, which is how late a cancel
// may end one of SQLite's pauses.
constexpr int kSleepSliceUs = 2000;

// The page cache looks at the stop once every so many fetches: a cached
// page costs tens of nanoseconds, so a stop is seen within microseconds,
// while the look itself (a clock read) stays out of every page's way.
constexpr uint32_t kFetchPoll = 256;

enum class Kind : uint8_t { other, guarded, temp };

// One open file: the unix VFS's file follows this header in the same block.
struct File {
  sqlite3_file base;
  Kind kind;
  // A main journal opened without being created is a hot journal being
  // rolled back; its database may be written meanwhile.
  bool rollback;
  // For a main journal, its database's file (NULL when not found).
  File *db;
  // For a database, how many of its hot journals are open for rollback.
  int rollbacks;
  // For a temporary file, its size as written so far.
  int64_t size;
};

constexpr size_t kRealOffset = (sizeof(File) + 15) & ~size_t{15};

sqlite3_file *real(sqlite3_file *f) {
  return reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(f) + kRealOffset);
}
File *as_file(sqlite3_file *f) { return reinterpret_cast<File *>(f); }

constinit sqlite3_vfs *g_root = nullptr;
constinit sqlite3_vfs g_vfs{};
constinit int64_t g_temp_limit = 0;
constinit sqlite3_pcache_methods2 g_base_cache{};


// Whether the temporary bytes may grow by n in this operation.
bool charge_temp(int64_t n) {
  if (n <= 0) return true;
  sqlr::Operation &op = sqlr::operation();
  if (op.temp_bytes + n > g_temp_limit) {
    op.temp_hit = true;
    return false;
  }
  op.temp_bytes += n;
  return true;
}

bool may_write(const File *p) {
  if (p->kind != Kind::guarded || sqlr::operation().writes_allowed) return true;
  const File *db = p->db != nullptr ? p->db : p;
  return db->rollbacks > 0 || p->rollback;
}

// --- the file's methods: each forwards to the unix file ---

int file_close(sqlite3_file *f) {
  File *p = as_file(f);
  if (p->rollback && p->db != nullptr) --p->db->rollbacks;
  sqlite3_file *r = real(f);
  return r->pMethods->xClose(r);
}

int file_read(sqlite3_file *f, void *buf, int n, sqlite3_int64 off) {
  sqlite3_file *r = real(f);
  return r->pMethods->xRead(r, buf, n, off);
}

int file_write(sqlite3_file *f, const void *buf, int n, sqlite3_int64 off) {
  File *p = as_file(f);
  if (!may_write(p)) return SQLITE_READONLY;
  if (p->kind == Kind::temp) {
    const int64_t end = off + n;
    if (end > p->size) {
      if (!charge_temp(end - p->size)) return SQLITE_FULL;
      p->size = end;
    }
  }
  sqlite3_file *r = real(f);
  return r->pMethods->xWrite(r, buf, n, off);
}

int file_truncate(sqlite3_file *f, sqlite3_int64 size) {
  File *p = as_file(f);
  if (!may_write(p)) return SQLITE_READONLY;
  sqlite3_file *r = real(f);
  const int rc = r->pMethods->xTruncate(r, size);
  if (rc == SQLITE_OK && p->kind == Kind::temp && size < p->size) p->size = size;
  return rc;
}

int file_sync(sqlite3_file *f, int flags) {
  sqlite3_file *r = real(f);
  return r->pMethods->xSync(r, flags);
}

int file_size(sqlite3_file *f, sqlite3_int64 *size) {
  sqlite3_file *r = real(f);
  return r->pMethods->xFileSize(r, size);
}

// Only taking a lock gives way to a stop: letting one go never does.
int file_lock(sqlite3_file *f, int level) {
  if (sqlr::operation_stopped()) return SQLITE_INTERRUPT;
  sqlite3_file *r = real(f);
  return r->pMethods->xLock(r, level);
}

int file_unlock(sqlite3_file *f, int level) {
  sqlite3_file *r = real(f);
  return r->pMethods->xUnlock(r, level);
}

int file_check_reserved(sqlite3_file *f, int *out) {
  sqlite3_file *r = real(f);
  return r->pMethods->xCheckReservedLock(r, out);
}

int file_control(sqlite3_file *f, int op, void *arg) {
  sqlite3_file *r = real(f);
  return r->pMethods->xFileControl(r, op, arg);
}

int file_sector_size(sqlite3_file *f) {
  sqlite3_file *r = real(f);
  return r->pMethods->xSectorSize(r);
}

int file_device_characteristics(sqlite3_file *f) {
  sqlite3_file *r = real(f);
  return r->pMethods->xDeviceCharacteristics(r);
}

int file_shm_map(sqlite3_file *f, int region, int size, int extend, void volatile **out) {
  sqlite3_file *r = real(f);
  return r->pMethods->xShmMap(r, region, size, extend, out);
}

// SQLite retries a WAL read mark held elsewhere a hundred times, sleeping
// between; a result other than busy ends the retries at once.
int file_shm_lock(sqlite3_file *f, int offset, int n, int flags) {
  if ((flags & SQLITE_SHM_LOCK) != 0 && sqlr::operation_stopped()) return SQLITE_INTERRUPT;
  sqlite3_file *r = real(f);
  return r->pMethods->xShmLock(r, offset, n, flags);
}

void file_shm_barrier(sqlite3_file *f) {
  sqlite3_file *r = real(f);
  r->pMethods->xShmBarrier(r);
}

int file_shm_unmap(sqlite3_file *f, int delete_flag) {
  sqlite3_file *r = real(f);
  return r->pMethods->xShmUnmap(r, delete_flag);
}

int file_fetch(sqlite3_file *f, sqlite3_int64 off, int n, void **out) {
  sqlite3_file *r = real(f);
  return r->pMethods->xFetch(r, off, n, out);
}

int file_unfetch(sqlite3_file *f, sqlite3_int64 off, void *p) {
  sqlite3_file *r = real(f);
  return r->pMethods->xUnfetch(r, off, p);
}

// One table per version of the unix file's methods, so that SQLite sees the
// same version (and so the same optional methods) through the wrapper.
constexpr sqlite3_io_methods methods_of_version(int version) {
  return sqlite3_io_methods{version,
                            file_close,
                            file_read,
                            file_write,
                            file_truncate,
                            file_sync,
                            file_size,
                            file_lock,
                            file_unlock,
                            file_check_reserved,
                            file_control,
                            file_sector_size,
                            file_device_characteristics,
                            version >= 2 ? file_shm_map : nullptr,
                            version >= 2 ? file_shm_lock : nullptr,
                            version >= 2 ? file_shm_barrier : nullptr,
                            version >= 2 ? file_shm_unmap : nullptr,
                            version >= 3 ? file_fetch : nullptr,
                            version >= 3 ? file_unfetch : nullptr};
}

constexpr sqlite3_io_methods kMethods[] = {methods_of_version(1), methods_of_version(2),
                                           methods_of_version(3)};

constexpr int kTempFlags = SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL |
                           SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TRANSIENT_DB;
constexpr int kGuardedFlags =
    SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL | SQLITE_OPEN_SUPER_JOURNAL;

// --- the VFS's methods ---

int vfs_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *out_flags) {
  File *p = as_file(f);
  p->base.pMethods = nullptr;
  p->kind = Kind::other;
  p->rollback = false;
  p->db = nullptr;
  p->rollbacks = 0;
  p->size = 0;
  if (name == nullptr || (flags & kTempFlags) != 0) {
    p->kind = Kind::temp;
  } else if ((flags & kGuardedFlags) != 0) {
    p->kind = Kind::guarded;
  }
  const bool journal = (flags & SQLITE_OPEN_MAIN_JOURNAL) != 0 && name != nullptr;
  // A journal is made only to write: outside the window none is, so no stray
  // journal is left beside the database by a write refused below.
  if (journal && (flags & SQLITE_OPEN_CREATE) != 0 && !sqlr::operation().writes_allowed) return SQLITE_READONLY;

  sqlite3_file *r = real(f);
  r->pMethods = nullptr;
  const int rc = g_root->xOpen(g_root, name, r, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (r->pMethods != nullptr) r->pMethods->xClose(r);
    return rc;
  }
  if (journal && (flags & SQLITE_OPEN_READWRITE) != 0 && (flags & SQLITE_OPEN_CREATE) == 0) {
    sqlite3_file *db = sqlite3_database_file_object(name);
    if (db != nullptr && db->pMethods != nullptr && db->pMethods->xClose == file_close) {
      p->db = as_file(db);
      p->rollback = true;
      ++p->db->rollbacks;
    }
  }
  int version = r->pMethods->iVersion;
  if (version < 1) version = 1;
  if (version > 3) version = 3;
  p->base.pMethods = &kMethods[version - 1];
  return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs *, const char *name, int sync_dir) {
  return g_root->xDelete(g_root, name, sync_dir);
}

int vfs_access(sqlite3_vfs *, const char *name, int flags, int *out) {
  return g_root->xAccess(g_root, name, flags, out);
}

int vfs_full_pathname(sqlite3_vfs *, const char *name, int n, char *out) {
  return g_root->xFullPathname(g_root, name, n, out);
}

void *vfs_dlopen(sqlite3_vfs *, const char *name) { return g_root->xDlOpen(g_root, name); }

void vfs_dlerror(sqlite3_vfs *, int n, char *out) { g_root->xDlError(g_root, n, out); }

void (*vfs_dlsym(sqlite3_vfs *, void *lib, const char *sym))(void) {
  return g_root->xDlSym(g_root, lib, sym);
}

void vfs_dlclose(sqlite3_vfs *, void *lib) { g_root->xDlClose(g_root, lib); }

int vfs_randomness(sqlite3_vfs *, int n, char *out) { return g_root->xRandomness(g_root, n, out); }

int64_t monotonic_us() { return sqlr::monotonic_ns() / 1000; }

// In slices, looking at the stop between them; SQLite only paces retries
// with the time it asked for, so a shorter sleep is never wrong. The slices
// run to a deadline, so that what each one oversleeps does not add up over
// SQLite's ten seconds of retries.
int vfs_sleep(sqlite3_vfs *, int us) {
  const int64_t until = monotonic_us() + us;
  while (!sqlr::operation_stopped()) {
    const int64_t left = until - monotonic_us();
    if (left <= 0) break;
    g_root->xSleep(g_root, static_cast<int>(left < kSleepSliceUs ? left : kSleepSliceUs));
  }
  return us;
}

int vfs_current_time(sqlite3_vfs *, double *out) { return g_root->xCurrentTime(g_root, out); }

int vfs_last_error(sqlite3_vfs *, int n, char *out) {
  return g_root->xGetLastError(g_root, n, out);
}

int vfs_current_time_int64(sqlite3_vfs *, sqlite3_int64 *out) {
  return g_root->xCurrentTimeInt64(g_root, out);
}

int vfs_set_system_call(sqlite3_vfs *, const char *name, sqlite3_syscall_ptr call) {
  return g_root->xSetSystemCall(g_root, name, call);
}

sqlite3_syscall_ptr vfs_get_system_call(sqlite3_vfs *, const char *name) {
  return g_root->xGetSystemCall(g_root, name);
}

const char *vfs_next_system_call(sqlite3_vfs *, const char *name) {
  return g_root->xNextSystemCall(g_root, name);
}

// --- the page cache: SQLite's own, with a look at the stop in xFetch ---

int cache_init(void *arg) { return g_base_cache.xInit(arg); }
void cache_shutdown(void *arg) { g_base_cache.xShutdown(arg); }
sqlite3_pcache *cache_create(int page_size, int extra, int purgeable) {
  return g_base_cache.xCreate(page_size, extra, purgeable);
}
void cache_size(sqlite3_pcache *c, int n) { g_base_cache.xCachesize(c, n); }
int cache_pagecount(sqlite3_pcache *c) { return g_base_cache.xPagecount(c); }

// Only a fetch that may create a page is refused: a lookup (flag 0) may be
// SQLite asking whether a page is cached while it rolls back, where "no"
// would be a lie. Every read of a page goes through a creating fetch.
sqlite3_pcache_page *cache_fetch(sqlite3_pcache *c, unsigned key, int create) {
  if (create != 0 && ++sqlr::operation().fetches % kFetchPoll == 0 && sqlr::operation_stopped()) {
    sqlr::note_refused_allocation();
    return nullptr;
  }
  return g_base_cache.xFetch(c, key, create);
}

void cache_unpin(sqlite3_pcache *c, sqlite3_pcache_page *page, int discard) {
  g_base_cache.xUnpin(c, page, discard);
}
void cache_rekey(sqlite3_pcache *c, sqlite3_pcache_page *page, unsigned from, unsigned to) {
  g_base_cache.xRekey(c, page, from, to);
}
void cache_truncate(sqlite3_pcache *c, unsigned limit) { g_base_cache.xTruncate(c, limit); }
void cache_destroy(sqlite3_pcache *c) { g_base_cache.xDestroy(c); }
void cache_shrink(sqlite3_pcache *c) { g_base_cache.xShrink(c); }

}  // namespace

namespace sqlr {

int install_vfs(int64_t temp_limit) {
  // The default one: unix, unless a test of the library's own registered a
  // VFS of its own beneath (and then calls this again, before any open).
  g_root = sqlite3_vfs_find(nullptr);
  if (g_root == nullptr) return SQLITE_ERROR;
  g_temp_limit = temp_limit;
  g_vfs.iVersion = g_root->iVersion < 3 ? g_root->iVersion : 3;
  g_vfs.szOsFile = static_cast<int>(kRealOffset) + g_root->szOsFile;
  g_vfs.mxPathname = g_root->mxPathname;
  g_vfs.zName = kVfsName;
  g_vfs.xOpen = vfs_open;
  g_vfs.xDelete = vfs_delete;
  g_vfs.xAccess = vfs_access;
  g_vfs.xFullPathname = vfs_full_pathname;
  g_vfs.xDlOpen = vfs_dlopen;
  g_vfs.xDlError = vfs_dlerror;
  g_vfs.xDlSym = vfs_dlsym;
  g_vfs.xDlClose = vfs_dlclose;
  g_vfs.xRandomness = vfs_randomness;
  g_vfs.xSleep = vfs_sleep;
  g_vfs.xCurrentTime = vfs_current_time;
  g_vfs.xGetLastError = vfs_last_error;
  if (g_vfs.iVersion >= 2) g_vfs.xCurrentTimeInt64 = vfs_current_time_int64;
  if (g_vfs.iVersion >= 3) {
    g_vfs.xSetSystemCall = vfs_set_system_call;
    g_vfs.xGetSystemCall = vfs_get_system_call;
    g_vfs.xNextSystemCall = vfs_next_system_call;
  }
  return sqlite3_vfs_register(&g_vfs, 0);
}

int install_page_cache() {
  int rc = sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &g_base_cache);
  if (rc != SQLITE_OK) return rc;
  const sqlite3_pcache_methods2 wrapped = {
      g_base_cache.iVersion, g_base_cache.pArg, cache_init,   cache_shutdown, cache_create,
      cache_size,            cache_pagecount,   cache_fetch,  cache_unpin,    cache_rekey,
      cache_truncate,        cache_destroy,     g_base_cache.xShrink != nullptr ? cache_shrink : nullptr};
  rc = sqlite3_config(SQLITE_CONFIG_PCACHE2, &wrapped);
  return rc;
}

bool temp_limit_hit() { return operation().temp_hit; }

void vfs_allow_writes(bool allowed) { operation().writes_allowed = allowed; }

}  // namespace sqlr
