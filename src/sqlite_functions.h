// The stoppable built-in functions compiled inside the library's SQLite unit
// (sqlite_functions.c).
#ifndef SQLR_SQLITE_FUNCTIONS_H
#define SQLR_SQLITE_FUNCTIONS_H

#include "sqlite3.h"

#ifdef __cplusplus
extern "C" {
#endif

// Replaces, on db, the built-ins whose one call can run unbounded by their
// stoppable versions, with the built-ins' user data and flags. stopped is
// asked every few thousand steps (the same for every connection).
int sqlr_sqlite_register_bounded(sqlite3 *db, int (*stopped)(void));

// The functions replaced: how many, and the name and argument count of each.
int sqlr_sqlite_bounded_count(void);
const char *sqlr_sqlite_bounded_name(int i, int *n_arg);

// Calls whose sizes multiply to at most work go to the built-ins themselves
// (65536 unless changed); the tests set 0 to run the stoppable code always.
// Returns the bound it replaces.
long long sqlr_sqlite_set_direct_work(long long work);

#ifdef __cplusplus
}
#endif

#endif  // SQLR_SQLITE_FUNCTIONS_H
