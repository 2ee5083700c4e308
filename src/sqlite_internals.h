// Helpers compiled inside the library's SQLite unit (sqlite_unit.c), for what
// the public interface of SQLite cannot do.
#ifndef SQLR_SQLITE_INTERNALS_H
#define SQLR_SQLITE_INTERNALS_H

#include "sqlite3.h"

#ifdef __cplusplus
extern "C" {
#endif

// Clears a pending sqlite3_interrupt of a connection on which no statement
// is running at the moment (a cursor's statement may be open between pages).
void sqlr_sqlite_forget_interrupt(sqlite3 *db);

#ifdef __cplusplus
}
#endif

#endif  // SQLR_SQLITE_INTERNALS_H
