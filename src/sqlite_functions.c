/*
 * Stoppable versions of the built-in SQL functions whose single call can do
 * unbounded work without allocating: LIKE and GLOB, instr, replace, the
 * two-argument trim family, two-argument unhex, json_patch/jsonb_patch, and
 * the json functions that look up many paths in one call (extract, remove,
 * set, insert, replace, array_insert, json_ and jsonb_), and FTS5's
 * snippet().
 *
 * SQLite notices a cancel or the time limit only between instructions of its
 * program (the progress handler, the interrupt flag) and, through the
 * library's allocator, at large allocations; one call of these functions is
 * one instruction and may allocate nothing while it works. Each version here
 * gives the same answer as the built-in on every input, asks the library
 * every few thousand steps whether its operation was stopped, and if so
 * fails with SQLITE_INTERRUPT, which the operation reports as the cancel or
 * the time-out it was. Where the built-in searches naively, the search here
 * is linear (memmem), or a lookup instead of a scan of a whole set.
 *
 * Not a unit of its own: sqlite_unit.c includes it after the amalgamation,
 * so that it can use SQLite's static helpers and structures; it includes
 * one file per family of functions (sqlite_functions_*.c) between the helpers
 * they share and their registration.
 */

/* glibc's memmem (Two-Way): declared here rather than through _GNU_SOURCE,
 * which would change how the amalgamation itself is compiled. */
void *memmem(const void *, size_t, const void *, size_t);

/* How many steps (a character compared, a byte counted, a label skipped)
 * pass between two looks at the stop. A look costs a clock read. */
#define SQLR_STEPS_PER_LOOK 4096
/* The span one memmem call searches before the stop is looked at again. */
#define SQLR_FIND_SPAN (8 << 20)
/* The span of a search's first memmem call. */
#define SQLR_FIND_FIRST_SPAN 4096

/* Set once by sqlr_sqlite_register_bounded; read by every call. */
static int (*sqlrStopCheck)(void) = 0;

/* A call whose text and blob arguments' sizes multiply to no more than this
 * is handed to the built-in itself: even its quadratic loops then end in
 * well under a millisecond, and the answer is the built-in's by
 * construction. The tests lower it to 0 to run the code here on every
 * input. */
#define SQLR_DIRECT_WORK (1 << 16)
static i64 sqlrDirectWork = SQLR_DIRECT_WORK;

/* Whether the call is small enough for the built-in: all of its first nArg
 * arguments are NULL, text or blob (reading a size converts nothing then)
 * and their sizes multiply to at most sqlrDirectWork. */
static int sqlrSmallCall(sqlite3_value **argv, int nArg){
  i64 nWork = 1;
  i64 nLimit = AtomicLoad(&sqlrDirectWork);
  int i;
  for(i=0; i<nArg; i++){
    int t = sqlite3_value_type(argv[i]);
    if( t==SQLITE_NULL ) return 1;
    if( t!=SQLITE_TEXT && t!=SQLITE_BLOB ) return 0;
    nWork *= 1 + (i64)sqlite3_value_bytes(argv[i]);
    if( nWork>nLimit ) return 0;
  }
  return 1;
}

typedef struct SqlrBudget SqlrBudget;
struct SqlrBudget {
  u64 nStep;      /* Steps since the last look at the stop */
  int stopped;    /* The stop was seen: give up */
};

/* Counts n steps; true once the operation is stopped. */
static int sqlrSpend(SqlrBudget *b, u64 n){
  b->nStep += n;
  if( b->nStep>=SQLR_STEPS_PER_LOOK && !b->stopped ){
    int (*xStopped)(void) = AtomicLoad(&sqlrStopCheck);
    b->nStep = 0;
    if( xStopped && xStopped() ) b->stopped = 1;
  }
  return b->stopped;
}

static void sqlrResultStopped(sqlite3_context *ctx){
  sqlite3_result_error_code(ctx, SQLITE_INTERRUPT);
}

/* The functions, by family. */
#include "sqlite_functions_match.c"
#include "sqlite_functions_text.c"
#include "sqlite_functions_json.c"
#include "sqlite_functions_fts5.c"

/* ------------------------------------------------------------ registration */
typedef struct SqlrOverride SqlrOverride;
struct SqlrOverride {
  const char *zName;
  int nArg;
  void (*xFunc)(sqlite3_context*, int, sqlite3_value**);
};

