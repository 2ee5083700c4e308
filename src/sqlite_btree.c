/*
 * The catalog's reads below SQL (sqlite_btree.h), compiled inside the
 * library's SQLite unit after the amalgamation, whose static b-tree
 * functions they call.
 *
 * A walk goes the way sqlite3BtreeCount does (the count(*) of SQLite's own
 * program), page by page through the cursor, which checks each page as it
 * loads it (its kind, its cells' bounds, the depth); it differs in that it
 * keeps what it met when it is stopped, and asks whether to stop. The
 * count(*) opcode looks only at the interrupt flag and keeps nothing.
 */

/* Index cursors differ from table cursors only in having key information,
 * which nothing on the paths taken here reads: every cursor opened on an
 * index b-tree points at this one. */
static KeyInfo sqlr_index_key;

/* The main database's b-tree, entered, in a read transaction; NULL with
 * *rc set when the connection holds none. */
static Btree *sqlr_enter_main(sqlite3 *db, int *rc) {
  Btree *p;
  sqlite3_mutex_enter(db->mutex);
  p = db->nDb > 0 ? db->aDb[0].pBt : 0;
  if (p != 0) {
    sqlite3BtreeEnter(p);
    if (sqlite3BtreeTxnState(p) != SQLITE_TXN_NONE) return p;
    sqlite3BtreeLeave(p);
  }
  sqlite3_mutex_leave(db->mutex);
  *rc = SQLITE_MISUSE;
  return 0;
}

static void sqlr_leave_main(sqlite3 *db, Btree *p) {
  sqlite3BtreeLeave(p);
  sqlite3_mutex_leave(db->mutex);
}

static BtCursor *sqlr_open_cursor(Btree *p, uint32_t root, int index, int *rc) {
  BtCursor *cur = (BtCursor *)sqlite3MallocZero(sqlite3BtreeCursorSize());
  if (cur == 0) {
    *rc = SQLITE_NOMEM;
    return 0;
  }
  *rc = sqlite3BtreeCursor(p, (Pgno)root, 0, index ? &sqlr_index_key : 0, cur);
  return cur;
}

static void sqlr_close_cursor(BtCursor *cur) {
  if (cur == 0) return;
  sqlite3BtreeCloseCursor(cur);
  sqlite3_free(cur);
}

/* The overflow pages the cells of a page claim, from each cell's payload
 * size: the chains themselves are not read. */
static int64_t sqlr_overflow_pages(MemPage *page) {
  const int64_t per_page = (int64_t)page->pBt->usableSize - 4;
  int64_t pages = 0;
  u16 i;
  if (per_page <= 0) return 0;
  for (i = 0; i < page->nCell; i++) {
    CellInfo info;
    page->xParseCell(page, findCell(page, i), &info);
    if (info.nPayload > info.nLocal) {
      pages += ((int64_t)info.nPayload - info.nLocal + per_page - 1) / per_page;
    }
  }
  return pages;
}

/* Pages between two questions to stop(): a page already cached costs well
 * under a microsecond, one read from the file a few. */
#define SQLR_WALK_POLL 16

