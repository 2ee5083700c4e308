/*
 * Passes SQLite's file calls to the real VFS while remembering, per path, what each file held at
 * its last sync and the writes made since. arm() starts a countdown that writes and syncs step
 * down; at zero g_dead is set and the I/O calls defined here fail. lose() then rebuilds the files
 * from those records with seeded choices and clears g_dead. The expected order is install, arm,
 * work, close the handles, lose, reopen. g_mu guards the records, which are shared by all
 * connections.
 */
#include "power_vfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "shim_vfs.h"
#include "sqlite3.h"

namespace power {
namespace {

using shim::real_of;

constexpr int64_t kSector = 512;

// Holds its own copy of the bytes, since SQLite's buffer is only good during the call.
struct Write {
  int64_t off;
  std::string data;
};

// What a file held at its last sync, for the sectors written since, and the
// writes made since, in order.
struct Pending {
  int64_t synced_size = 0;
  std::map<int64_t, std::string> base;  // sector index -> its bytes then (short past the end)
  std::vector<Write> writes;
};

sqlite3_vfs g_shim;
std::mutex g_mu;
std::map<std::string, Pending> g_files;  // by full path
// Calls left until the loss; -1 means none is armed.
std::atomic<long> g_countdown{-1};
std::atomic<bool> g_dead{false};
std::atomic<long> g_syncs{0};
bool g_lose_deletes = false;
// Files deleted since the last journal sync, with what they held.
std::map<std::string, std::string> g_deleted;

// The head must come first: file_of and shim::real_of cast the same sqlite3_file pointer.
struct File {
  shim::File head;
  const char *path;  // SQLite's name, valid while the file is open
  int flags;
};

File *file_of(sqlite3_file *f) { return reinterpret_cast<File *>(f); }

// Counts a write or sync towards the loss; true when the power is out.
bool out_at_this_one() {
  if (g_dead.load()) return true;
  long c = g_countdown.load();
  if (c < 0) return false;
  // The call that brings the count to zero is the one that fails: after arm(3) two calls pass and
  // the third is lost. The separate load and store are sound only because both callers hold g_mu.
  if (--c == 0) {
    g_dead.store(true);
    g_countdown.store(-1);
    return true;
  }
  g_countdown.store(c);
  return false;
}

int64_t size_of(sqlite3_file *r) {
  sqlite3_int64 size = 0;
  if (r->pMethods->xFileSize(r, &size) != SQLITE_OK) return 0;
  return size;
}

// The bytes of one sector as the file holds them now (short at the end).
std::string read_sector(sqlite3_file *r, int64_t sector, int64_t size) {
  const int64_t from = sector * kSector;
  if (from >= size) return {};
  // Asks only for bytes that exist, because a short read is not SQLITE_OK and would lose the
  // sector. With a size of 1300, sector 2 starts at 1024 and gives 276 bytes.
  std::string bytes(static_cast<size_t>(std::min(kSector, size - from)), '\0');
  if (r->pMethods->xRead(r, bytes.data(), static_cast<int>(bytes.size()), from) != SQLITE_OK) {
    return {};
  }
  return bytes;
}

// Finds the file's record or starts one, taking its present size as the synced size. A writer must
// therefore call this before its bytes reach the real file.
Pending &pending_of(File *f) {
  auto it = g_files.find(f->path);
  if (it == g_files.end()) {
    it = g_files.emplace(f->path, Pending{}).first;
    it->second.synced_size = size_of(f->head.real);
  }
  return it->second;
}

int x_read(sqlite3_file *f, void *buf, int n, sqlite3_int64 off) {
  if (g_dead.load()) return SQLITE_IOERR_READ;
  return real_of(f)->pMethods->xRead(real_of(f), buf, n, off);
}
int x_write(sqlite3_file *f, const void *buf, int n, sqlite3_int64 off) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (out_at_this_one()) return SQLITE_IOERR_WRITE;
  File *file = file_of(f);
  Pending &p = pending_of(file);
  sqlite3_file *real = file->head.real;
  const int64_t size = size_of(real);
  // Saves each touched sector before the real write changes it. Only the first write since a sync
  // saves; a later one would store unsynced bytes as the synced state. A write of 4096 bytes at
  // 4096 covers sectors 8 to 15.
  for (int64_t s = off / kSector; s <= (off + n - 1) / kSector; ++s) {
    if (p.base.count(s) == 0) p.base.emplace(s, read_sector(real, s, size));
  }
  p.writes.push_back(Write{off, std::string(static_cast<const char *>(buf), static_cast<size_t>(n))});
  return real->pMethods->xWrite(real, buf, n, off);
}
int x_truncate(sqlite3_file *f, sqlite3_int64 size) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_dead.load()) return SQLITE_IOERR_TRUNCATE;
  File *file = file_of(f);
  const int rc = real_of(f)->pMethods->xTruncate(real_of(f), size);
  if (rc != SQLITE_OK) return rc;
  // Taken as durable at once: nothing past the new end comes back.
  Pending &p = pending_of(file);
  // The smaller size wins: a file synced at 4096, grown to 12288 and cut to 8192 still goes back
  // to 4096 if its writes are dropped.
  p.synced_size = std::min<int64_t>(p.synced_size, size);
  for (auto it = p.base.begin(); it != p.base.end();) {
    const int64_t from = it->first * kSector;
    if (from >= size) {
      // The emptied entry stays, recording that the sector has no synced bytes left.
      it->second.clear();
    } else if (from + static_cast<int64_t>(it->second.size()) > size) {
      it->second.resize(static_cast<size_t>(size - from));
    }
    ++it;
  }
  // Unsynced writes are cut the same way, so replaying them cannot grow the file past the
  // truncation. With a new size of 1300, a write at 1024 keeps 276 bytes, and one at 2048 becomes
  // empty and is skipped by settle.
  for (Write &w : p.writes) {
    if (w.off >= size) {
      w.data.clear();
    } else if (w.off + static_cast<int64_t>(w.data.size()) > size) {
      w.data.resize(static_cast<size_t>(size - w.off));
    }
  }
  return SQLITE_OK;
}
int x_sync(sqlite3_file *f, int flags) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (out_at_this_one()) return SQLITE_IOERR_FSYNC;
  // The loss is played out by lose(), not by the machine: what the file
  // holds now is what the sync made durable, with no real sync needed.
  (void)flags;
  File *file = file_of(f);
  Pending &p = pending_of(file);
  p.base.clear();
  p.writes.clear();
  p.synced_size = size_of(file->head.real);
  if ((file->flags & SQLITE_OPEN_MAIN_JOURNAL) != 0) g_deleted.clear();
  // Only completed syncs count; the one the power cuts short has returned above.
  ++g_syncs;
  return SQLITE_OK;
}
int x_file_size(sqlite3_file *f, sqlite3_int64 *size) {
  if (g_dead.load()) return SQLITE_IOERR_FSTAT;
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int x_lock(sqlite3_file *f, int level) {
  if (g_dead.load()) return SQLITE_IOERR_LOCK;
  return real_of(f)->pMethods->xLock(real_of(f), level);
}
int x_shm_map(sqlite3_file *f, int region, int size, int extend, void volatile **out) {
  if (g_dead.load()) {
    *out = nullptr;
    return SQLITE_IOERR_SHMMAP;
  }
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
// A null page with SQLITE_OK makes SQLite fall back to xRead.
int x_fetch(sqlite3_file *, sqlite3_int64, int, void **out) {
  // Pages read through a mapping would bypass the kept writes' bookkeeping.
  *out = nullptr;
  return SQLITE_OK;
}
int x_unfetch(sqlite3_file *, sqlite3_int64, void *) { return SQLITE_OK; }

// Close, unlock and the shared-memory lock calls go straight to the real file even with the power
// out, so a handle can be closed and its locks released before lose().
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
  File *file = file_of(f);
  // Null methods tell SQLite there is nothing to close when the open fails.
  f->pMethods = nullptr;
  file->path = name != nullptr ? name : "";
  file->flags = flags;
  if (g_dead.load()) return SQLITE_IOERR;
  return shim::open_real(name, f, sizeof(File), flags, out_flags, &kMethods);
}

int x_delete(sqlite3_vfs *, const char *name, int sync_dir) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_dead.load()) return SQLITE_IOERR_DELETE;
  // A delete asked for with a folder sync is durable at once. For others the bytes are read now,
  // as nothing could be read after the delete.
  if (g_lose_deletes && sync_dir == 0) {
    std::string bytes;
    if (const int fd = ::open(name, O_RDONLY); fd >= 0) {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
      ::close(fd);
    }
    g_deleted[name] = bytes;
  }
  const int rc = shim::real()->xDelete(shim::real(), name, sync_dir);
  // A new file under this name must start with a fresh record, not with the deleted file's
  // sectors.
  if (rc == SQLITE_OK) g_files.erase(name);
  return rc;
}
int x_access(sqlite3_vfs *, const char *name, int flags, int *out) {
  if (g_dead.load()) return SQLITE_IOERR_ACCESS;
  return shim::real()->xAccess(shim::real(), name, flags, out);
}

