// The library's file layer and page-cache check: a VFS over SQLite's unix
// one that no wait outlasts a stop and no call fills the disk through, and a
// page cache over SQLite's own that gives up once the operation has stopped.
//
// Only SQLite's public interface is used here, so the tests compile this file
// against their own SQLite copy and drive it directly.
#pragma once

#include <cstdint>

#include "sqlite3.h"

namespace sqlr {

// The name connections are opened with (sqlite3_open_v2's last argument);
// the VFS is registered under it, never as the default.
inline constexpr const char kVfsName[] = "sqlr";

// Most bytes of temporary files (sorts, materialized subqueries, statement
// journals) one operation may add; past it the write fails with SQLITE_FULL.
// A sort writes about what it sorts once (1 GB of rows sorted in 3 s wrote
// 1003 MiB), so this lets sorts of about 2 GB through, while a sort of an
// endless query reaches it in seconds instead of writing on for the whole
// time limit (12 GB in 30 s).
inline constexpr int32_t kTempFilesLimitMiB = 2048;
inline constexpr int64_t kTempFilesLimit = int64_t{kTempFilesLimitMiB} << 20;

// Registers the VFS over SQLite's unix VFS, with the given bound on one
// operation's temporary bytes; after sqlite3_initialize, once.
int install_vfs(int64_t temp_limit = kTempFilesLimit);

// Installs the page cache wrapper over SQLite's default one; before
// sqlite3_initialize, once.
int install_page_cache();

// A write of a temporary file failed since the operation on this thread was
// armed, because its temporary bytes would pass the bound.
bool temp_limit_hit();

// Lets this thread's connections write their database, journal and WAL
// files (sqlr_exec's statement, a close's checkpoint); off, every such write
// is refused with SQLITE_READONLY, but for the rollback of a hot journal.
void vfs_allow_writes(bool allowed);

}  // namespace sqlr
