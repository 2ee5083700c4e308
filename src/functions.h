// SQL functions of the library's own, registered on every connection before
// anything of the file is read.
#pragma once

#include "sqlite3.h"

namespace sqlr {

// Registers them on db; SQLite's result. They replace built-ins of the same
// name and argument count, so they must be in place before the first compile.
int register_functions(sqlite3 *db);

}  // namespace sqlr