static const SqlrOverride aSqlrOverride[] = {
  {"like",        2, sqlrLikeFunc},
  {"like",        3, sqlrLikeFunc},
  {"glob",        2, sqlrLikeFunc},
  {"instr",       2, sqlrInstrFunc},
  {"replace",     3, sqlrReplaceFunc},
  {"ltrim",       2, sqlrTrimFunc},
  {"rtrim",       2, sqlrTrimFunc},
  {"trim",        2, sqlrTrimFunc},
  {"unhex",       2, sqlrUnhexFunc},
  {"json_patch",  2, sqlrJsonPatchFunc},
  {"jsonb_patch", 2, sqlrJsonPatchFunc},
  {"json_extract", -1, sqlrJsonExtractFunc},
  {"jsonb_extract", -1, sqlrJsonExtractFunc},
  {"json_remove", -1, sqlrJsonRemoveFunc},
  {"jsonb_remove", -1, sqlrJsonRemoveFunc},
  {"json_replace", -1, sqlrJsonReplaceFunc},
  {"jsonb_replace", -1, sqlrJsonReplaceFunc},
  {"json_set", -1, sqlrJsonSetFunc},
  {"jsonb_set", -1, sqlrJsonSetFunc},
  {"json_insert", -1, sqlrJsonSetFunc},
  {"jsonb_insert", -1, sqlrJsonSetFunc},
  {"json_array_insert", -1, sqlrJsonSetFunc},
  {"jsonb_array_insert", -1, sqlrJsonSetFunc},
};

/* The built-in definition of a function, whatever the connection holds. */
static const FuncDef *sqlrBuiltin(const char *zName, int nArg){
  int nName = sqlite3Strlen30(zName);
  const FuncDef *p = sqlite3FunctionSearch(SQLITE_FUNC_HASH(zName[0], nName),
                                           zName);
  for(; p; p=p->pNext){
    if( p->nArg==nArg && (p->funcFlags & SQLITE_FUNC_ENCMASK)==SQLITE_UTF8 ){
      return p;
    }
  }
  return 0;
}

int sqlr_sqlite_bounded_count(void){
  return (int)ArraySize(aSqlrOverride);
}

const char *sqlr_sqlite_bounded_name(int i, int *pnArg){
  if( i<0 || i>=(int)ArraySize(aSqlrOverride) ) return 0;
  *pnArg = aSqlrOverride[i].nArg;
  return aSqlrOverride[i].zName;
}

long long sqlr_sqlite_set_direct_work(long long nWork){
  long long nOld = AtomicLoad(&sqlrDirectWork);
  AtomicStore(&sqlrDirectWork, (i64)nWork);
  return nOld;
}

int sqlr_sqlite_register_bounded(sqlite3 *db, int (*xStopped)(void)){
  int i;
  int rc = SQLITE_OK;
  AtomicStore(&sqlrStopCheck, xStopped);
  sqlite3_mutex_enter(db->mutex);
  for(i=0; rc==SQLITE_OK && i<(int)ArraySize(aSqlrOverride); i++){
    const SqlrOverride *o = &aSqlrOverride[i];
    const FuncDef *pBuiltin = sqlrBuiltin(o->zName, o->nArg);
    FuncDef *pDef;
    if( pBuiltin==0 ){
      rc = SQLITE_INTERNAL;
      sqlite3Error(db, rc);
      break;
    }
    /* The built-in's own user data: LIKE's compare rules (which the
    ** planner's LIKE optimization reads), trim's ends, json's flags. */
    rc = sqlite3_create_function_v2(db, o->zName, o->nArg,
             SQLITE_UTF8|SQLITE_DETERMINISTIC|SQLITE_INNOCUOUS,
             pBuiltin->pUserData, o->xFunc, 0, 0, 0);
    if( rc!=SQLITE_OK ) break;
    /* And its flags: SQLITE_FUNC_LIKE and _CASE let the planner use an
    ** index for a LIKE or GLOB prefix, as sqlite3RegisterLikeFunctions
    ** keeps them for the like() it registers; json's subtype and run-only
    ** flags make its arguments and result travel as the built-in's do. */
    pDef = sqlite3FindFunction(db, o->zName, o->nArg, SQLITE_UTF8, 0);
    if( pDef==0 || (pDef->funcFlags & SQLITE_FUNC_BUILTIN)!=0 ){
      rc = SQLITE_INTERNAL;
      sqlite3Error(db, rc);
      break;
    }
    pDef->funcFlags = pBuiltin->funcFlags & ~SQLITE_FUNC_BUILTIN;
  }
  if( rc==SQLITE_OK ){
    /* The connection's FTS5 is the user data of its fts5() function. */
    FuncDef *pFts5 = sqlite3FindFunction(db, "fts5", 1, SQLITE_UTF8, 0);
    if( pFts5==0 || pFts5->pUserData==0 ){
      rc = SQLITE_INTERNAL;
    }else{
      fts5_api *pApi = &((Fts5Global*)pFts5->pUserData)->api;
      rc = pApi->xCreateFunction(pApi, "snippet", 0, sqlrFts5SnippetFunction, 0);
    }
    /* FTS5 leaves the connection's error as it was: name the failure there,
    ** for the open's message. */
    if( rc!=SQLITE_OK ) sqlite3Error(db, rc);
  }
  sqlite3_mutex_leave(db->mutex);
  return rc;
}
