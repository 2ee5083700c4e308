// What the catalog reads of a file below SQL (sqlite_btree.c, compiled
// inside the library's SQLite unit): walks of one b-tree page by page that
// stop when told, random descents that estimate a b-tree's size, and the
// facts of a schema object SQLite parsed but no pragma reports.
//
// Every call reads the main database of db in the read transaction the
// connection holds at the time (the catalog's BEGIN, after a first read);
// with none it fails with SQLITE_MISUSE and reads nothing.
#ifndef SQLR_SQLITE_BTREE_H
#define SQLR_SQLITE_BTREE_H

#include <stdint.h>

#include "sqlite3.h"

#ifdef __cplusplus
extern "C" {
#endif

// What a walk has met so far: the b-tree's entries (a table's rows, an
// index's keys), its own pages, and the overflow pages its cells claim
// (counted only when asked for: it parses every cell).
typedef struct sqlr_btree_tally {
  int64_t entries;
  int64_t pages;
  int64_t overflow;
} sqlr_btree_tally;

// Walks every page of the b-tree rooted at page root (an index b-tree, or
// a WITHOUT ROWID table, when index is nonzero), adding what it meets to
// *tally as it goes. stop(arg) is asked every few pages and the
// connection's interrupt at every page. SQLITE_OK once the whole b-tree is
// walked; SQLITE_INTERRUPT when stop answered nonzero or the connection was
// interrupted, with *tally holding what the pages walked so far held;
// otherwise SQLite's error (SQLITE_CORRUPT for a page that does not belong
// where the b-tree points).
int sqlr_sqlite_btree_walk(sqlite3 *db, uint32_t root, int index, int overflow,
                           int (*stop)(void *), void *arg, sqlr_btree_tally *tally);

// The size of a b-tree estimated from descents along random paths from the
// root: the product of the fan-outs met on a path is an unbiased estimate
// of the pages on the level it reaches, and the cells there times that
// product of the entries held on that level. The paths follow from seed,
// so one file answers alike every time. exact is set when the root is the
// only page (the figures are then its own).
typedef struct sqlr_btree_shape {
  double entries;
  double pages;
  int depth;
  int exact;
} sqlr_btree_shape;

int sqlr_sqlite_btree_probe(sqlite3 *db, uint32_t root, int index, int paths, uint32_t seed,
                            sqlr_btree_shape *shape);

// A trigger's timing and event as SQLite parsed them: timing 'B'efore,
// 'A'fter or 'I'nstead of; event 'I'nsert, 'U'pdate or 'D'elete; and the
// name of its table as the schema stores the table's own (the trigger's
// text may spell it in other letter cases), valid until the schema is read
// again. 0 when the main schema has no trigger of that name.
int sqlr_sqlite_trigger_kind(sqlite3 *db, const char *name, char *timing, char *event,
                             const char **table);

// What the catalog asks of one table or view of the main schema, as SQLite
// parsed it: no pragma would answer these for a whole schema without a
// statement compiled per table.
typedef struct sqlr_table_facts {
  uint32_t root;      // its b-tree's root page (0 for a view or virtual table)
  int view;
  int virtual_table;
  int shadow;         // a shadow table of a virtual table's module
  int without_rowid;
  int strict;
  int checks;         // its declaration holds CHECK constraints (kept on writable connections only)
  char module[128];   // a virtual table's module, "" for other tables
} sqlr_table_facts;

// 0 when there is no such table or view.
int sqlr_sqlite_table_facts(sqlite3 *db, const char *name, sqlr_table_facts *facts);

// The root page of an index of the main schema, 0 when there is none.
uint32_t sqlr_sqlite_index_root(sqlite3 *db, const char *name);

// The schema format number of the main database's header (1 to 4).
int sqlr_sqlite_schema_format(sqlite3 *db);

#ifdef __cplusplus
}
#endif

#endif  // SQLR_SQLITE_BTREE_H
