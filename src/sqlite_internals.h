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

// Whether a statement was compiled against the schema its connection holds
// now: the check its first step makes against the file, made against the
// schema in memory instead (which a statement that has run since has brought
// up to date). A statement that reads no database is always current.
int sqlr_sqlite_stmt_current(sqlite3_stmt *stmt);

#ifdef __cplusplus
}
#endif

#endif  // SQLR_SQLITE_INTERNALS_H
