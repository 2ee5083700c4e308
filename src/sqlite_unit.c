/*
 * The library's SQLite: the amalgamation compiled unchanged, as one unit with
 * the few helpers below, which need to see inside a connection. Nothing here
 * is exported: the unit is compiled with hidden visibility like the rest.
 */
#include "sqlite3.c"

#include "sqlite_internals.h"

/*
 * sqlite3_interrupt sets a flag that SQLite clears only when a statement
 * starts or stops while no other statement of the connection is active. A
 * cursor keeps its statement active between pages, so a cancel sent while
 * nothing ran would stay set and stop the next, unrelated operation. The
 * operation frame calls this as it begins: a cancel that arrived before is
 * then lost, as it is on a connection without cursors.
 */
void sqlr_sqlite_forget_interrupt(sqlite3 *db) {
  if (!AtomicLoad(&db->u1.isInterrupted)) return;
  sqlite3_mutex_enter(db->mutex);
  if (db->nVdbeExec == 0) AtomicStore(&db->u1.isInterrupted, 0);
  sqlite3_mutex_leave(db->mutex);
}

int sqlr_sqlite_stmt_current(sqlite3_stmt *pStmt) {
  Vdbe *v = (Vdbe *)pStmt;
  sqlite3 *db = v->db;
  int current = 1;
  sqlite3_mutex_enter(db->mutex);
  for (int i = 0; i < v->nOp && current; i++) {
    const Op *op = &v->aOp[i];
    if (op->opcode != OP_Transaction || op->p5 == 0) continue;
    const Schema *s = op->p1 >= 0 && op->p1 < db->nDb ? db->aDb[op->p1].pSchema : 0;
    current = s != 0 && DbHasProperty(db, op->p1, DB_SchemaLoaded) &&
              s->schema_cookie == op->p3 && s->iGeneration == op->p4.i;
  }
  sqlite3_mutex_leave(db->mutex);
  return current;
}

void sqlr_sqlite_forget_files_in_child(void) { inodeList = 0; }

#include "sqlite_functions.c"

#include "sqlite_btree.h"
#include "sqlite_btree.c"