int sqlr_sqlite_btree_walk(sqlite3 *db, uint32_t root, int index, int overflow,
                           int (*stop)(void *), void *arg, sqlr_btree_tally *tally) {
  int rc = SQLITE_OK;
  Btree *p = sqlr_enter_main(db, &rc);
  BtCursor *cur;
  unsigned polled = 0;
  if (p == 0) return rc;
  cur = sqlr_open_cursor(p, root, index, &rc);
  if (rc == SQLITE_OK) rc = moveToRoot(cur);
  if (rc == SQLITE_EMPTY) {
    tally->pages += 1;
    rc = SQLITE_DONE;
  }
  while (rc == SQLITE_OK) {
    MemPage *page = cur->pPage;
    int ix;
    if (AtomicLoad(&db->u1.isInterrupted) ||
        (++polled % SQLR_WALK_POLL == 0 && stop != 0 && stop(arg))) {
      rc = SQLITE_INTERRUPT;
      break;
    }
    tally->pages += 1;
    if (page->leaf || !page->intKey) tally->entries += page->nCell;
    if (overflow) tally->overflow += sqlr_overflow_pages(page);
    if (page->leaf) {
      /* Up to the first parent with a child not yet walked. */
      for (;;) {
        if (cur->iPage == 0) {
          rc = SQLITE_DONE;
          break;
        }
        moveToParent(cur);
        if (cur->ix < cur->pPage->nCell) break;
      }
      if (rc != SQLITE_OK) break;
      cur->ix++;
      page = cur->pPage;
    }
    ix = cur->ix;
    if (ix == page->nCell) {
      rc = moveToChild(cur, get4byte(&page->aData[page->hdrOffset + 8]));
    } else {
      rc = moveToChild(cur, get4byte(findCell(page, ix)));
    }
  }
  sqlr_close_cursor(cur);
  sqlr_leave_main(db, p);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

/* xorshift32: the paths need no more than spread, and the same every time. */
static uint32_t sqlr_next_random(uint32_t *state) {
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *state = x;
  return x;
}

int sqlr_sqlite_btree_probe(sqlite3 *db, uint32_t root, int index, int paths, uint32_t seed,
                            sqlr_btree_shape *shape) {
  int rc = SQLITE_OK;
  Btree *p = sqlr_enter_main(db, &rc);
  BtCursor *cur;
  double entries = 0, pages = 0;
  int done = 0, depth = 0;
  uint32_t state = seed != 0 ? seed : 0x9e3779b9u;
  shape->entries = shape->pages = 0;
  shape->depth = 0;
  shape->exact = 0;
  if (p == 0) return rc;
  cur = sqlr_open_cursor(p, root, index, &rc);
  for (; rc == SQLITE_OK && done < paths; done++) {
    double weight = 1;
    int level = 0;
    rc = moveToRoot(cur);
    if (rc == SQLITE_EMPTY) {
      rc = SQLITE_OK;
      shape->pages = 1;
      shape->depth = 1;
      shape->exact = 1;
      break;
    }
    while (rc == SQLITE_OK) {
      MemPage *page = cur->pPage;
      uint32_t child;
      pages += weight;
      level++;
      if (page->leaf || !page->intKey) entries += weight * page->nCell;
      if (page->leaf) break;
      if (AtomicLoad(&db->u1.isInterrupted)) {
        rc = SQLITE_INTERRUPT;
        break;
      }
      child = sqlr_next_random(&state) % ((uint32_t)page->nCell + 1);
      weight *= (double)page->nCell + 1;
      cur->ix = (u16)child;
      rc = moveToChild(cur, child == page->nCell ? get4byte(&page->aData[page->hdrOffset + 8])
                                                 : get4byte(findCell(page, child)));
    }
    if (level > depth) depth = level;
    if (rc == SQLITE_OK && level == 1) {
      /* The root is the only page: its figures are the b-tree's. */
      done = 1;
      shape->exact = 1;
      break;
    }
  }
  sqlr_close_cursor(cur);
  sqlr_leave_main(db, p);
  if (rc == SQLITE_OK && shape->pages == 0 && done > 0) {
    shape->entries = entries / done;
    shape->pages = pages / done;
    shape->depth = depth;
  }
  return rc;
}

int sqlr_sqlite_trigger_kind(sqlite3 *db, const char *name, char *timing, char *event,
                             const char **table) {
  int found = 0;
  *table = 0;
  sqlite3_mutex_enter(db->mutex);
  if (db->nDb > 0 && db->aDb[0].pSchema != 0) {
    const Trigger *t = (const Trigger *)sqlite3HashFind(&db->aDb[0].pSchema->trigHash, name);
    if (t != 0) {
      const Table *on = sqlite3FindTable(db, t->table, "main");
      found = 1;
      /* SQLite keeps INSTEAD OF as BEFORE, which only a view's triggers can be. */
      *timing = t->tr_tm == TRIGGER_AFTER ? 'A' : (on != 0 && IsView(on)) ? 'I' : 'B';
      *event = t->op == TK_INSERT ? 'I' : t->op == TK_UPDATE ? 'U' : 'D';
      *table = on != 0 ? on->zName : t->table;
    }
  }
  sqlite3_mutex_leave(db->mutex);
  return found;
}

int sqlr_sqlite_table_facts(sqlite3 *db, const char *name, sqlr_table_facts *facts) {
  int found = 0;
  memset(facts, 0, sizeof *facts);
  sqlite3_mutex_enter(db->mutex);
  {
    const Table *t = sqlite3FindTable(db, name, "main");
    if (t != 0) {
      found = 1;
      facts->view = IsView(t);
      facts->virtual_table = IsVirtual(t);
      facts->shadow = (t->tabFlags & TF_Shadow) != 0;
      facts->without_rowid = (t->tabFlags & TF_WithoutRowid) != 0;
      facts->strict = (t->tabFlags & TF_Strict) != 0;
      facts->root = IsOrdinaryTable(t) ? (uint32_t)t->tnum : 0;
      if (IsVirtual(t) && t->u.vtab.nArg > 0 && t->u.vtab.azArg[0] != 0) {
        sqlite3_snprintf((int)sizeof facts->module, facts->module, "%s", t->u.vtab.azArg[0]);
      }
      if (IsOrdinaryTable(t) && t->pCheck != 0) facts->checks = 1;
    }
  }
  sqlite3_mutex_leave(db->mutex);
  return found;
}

uint32_t sqlr_sqlite_index_root(sqlite3 *db, const char *name) {
  uint32_t root = 0;
  sqlite3_mutex_enter(db->mutex);
  {
    const Index *i = sqlite3FindIndex(db, name, "main");
    if (i != 0) root = (uint32_t)i->tnum;
  }
  sqlite3_mutex_leave(db->mutex);
  return root;
}

int sqlr_sqlite_schema_format(sqlite3 *db) {
  int format = 0;
  sqlite3_mutex_enter(db->mutex);
  if (db->nDb > 0 && db->aDb[0].pSchema != 0) format = db->aDb[0].pSchema->file_format;
  sqlite3_mutex_leave(db->mutex);
  return format;
}
