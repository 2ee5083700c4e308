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

// In a forked child, with SQLite's file-system mutex held: forgets the files
// the parent's connections have open. SQLite shares one record of each open
// file (its locks as this process holds them, a mutex, the WAL's shared
// memory) among the process's connections; the parent's records name locks
// the child does not hold, and their mutexes may be held by a parent's
// thread. The child's own connections then start records of their own.
void sqlr_sqlite_forget_files_in_child(void);

#ifdef __cplusplus
}
#endif

#endif  // SQLR_SQLITE_INTERNALS_H
