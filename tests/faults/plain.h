// Looks at database files with plain SQLite, past any test VFS: the checks a
// test makes after a fault must not meet the fault themselves.
#pragma once

#include <cstdint>
#include <string>

namespace plain {

// The VFS the checks open files with; set once by the program's shim.
void use_vfs(const char *name);

// Every row of every table, in rowid order, hashed: two files with the same
// content give the same text. Opens the file read-write, so a hot journal
// is rolled back first as any later reader would.
std::string content(const std::string &path);

// PRAGMA integrity_check's rows joined with newlines: "ok" for a sound file.
std::string integrity(const std::string &path);

// The first column of the first row as an integer (INT64_MIN when none).
int64_t integer(const std::string &path, const std::string &sql);

// Runs a script; "" on success, else SQLite's message.
std::string run(const std::string &path, const std::string &script);

// Removes the file and its journal, WAL and shared-memory files.
void remove_db(const std::string &path);

// Copies a closed database file (no journal or WAL beside it) over dst.
void copy_db(const std::string &from, const std::string &to);

}  // namespace plain
