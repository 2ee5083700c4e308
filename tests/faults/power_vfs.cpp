#include "power_vfs.h"

#include "vfs.h"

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

#include "sqlite3.h"

namespace sqlr {
int start_sqlite();
}

namespace power {
namespace {

constexpr int64_t kSector = 512;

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

sqlite3_vfs *g_real = nullptr;
sqlite3_vfs g_shim;
std::mutex g_mu;
std::map<std::string, Pending> g_files;  // by full path
std::atomic<long> g_countdown{-1};
std::atomic<bool> g_dead{false};
std::atomic<long> g_syncs{0};
bool g_lose_deletes = false;
// Files deleted since the last journal sync, with what they held.
std::map<std::string, std::string> g_deleted;

struct File {
  sqlite3_file base;
  sqlite3_file *real;
  const char *path;  // SQLite's name, valid while the file is open
  int flags;
};

sqlite3_file *real_of(sqlite3_file *f) { return reinterpret_cast<File *>(f)->real; }
File *file_of(sqlite3_file *f) { return reinterpret_cast<File *>(f); }

// Counts a write or sync towards the loss; true when the power is out.
bool out_at_this_one() {
  if (g_dead.load()) return true;
  long c = g_countdown.load();
  if (c < 0) return false;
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
  std::string bytes(static_cast<size_t>(std::min(kSector, size - from)), '\0');
  if (r->pMethods->xRead(r, bytes.data(), static_cast<int>(bytes.size()), from) != SQLITE_OK) {
    return {};
  }
  return bytes;
}

Pending &pending_of(File *f) {
  auto it = g_files.find(f->path);
  if (it == g_files.end()) {
    it = g_files.emplace(f->path, Pending{}).first;
    it->second.synced_size = size_of(f->real);
  }
  return it->second;
}

int x_close(sqlite3_file *f) {
  sqlite3_file *r = real_of(f);
  const int rc = r->pMethods != nullptr ? r->pMethods->xClose(r) : SQLITE_OK;
  f->pMethods = nullptr;
  return rc;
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
  const int64_t size = size_of(file->real);
  for (int64_t s = off / kSector; s <= (off + n - 1) / kSector; ++s) {
    if (p.base.count(s) == 0) p.base.emplace(s, read_sector(file->real, s, size));
  }
  p.writes.push_back(Write{off, std::string(static_cast<const char *>(buf), static_cast<size_t>(n))});
  return file->real->pMethods->xWrite(file->real, buf, n, off);
}
int x_truncate(sqlite3_file *f, sqlite3_int64 size) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_dead.load()) return SQLITE_IOERR_TRUNCATE;
  File *file = file_of(f);
  const int rc = file->real->pMethods->xTruncate(file->real, size);
  if (rc != SQLITE_OK) return rc;
  // Taken as durable at once: nothing past the new end comes back.
  Pending &p = pending_of(file);
  p.synced_size = std::min<int64_t>(p.synced_size, size);
  for (auto it = p.base.begin(); it != p.base.end();) {
    const int64_t from = it->first * kSector;
    if (from >= size) {
      it->second.clear();
    } else if (from + static_cast<int64_t>(it->second.size()) > size) {
      it->second.resize(static_cast<size_t>(size - from));
    }
    ++it;
  }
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
  p.synced_size = size_of(file->real);
  if ((file->flags & SQLITE_OPEN_MAIN_JOURNAL) != 0) g_deleted.clear();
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
  if (g_dead.load()) {
    *out = nullptr;
    return SQLITE_IOERR_SHMMAP;
  }
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file *f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file *f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file *f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
int x_fetch(sqlite3_file *, sqlite3_int64, int, void **out) {
  // Pages read through a mapping would bypass the kept writes' bookkeeping.
  *out = nullptr;
  return SQLITE_OK;
}
int x_unfetch(sqlite3_file *, sqlite3_int64, void *) { return SQLITE_OK; }

const sqlite3_io_methods kMethods = {
    3,           x_close,        x_read,      x_write,      x_truncate,       x_sync,
    x_file_size, x_lock,         x_unlock,    x_check_reserved, x_file_control, x_sector_size,
    x_device,    x_shm_map,      x_shm_lock,  x_shm_barrier, x_shm_unmap,     x_fetch,
    x_unfetch,
};

int x_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *out_flags) {
  File *file = file_of(f);
  file->real = reinterpret_cast<sqlite3_file *>(file + 1);
  file->base.pMethods = nullptr;
  file->path = name != nullptr ? name : "";
  file->flags = flags;
  if (g_dead.load()) return SQLITE_IOERR;
  const int rc = g_real->xOpen(g_real, name, file->real, flags, out_flags);
  if (rc == SQLITE_OK || file->real->pMethods != nullptr) file->base.pMethods = &kMethods;
  return rc;
}

