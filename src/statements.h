// Compiled read statements kept per handle, so that a statement asked for
// again skips its compile: at most kKeptStatements a handle and
// kKeptBytes of SQLite's memory in all, the least recently used going first.
// Each is reset and holds no bound value and no read transaction between
// calls. The frame takes them and gives them back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sqlite3.h"

namespace sqlr {

constexpr int kKeptStatements = 32;
constexpr int64_t kKeptBytes = int64_t{4} << 20;

// The handle's kept statement of exactly these bytes, taken out of the list
// (NULL when there is none): no other call can be handed it meanwhile.
sqlite3_stmt *take_statement(int32_t handle, const char *sql, size_t len);
// Keeps a statement of these bytes after its call: reset, its values
// cleared, then kept at the front of the list, or finalized when it cannot
// be kept (an EXPLAIN, or more than the whole budget).
void keep_statement(int32_t handle, const char *sql, size_t len, sqlite3_stmt *stmt);
// Finalizes every kept statement of the handle: at its close, and when
// memory ran out, since they are what can go first.
void drop_statements(int32_t handle);

}  // namespace sqlr