// Writes the loss's outcome into one file, past SQLite.
void settle(const std::string &path, const Pending &p, std::mt19937_64 &rng, Loss &loss) {
  // Starts from the synced sectors and lays the surviving writes over them in order, so a later
  // kept write wins over an earlier one.
  std::map<int64_t, std::string> sectors = p.base;
  int64_t size = p.synced_size;
  for (const Write &w : p.writes) {
    if (w.data.empty()) continue;
    ++loss.writes;
    // 0 keeps the write, 1 drops it and 2 tears it.
    const int choice = static_cast<int>(rng() % 3);
    if (choice == 1) {
      ++loss.dropped;
      continue;
    }
    if (choice == 0) ++loss.kept; else ++loss.torn;
    const int64_t end = w.off + static_cast<int64_t>(w.data.size());
    for (int64_t s = w.off / kSector; s <= (end - 1) / kSector; ++s) {
      // Each sector of a torn write has even odds, so a torn write may still land whole or not at
      // all.
      if (choice == 2 && (rng() & 1) == 0) continue;
      // Clips the write to this sector. For 200 bytes at 1000, sector 1 gets bytes 1000 to 1023 at
      // its offset 488, and sector 2 gets 1024 to 1199 at its start.
      const int64_t from = std::max(w.off, s * kSector);
      const int64_t to = std::min(end, (s + 1) * kSector);
      std::string &sector = sectors[s];
      const size_t need = static_cast<size_t>(to - s * kSector);
      if (sector.size() < need) sector.resize(need, '\0');
      std::memcpy(sector.data() + (from - s * kSector), w.data.data() + (from - w.off),
                  static_cast<size_t>(to - from));
      // Only sectors that survive extend the file; dropped ones leave the synced size alone.
      size = std::max(size, to);
    }
  }
  if (path.empty()) return;
  // Without O_CREAT, a file that is gone is not made again here.
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return;
  for (const auto &[s, bytes] : sectors) {
    if (s * kSector >= size) continue;
    // Past what the sector held at the sync, the disk holds no written byte.
    std::string whole = bytes;
    whole.resize(std::min<size_t>(kSector, static_cast<size_t>(size - s * kSector)), '\0');
    if (::pwrite(fd, whole.data(), whole.size(), s * kSector) < 0) break;
  }
  // The real file already grew with every write, so the tail left by dropped ones is cut off.
  if (::ftruncate(fd, size) != 0) {
    // The file keeps its length; the checks that follow will tell.
  }
  ::close(fd);
}

}  // namespace

void install() {
  static std::once_flag once;
  // A second install would find an already registered layer as the default and take it for the
  // real VFS.
  std::call_once(once, [] {
    shim::install(&g_shim, "sqlr-power", sizeof(File), {x_open, x_delete, x_access});
  });
}

const char *real_vfs() { return shim::real()->zName; }

void arm(long nth) {
  g_countdown.store(nth);
}

void lose_unsynced_deletes(bool on) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_lose_deletes = on;
  g_deleted.clear();
}

bool dead() { return g_dead.load(); }

long syncs() { return g_syncs.load(); }

Loss lose(uint64_t seed) {
  std::lock_guard<std::mutex> lock(g_mu);
  std::mt19937_64 rng(seed);
  Loss loss;
  // The map goes in path order, so the same seed and the same records give the same outcome.
  for (const auto &[path, p] : g_files) settle(path, p, rng, loss);
  for (const auto &[path, bytes] : g_deleted) {
    if ((rng() & 1) == 0) continue;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) continue;
    if (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
      ++loss.undeleted;
    }
    ::close(fd);
  }
  g_deleted.clear();
  g_files.clear();
  g_countdown.store(-1);
  g_dead.store(false);
  return loss;
}

}  // namespace power