int x_delete(sqlite3_vfs *, const char *name, int sync_dir) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_dead.load()) return SQLITE_IOERR_DELETE;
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
  const int rc = g_real->xDelete(g_real, name, sync_dir);
  if (rc == SQLITE_OK) g_files.erase(name);
  return rc;
}
int x_access(sqlite3_vfs *, const char *name, int flags, int *out) {
  if (g_dead.load()) return SQLITE_IOERR_ACCESS;
  return g_real->xAccess(g_real, name, flags, out);
}
int x_full_pathname(sqlite3_vfs *, const char *name, int n, char *out) {
  return g_real->xFullPathname(g_real, name, n, out);
}

// Writes the loss's outcome into one file, past SQLite.
void settle(const std::string &path, const Pending &p, std::mt19937_64 &rng, Loss &loss) {
  std::map<int64_t, std::string> sectors = p.base;
  int64_t size = p.synced_size;
  for (const Write &w : p.writes) {
    if (w.data.empty()) continue;
    ++loss.writes;
    const int choice = static_cast<int>(rng() % 3);
    if (choice == 1) {
      ++loss.dropped;
      continue;
    }
    if (choice == 0) ++loss.kept; else ++loss.torn;
    const int64_t end = w.off + static_cast<int64_t>(w.data.size());
    for (int64_t s = w.off / kSector; s <= (end - 1) / kSector; ++s) {
      if (choice == 2 && (rng() & 1) == 0) continue;
      const int64_t from = std::max(w.off, s * kSector);
      const int64_t to = std::min(end, (s + 1) * kSector);
      std::string &sector = sectors[s];
      const size_t need = static_cast<size_t>(to - s * kSector);
      if (sector.size() < need) sector.resize(need, '\0');
      std::memcpy(sector.data() + (from - s * kSector), w.data.data() + (from - w.off),
                  static_cast<size_t>(to - from));
      size = std::max(size, to);
    }
  }
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return;
  for (const auto &[s, bytes] : sectors) {
    if (s * kSector >= size) continue;
    // Past what the sector held at the sync, the disk holds no written byte.
    std::string whole = bytes;
    whole.resize(std::min<size_t>(kSector, static_cast<size_t>(size - s * kSector)), '\0');
    if (::pwrite(fd, whole.data(), whole.size(), s * kSector) < 0) break;
  }
  if (::ftruncate(fd, size) != 0) {
    // The file keeps its length; the checks that follow will tell.
  }
  ::close(fd);
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlr::start_sqlite();
    g_real = sqlite3_vfs_find(nullptr);
    g_shim = *g_real;
    g_shim.zName = "sqlr-power";
    g_shim.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
    g_shim.pNext = nullptr;
    g_shim.xOpen = x_open;
    g_shim.xDelete = x_delete;
    g_shim.xAccess = x_access;
    g_shim.xFullPathname = x_full_pathname;
    sqlite3_vfs_register(&g_shim, 1);
    // The library's own VFS goes over this one, as it goes over unix.
    sqlr::install_vfs();
  });
}

const char *real_vfs() { return g_real->zName; }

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
