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
 * so that it can use SQLite's static helpers and structures.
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

/* ---------------------------------------------------------------- LIKE, GLOB
 * patternCompare as SQLite has it, with the budget spent at every call and
 * at every character of the string that a loop of its own visits (a call's
 * own walk of the pattern is bounded by the pattern's length, which
 * SQLITE_LIMIT_LIKE_PATTERN_LENGTH bounds). SQLR_MATCH_STOPPED
 * travels back up through the recursion like any other result that is not
 * SQLITE_NOMATCH. */
#define SQLR_MATCH_STOPPED 3

static int sqlrPatternCompare(
  const u8 *zPattern,
  const u8 *zString,
  const struct compareInfo *pInfo,
  u32 matchOther,
  SqlrBudget *b
){
  u32 c, c2;
  u32 matchOne = pInfo->matchOne;
  u32 matchAll = pInfo->matchAll;
  u8 noCase = pInfo->noCase;
  const u8 *zEscaped = 0;

  if( sqlrSpend(b, 1) ) return SQLR_MATCH_STOPPED;
  while( (c = Utf8Read(zPattern))!=0 ){
    if( c==matchAll ){
      while( (c=Utf8Read(zPattern)) == matchAll
             || (c == matchOne && matchOne!=0) ){
        if( c==matchOne && sqlite3Utf8Read(&zString)==0 ){
          return SQLITE_NOWILDCARDMATCH;
        }
      }
      if( c==0 ){
        return SQLITE_MATCH;
      }else if( c==matchOther ){
        if( pInfo->matchSet==0 ){
          c = sqlite3Utf8Read(&zPattern);
          if( c==0 ) return SQLITE_NOWILDCARDMATCH;
        }else{
          assert( matchOther<0x80 );
          while( *zString ){
            int bMatch = sqlrPatternCompare(&zPattern[-1],zString,pInfo,
                                            matchOther,b);
            if( bMatch!=SQLITE_NOMATCH ) return bMatch;
            SQLITE_SKIP_UTF8(zString);
          }
          return SQLITE_NOWILDCARDMATCH;
        }
      }
      if( c<0x80 ){
        char zStop[3];
        int bMatch;
        if( noCase ){
          zStop[0] = sqlite3Toupper(c);
          zStop[1] = sqlite3Tolower(c);
          zStop[2] = 0;
        }else{
          zStop[0] = c;
          zStop[1] = 0;
        }
        while(1){
          size_t nSkip = strcspn((const char*)zString, zStop);
          zString += nSkip;
          if( sqlrSpend(b, 1 + (nSkip>>6)) ) return SQLR_MATCH_STOPPED;
          if( zString[0]==0 ) break;
          zString++;
          bMatch = sqlrPatternCompare(zPattern,zString,pInfo,matchOther,b);
          if( bMatch!=SQLITE_NOMATCH ) return bMatch;
        }
      }else{
        int bMatch;
        while( (c2 = Utf8Read(zString))!=0 ){
          if( sqlrSpend(b, 1) ) return SQLR_MATCH_STOPPED;
          if( c2!=c ) continue;
          bMatch = sqlrPatternCompare(zPattern,zString,pInfo,matchOther,b);
          if( bMatch!=SQLITE_NOMATCH ) return bMatch;
        }
      }
      return SQLITE_NOWILDCARDMATCH;
    }
    if( c==matchOther ){
      if( pInfo->matchSet==0 ){
        c = sqlite3Utf8Read(&zPattern);
        if( c==0 ) return SQLITE_NOMATCH;
        zEscaped = zPattern;
      }else{
        u32 prior_c = 0;
        int seen = 0;
        int invert = 0;
        c = sqlite3Utf8Read(&zString);
        if( c==0 ) return SQLITE_NOMATCH;
        c2 = sqlite3Utf8Read(&zPattern);
        if( c2=='^' ){
          invert = 1;
          c2 = sqlite3Utf8Read(&zPattern);
        }
        if( c2==']' ){
          if( c==']' ) seen = 1;
          c2 = sqlite3Utf8Read(&zPattern);
        }
        while( c2 && c2!=']' ){
          if( c2=='-' && zPattern[0]!=']' && zPattern[0]!=0 && prior_c>0 ){
            c2 = sqlite3Utf8Read(&zPattern);
            if( c>=prior_c && c<=c2 ) seen = 1;
            prior_c = 0;
          }else{
            if( c==c2 ){
              seen = 1;
            }
            prior_c = c2;
          }
          c2 = sqlite3Utf8Read(&zPattern);
        }
        if( c2==0 || (seen ^ invert)==0 ){
          return SQLITE_NOMATCH;
        }
        continue;
      }
    }
    c2 = Utf8Read(zString);
    if( c==c2 ) continue;
    if( noCase  && sqlite3Tolower(c)==sqlite3Tolower(c2) && c<0x80 && c2<0x80 ){
      continue;
    }
    if( c==matchOne && zPattern!=zEscaped && c2!=0 ) continue;
    return SQLITE_NOMATCH;
  }
  return *zString==0 ? SQLITE_MATCH : SQLITE_NOMATCH;
}

/* likeFunc, with the compare above. */
static void sqlrLikeFunc(
  sqlite3_context *context,
  int argc,
  sqlite3_value **argv
){
  const unsigned char *zA, *zB;
  u32 escape;
  int nPat;
  sqlite3 *db = sqlite3_context_db_handle(context);
  struct compareInfo *pInfo = sqlite3_user_data(context);
  struct compareInfo backupInfo;

  if( sqlrSmallCall(argv, 2) ){
    likeFunc(context, argc, argv);
    return;
  }
  nPat = sqlite3_value_bytes(argv[0]);
  if( nPat > db->aLimit[SQLITE_LIMIT_LIKE_PATTERN_LENGTH] ){
    sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  if( argc==3 ){
    const unsigned char *zEsc = sqlite3_value_text(argv[2]);
    if( zEsc==0 ) return;
    if( sqlite3Utf8CharLen((char*)zEsc, -1)!=1 ){
      sqlite3_result_error(context,
          "ESCAPE expression must be a single character", -1);
      return;
    }
    escape = sqlite3Utf8Read(&zEsc);
    if( escape==pInfo->matchAll || escape==pInfo->matchOne ){
      memcpy(&backupInfo, pInfo, sizeof(backupInfo));
      pInfo = &backupInfo;
      if( escape==pInfo->matchAll ) pInfo->matchAll = 0;
      if( escape==pInfo->matchOne ) pInfo->matchOne = 0;
    }
  }else{
    escape = pInfo->matchSet;
  }
  zB = sqlite3_value_text(argv[0]);
  zA = sqlite3_value_text(argv[1]);
  if( zA && zB ){
    SqlrBudget b = {0, 0};
    int rc = sqlrPatternCompare(zB, zA, pInfo, escape, &b);
    if( rc==SQLR_MATCH_STOPPED ){
      sqlrResultStopped(context);
      return;
    }
    sqlite3_result_int(context, rc==SQLITE_MATCH);
  }
}

/* ------------------------------------------------------------ instr, replace
 * The first offset at or after `from` where the needle starts in the
 * haystack; -1 if none, -2 if the operation was stopped. memmem is linear in
 * both lengths; the haystack is searched in spans (each overlapping the next
 * by the needle's length less one) so that the stop is looked at between
 * them. A span is never shorter than the needle, so the overlaps add at most
 * as much again. */
static i64 sqlrFind(
  const u8 *zHay, i64 nHay,
  const u8 *zNeedle, i64 nNeedle,
  i64 from,
  SqlrBudget *b
){
  /* The first span is short and each one after a miss twice the last, up
  ** to SQLR_FIND_SPAN: a search that finds its match near the start (a
  ** replace of many matches) looks no further than it must, which also
  ** keeps a checking memmem (under the sanitizers) from looking over the
  ** whole rest of the haystack for every match. */
  i64 nSpan = nNeedle > SQLR_FIND_FIRST_SPAN ? nNeedle : SQLR_FIND_FIRST_SPAN;
  i64 pos = from;
  while( pos + nNeedle <= nHay ){
    i64 end = pos + nSpan + nNeedle - 1;
    const u8 *z;
    if( end > nHay ) end = nHay;
    z = memmem(zHay + pos, (size_t)(end - pos), zNeedle, (size_t)nNeedle);
    if( z ) return (i64)(z - zHay);
    if( sqlrSpend(b, (u64)(end - pos)) ) return -2;
    pos = end - nNeedle + 1;
    if( nSpan < SQLR_FIND_SPAN ) nSpan *= 2;
  }
  return -1;
}

/* instrFunc. SQLite's loop tries the needle at offset 0 and then, in text,
 * at every byte that does not continue a UTF-8 character (in a blob, at
 * every byte), counting the places tried; so a match counts as found where
 * it starts at such a place, and a needle that starts with a continuation
 * byte can only match at offset 0.
 *
 * Where one argument is a blob, both are read as text, a blob as text of the
 * database's encoding: in a UTF-16 file a blob of one byte becomes no text at
 * all. The loop then compares no bytes but still tests the needle's first
 * one, its terminator, so it stops at the haystack's first NUL (a character
 * of the text, or its terminator) rather than at offset 0. */
static void sqlrInstrFunc(
  sqlite3_context *context,
  int argc,
  sqlite3_value **argv
){
  const unsigned char *zHaystack;
  const unsigned char *zNeedle;
  int nHaystack;
  int nNeedle;
  int typeHaystack, typeNeedle;
  int N = 1;
  int isText;
  sqlite3_value *pC1 = 0;
  sqlite3_value *pC2 = 0;

  if( sqlrSmallCall(argv, 2) ){
    instrFunc(context, argc, argv);
    return;
  }
  UNUSED_PARAMETER(argc);
  typeHaystack = sqlite3_value_type(argv[0]);
  typeNeedle = sqlite3_value_type(argv[1]);
  if( typeHaystack==SQLITE_NULL || typeNeedle==SQLITE_NULL ) return;
  nHaystack = sqlite3_value_bytes(argv[0]);
  nNeedle = sqlite3_value_bytes(argv[1]);
  if( nNeedle>0 ){
    SqlrBudget b = {0, 0};
    i64 at;
    if( typeHaystack==SQLITE_BLOB && typeNeedle==SQLITE_BLOB ){
      zHaystack = sqlite3_value_blob(argv[0]);
      zNeedle = sqlite3_value_blob(argv[1]);
      isText = 0;
    }else if( typeHaystack!=SQLITE_BLOB && typeNeedle!=SQLITE_BLOB ){
      zHaystack = sqlite3_value_text(argv[0]);
      zNeedle = sqlite3_value_text(argv[1]);
      isText = 1;
    }else{
      pC1 = sqlite3_value_dup(argv[0]);
      zHaystack = sqlite3_value_text(pC1);
      if( zHaystack==0 ) goto endInstrOOM;
      nHaystack = sqlite3_value_bytes(pC1);
      pC2 = sqlite3_value_dup(argv[1]);
      zNeedle = sqlite3_value_text(pC2);
      if( zNeedle==0 ) goto endInstrOOM;
      nNeedle = sqlite3_value_bytes(pC2);
      isText = 1;
    }
    if( zNeedle==0 || (nHaystack && zHaystack==0) ) goto endInstrOOM;
    if( nNeedle>nHaystack ){
      N = 0;
    }else if( isText && (zNeedle[0]&0xc0)==0x80 ){
      N = memcmp(zHaystack, zNeedle, nNeedle)==0 ? 1 : 0;
    }else{
      if( nNeedle==0 ){
        /* Text always has its terminator, so the search for a NUL finds
        ** one at the latest there. */
        at = sqlrFind(zHaystack, (i64)nHaystack + 1, (const u8*)"", 1, 0, &b);
      }else{
        at = sqlrFind(zHaystack, nHaystack, zNeedle, nNeedle, 0, &b);
      }
      if( at==-2 ) goto endInstrStopped;
      if( at<0 ){
        N = 0;
      }else if( !isText ){
        N = (int)at + 1;
      }else{
        i64 i;
        for(i=1; i<=at; i++){
          if( (zHaystack[i]&0xc0)!=0x80 ) N++;
          if( (i & 0xfffff)==0 && sqlrSpend(&b, 1<<20) ) goto endInstrStopped;
        }
      }
    }
  }
  sqlite3_result_int(context, N);
endInstr:
  sqlite3_value_free(pC1);
  sqlite3_value_free(pC2);
  return;
endInstrOOM:
  sqlite3_result_error_nomem(context);
  goto endInstr;
endInstrStopped:
  sqlrResultStopped(context);
  goto endInstr;
}

/* replaceFunc: the same output, grown at the same substitutions to the same
 * sizes, but the next match found by memmem instead of a compare at every
 * byte. SQLite's scan takes the leftmost match and resumes after it, as a
 * search from the end of the last match does. */
static void sqlrReplaceFunc(
  sqlite3_context *context,
  int argc,
  sqlite3_value **argv
){
  const unsigned char *zStr;
  const unsigned char *zPattern;
  const unsigned char *zRep;
  unsigned char *zOut;
  int nStr;
  int nPattern;
  int nRep;
  i64 nOut;
  i64 i, j;
  unsigned cntExpand;
  SqlrBudget b = {0, 0};
  sqlite3 *db = sqlite3_context_db_handle(context);

  if( sqlrSmallCall(argv, 2) ){
    replaceFunc(context, argc, argv);
    return;
  }
  assert( argc==3 );
  UNUSED_PARAMETER(argc);
  zStr = sqlite3_value_text(argv[0]);
  if( zStr==0 ) return;
  nStr = sqlite3_value_bytes(argv[0]);
  zPattern = sqlite3_value_text(argv[1]);
  if( zPattern==0 ) return;
  if( zPattern[0]==0 ){
    sqlite3_result_text(context, (const char*)zStr, nStr, SQLITE_TRANSIENT);
    return;
  }
  nPattern = sqlite3_value_bytes(argv[1]);
  zRep = sqlite3_value_text(argv[2]);
  if( zRep==0 ) return;
  nRep = sqlite3_value_bytes(argv[2]);
  nOut = nStr + 1;
  zOut = contextMalloc(context, nOut);
  if( zOut==0 ){
    return;
  }
  cntExpand = 0;
  i = j = 0;
  while( i + nPattern <= nStr ){
    i64 at = sqlrFind(zStr, nStr, zPattern, nPattern, i, &b);
    if( at==-2 ) goto replaceStopped;
    if( at<0 ) break;
    memcpy(&zOut[j], &zStr[i], at - i);
    j += at - i;
    if( nRep>nPattern ){
      nOut += nRep - nPattern;
      if( nOut-1>db->aLimit[SQLITE_LIMIT_LENGTH] ){
        sqlite3_result_error_toobig(context);
        sqlite3_free(zOut);
        return;
      }
      cntExpand++;
      if( (cntExpand&(cntExpand-1))==0 ){
        u8 *zOld;
        zOld = zOut;
        zOut = sqlite3Realloc(zOut, (int)nOut + (nOut - nStr - 1));
        if( zOut==0 ){
          sqlite3_result_error_nomem(context);
          sqlite3_free(zOld);
          return;
        }
      }
    }
    memcpy(&zOut[j], zRep, nRep);
    j += nRep;
    i = at + nPattern;
    if( sqlrSpend(&b, 1 + ((u64)nRep>>6)) ) goto replaceStopped;
  }
  memcpy(&zOut[j], &zStr[i], nStr-i);
  j += nStr - i;
  zOut[j] = 0;
  sqlite3_result_text(context, (char*)zOut, j, sqlite3_free);
  return;
replaceStopped:
  sqlite3_free(zOut);
  sqlrResultStopped(context);
}

/* ---------------------------------------------------------------- trim(x, y)
 * SQLite splits the set into characters as SQLITE_SKIP_UTF8 does (a byte,
 * and after a byte of 0xc0 or more every continuation byte that follows)
 * and, at each end of the input, strips the first character of the set, in
 * the set's order, that the input starts (or ends) with. Here the set's
 * one-byte characters are a table and its longer ones a sorted array, each
 * holding the first position of the character in the set: the character
 * SQLite strips is the matching one of lowest position, and the ones that
 * can match are few (see the two loops). */
#define SQLR_NOT_IN_SET 0xffffffffu

typedef struct SqlrSetChar SqlrSetChar;
struct SqlrSetChar {
  u32 iOff;    /* Offset of the character in the set's text */
  u32 nLen;    /* Its length in bytes, 2 or more */
  u32 iPos;    /* Its position among the set's characters */
};

static int sqlrSetCharCmp(const u8 *zSet, const SqlrSetChar *a,
                          const u8 *z, u32 n){
  u32 m = a->nLen < n ? a->nLen : n;
  int c = memcmp(zSet + a->iOff, z, m);
  if( c ) return c;
  return a->nLen < n ? -1 : a->nLen > n ? 1 : 0;
}

static int sqlrSetCharOrder(const u8 *zSet, const SqlrSetChar *a,
                            const SqlrSetChar *b){
  int c = sqlrSetCharCmp(zSet, a, zSet + b->iOff, b->nLen);
  if( c ) return c;
  return a->iPos < b->iPos ? -1 : a->iPos > b->iPos;
}

/* A heap sort: in place, and the order needs the set's text, which qsort
** cannot be given. */
static void sqlrSiftDown(const u8 *zSet, SqlrSetChar *a, int i, int n){
  while( 1 ){
    int big = i, l = 2*i+1, r = 2*i+2;
    SqlrSetChar t;
    if( l<n && sqlrSetCharOrder(zSet, &a[l], &a[big])>0 ) big = l;
    if( r<n && sqlrSetCharOrder(zSet, &a[r], &a[big])>0 ) big = r;
    if( big==i ) return;
    t = a[i]; a[i] = a[big]; a[big] = t;
    i = big;
  }
}

static void sqlrSortSetChars(const u8 *zSet, SqlrSetChar *a, int n){
  int i;
  for(i=n/2-1; i>=0; i--) sqlrSiftDown(zSet, a, i, n);
  for(i=n-1; i>0; i--){
    SqlrSetChar t = a[0]; a[0] = a[i]; a[i] = t;
    sqlrSiftDown(zSet, a, 0, i);
  }
}

/* The position in the set of the n-byte character z, or SQLR_NOT_IN_SET. */
static u32 sqlrSetFind(const u8 *zSet, const SqlrSetChar *a, int nA,
                       const u8 *z, u32 n){
  int lo = 0, hi = nA - 1;
  while( lo<=hi ){
    int mid = lo + (hi-lo)/2;
    int c = sqlrSetCharCmp(zSet, &a[mid], z, n);
    if( c==0 ) return a[mid].iPos;
    if( c<0 ) lo = mid+1; else hi = mid-1;
  }
  return SQLR_NOT_IN_SET;
}

static void sqlrTrimFunc(
  sqlite3_context *context,
  int argc,
  sqlite3_value **argv
){
  const unsigned char *zIn;
  const unsigned char *zCharSet;
  unsigned int nIn;
  int flags;
  u32 aByte[256];               /* First position of each one-byte char */
  SqlrSetChar *aMulti = 0;      /* The longer chars, sorted, no repeats */
  int nMulti = 0;
  u32 nMaxLen = 1;              /* Longest char of the set */
  u32 nChar;
  const unsigned char *z;
  SqlrBudget b = {0, 0};

  if( sqlrSmallCall(argv, 2) ){
    trimFunc(context, argc, argv);
    return;
  }
  assert( argc==2 );
  UNUSED_PARAMETER(argc);
  if( sqlite3_value_type(argv[0])==SQLITE_NULL ){
    return;
  }
  zIn = sqlite3_value_text(argv[0]);
  if( zIn==0 ) return;
  nIn = (unsigned)sqlite3_value_bytes(argv[0]);
  if( (zCharSet = sqlite3_value_text(argv[1]))==0 ){
    return;
  }
  memset(aByte, 0xff, sizeof(aByte));
  for(z=zCharSet, nChar=0; *z; nChar++){
    const u8 *zStart = z;
    SQLITE_SKIP_UTF8(z);
    if( z - zStart == 1 ){
      if( aByte[*zStart]==SQLR_NOT_IN_SET ) aByte[*zStart] = nChar;
    }else{
      nMulti++;
    }
  }
  if( nMulti>0 ){
    int i, k;
    aMulti = sqlite3_malloc64(sizeof(aMulti[0]) * (u64)nMulti);
    if( aMulti==0 ){
      sqlite3_result_error_nomem(context);
      return;
    }
    for(z=zCharSet, nChar=0, i=0; *z; nChar++){
      const u8 *zStart = z;
      SQLITE_SKIP_UTF8(z);
      if( z - zStart > 1 ){
        aMulti[i].iOff = (u32)(zStart - zCharSet);
        aMulti[i].nLen = (u32)(z - zStart);
        aMulti[i].iPos = nChar;
        if( aMulti[i].nLen > nMaxLen ) nMaxLen = aMulti[i].nLen;
        i++;
      }
    }
    sqlrSortSetChars(zCharSet, aMulti, nMulti);
    /* Of equal characters SQLite always meets the first. */
    for(i=k=1; i<nMulti; i++){
      if( sqlrSetCharCmp(zCharSet, &aMulti[k-1],
                         zCharSet + aMulti[i].iOff, aMulti[i].nLen)!=0 ){
        aMulti[k++] = aMulti[i];
      }
    }
    nMulti = k;
  }
  if( nChar>0 ){
    flags = SQLITE_PTR_TO_INT(sqlite3_user_data(context));
    if( flags & 1 ){
      /* At a byte below 0xc0 only that byte can match; at a lead byte also
      ** the lead with the first k continuation bytes after it. */
      while( nIn>0 ){
        u32 best = aByte[zIn[0]];
        u32 len = 1;
        if( zIn[0]>=0xc0 && nMulti>0 ){
          u32 k;
          for(k=1; k<nMaxLen && k<nIn && (zIn[k]&0xc0)==0x80; k++){
            u32 at = sqlrSetFind(zCharSet, aMulti, nMulti, zIn, k+1);
            if( at<best ){ best = at; len = k+1; }
          }
          if( sqlrSpend(&b, (u64)k*k) ) goto trimStopped;
        }
        if( best==SQLR_NOT_IN_SET ) break;
        zIn += len;
        nIn -= len;
        if( sqlrSpend(&b, 1) ) goto trimStopped;
      }
    }
    if( flags & 2 ){
      /* The input ends in t continuation bytes: only its last byte, or the
      ** t bytes with the lead byte before them, can match. */
      while( nIn>0 ){
        u32 best = aByte[zIn[nIn-1]];
        u32 len = 1;
        if( (zIn[nIn-1]&0xc0)==0x80 && nMulti>0 ){
          u32 t = 1;
          while( t<nMaxLen && t<nIn && (zIn[nIn-1-t]&0xc0)==0x80 ) t++;
          if( t<nMaxLen && t<nIn && zIn[nIn-1-t]>=0xc0 ){
            u32 at = sqlrSetFind(zCharSet, aMulti, nMulti, &zIn[nIn-1-t], t+1);
            if( at<best ){ best = at; len = t+1; }
          }
          if( sqlrSpend(&b, t) ) goto trimStopped;
        }
        if( best==SQLR_NOT_IN_SET ) break;
        nIn -= len;
        if( sqlrSpend(&b, 1) ) goto trimStopped;
      }
    }
  }
  sqlite3_free(aMulti);
  sqlite3_result_text(context, (char*)zIn, nIn, SQLITE_TRANSIENT);
  return;
trimStopped:
  sqlite3_free(aMulti);
  sqlrResultStopped(context);
}

/* ------------------------------------------------------------- unhex(x, y)
 * unhexFunc, with each character of x that is not a hex digit looked up in
 * the set of y's characters (decoded as strContainsChar decodes them)
 * instead of searched for through all of y. */
static int sqlrU32Order(const void *pA, const void *pB){
  u32 a = *(const u32*)pA, b = *(const u32*)pB;
  return a<b ? -1 : a>b;
}

static void sqlrUnhexFunc(
  sqlite3_context *pCtx,
  int argc,
  sqlite3_value **argv
){
  const u8 *zPass;
  int nPass;
  const u8 *zHex = sqlite3_value_text(argv[0]);
  int nHex = sqlite3_value_bytes(argv[0]);
  u8 *pBlob = 0;
  u8 *p = 0;
  u8 aAscii[128];
  u32 *aWide = 0;
  int nWide = 0;
  SqlrBudget b = {0, 0};

  if( sqlrSmallCall(argv, 2) ){
    unhexFunc(pCtx, argc, argv);
    return;
  }
  assert( argc==2 );
  UNUSED_PARAMETER(argc);
  zPass = sqlite3_value_text(argv[1]);
  nPass = sqlite3_value_bytes(argv[1]);
  if( !zHex || !zPass ) return;

  p = pBlob = contextMalloc(pCtx, (nHex/2)+1);
  if( pBlob ){
    u8 c;
    u8 d;
    const u8 *zEnd = &zPass[nPass];
    const u8 *z;
    memset(aAscii, 0, sizeof(aAscii));
    for(z=zPass; z<zEnd; ){
      u32 tst = Utf8Read(z);
      if( tst<0x80 ) aAscii[tst] = 1; else nWide++;
    }
    if( nWide>0 ){
      int i = 0, k;
      aWide = sqlite3_malloc64(sizeof(u32) * (u64)nWide);
      if( aWide==0 ){
        sqlite3_free(pBlob);
        sqlite3_result_error_nomem(pCtx);
        return;
      }
      for(z=zPass; z<zEnd; ){
        u32 tst = Utf8Read(z);
        if( tst>=0x80 ) aWide[i++] = tst;
      }
      qsort(aWide, (size_t)nWide, sizeof(u32), sqlrU32Order);
      for(i=k=1; i<nWide; i++){
        if( aWide[i]!=aWide[k-1] ) aWide[k++] = aWide[i];
      }
      nWide = k;
    }

    while( (c = *zHex)!=0x00 ){
      if( sqlrSpend(&b, 1) ) goto unhex_stopped;
      while( !sqlite3Isxdigit(c) ){
        u32 ch = Utf8Read(zHex);
        if( ch<0x80 ){
          if( !aAscii[ch] ) goto unhex_null;
        }else{
          int lo = 0, hi = nWide-1, found = 0;
          while( lo<=hi ){
            int mid = lo + (hi-lo)/2;
            if( aWide[mid]==ch ){ found = 1; break; }
            if( aWide[mid]<ch ) lo = mid+1; else hi = mid-1;
          }
          if( !found ) goto unhex_null;
        }
        if( sqlrSpend(&b, 1) ) goto unhex_stopped;
        c = *zHex;
        if( c==0x00 ) goto unhex_done;
      }
      zHex++;
      d = *(zHex++);
      if( !sqlite3Isxdigit(d) ) goto unhex_null;
      *(p++) = (sqlite3HexToInt(c)<<4) | sqlite3HexToInt(d);
    }
  }

 unhex_done:
  sqlite3_free(aWide);
  sqlite3_result_blob(pCtx, pBlob, (p - pBlob), sqlite3_free);
  return;

 unhex_null:
  sqlite3_free(aWide);
  sqlite3_free(pBlob);
  return;

 unhex_stopped:
  sqlite3_free(aWide);
  sqlite3_free(pBlob);
  sqlrResultStopped(pCtx);
}

/* ------------------------------------------------------ json_patch, jsonb_
 * jsonMergePatch as SQLite has it: for every label of the patch it scans
 * the target's labels, and every edit moves the rest of the target. Both are
 * counted; an answer is the same, only a stop can end it sooner. */
#define SQLR_MERGE_STOPPED 5

static int sqlrMergePatch(
  JsonParse *pTarget,
  u32 iTarget,
  const JsonParse *pPatch,
  u32 iPatch,
  u32 iDepth,
  SqlrBudget *b
){
  u8 x;
  u32 n, sz=0;
  u32 iTCursor;
  u32 iTStart;
  u32 iTEndBE;
  u32 iTEnd;
  u8 eTLabel;
  u32 iTLabel = 0;
  u32 nTLabel = 0;
  u32 szTLabel = 0;
  u32 iTValue = 0;
  u32 nTValue = 0;
  u32 szTValue = 0;

  u32 iPCursor;
  u32 iPEnd;
  u8 ePLabel;
  u32 iPLabel;
  u32 nPLabel;
  u32 szPLabel;
  u32 iPValue;
  u32 nPValue;
  u32 szPValue;

  /* What one edit of the target costs: a move of what follows. */
#define SQLR_EDIT_COST (1 + ((u64)pTarget->nBlob >> 8))

  if( sqlrSpend(b, 1) ) return SQLR_MERGE_STOPPED;
  x = pPatch->aBlob[iPatch] & 0x0f;
  if( x!=JSONB_OBJECT ){
    u32 szPatch;
    u32 szTarget;
    n = jsonbPayloadSize(pPatch, iPatch, &sz);
    szPatch = n+sz;
    sz = 0;
    n = jsonbPayloadSize(pTarget, iTarget, &sz);
    szTarget = n+sz;
    jsonBlobEdit(pTarget, iTarget, szTarget, pPatch->aBlob+iPatch, szPatch);
    if( !pTarget->oom && sqlrSpend(b, SQLR_EDIT_COST) ) return SQLR_MERGE_STOPPED;
    return pTarget->oom ? JSON_MERGE_OOM : JSON_MERGE_OK;
  }
  x = pTarget->aBlob[iTarget] & 0x0f;
  if( x!=JSONB_OBJECT ){
    n = jsonbPayloadSize(pTarget, iTarget, &sz);
    jsonBlobEdit(pTarget, iTarget+n, sz, 0, 0);
    x = pTarget->aBlob[iTarget];
    pTarget->aBlob[iTarget] = (x & 0xf0) | JSONB_OBJECT;
    if( sqlrSpend(b, SQLR_EDIT_COST) ) return SQLR_MERGE_STOPPED;
  }
  n = jsonbPayloadSize(pPatch, iPatch, &sz);
  if( NEVER(n==0) ) return JSON_MERGE_BADPATCH;
  iPCursor = iPatch+n;
  iPEnd = iPCursor+sz;
  n = jsonbPayloadSize(pTarget, iTarget, &sz);
  if( NEVER(n==0) ) return JSON_MERGE_BADTARGET;
  iTStart = iTarget+n;
  iTEndBE = iTStart+sz;

  while( iPCursor<iPEnd ){
    iPLabel = iPCursor;
    ePLabel = pPatch->aBlob[iPCursor] & 0x0f;
    if( ePLabel<JSONB_TEXT || ePLabel>JSONB_TEXTRAW ){
      return JSON_MERGE_BADPATCH;
    }
    nPLabel = jsonbPayloadSize(pPatch, iPCursor, &szPLabel);
    if( nPLabel==0 ) return JSON_MERGE_BADPATCH;
    iPValue = iPCursor + nPLabel + szPLabel;
    if( iPValue>=iPEnd ) return JSON_MERGE_BADPATCH;
    nPValue = jsonbPayloadSize(pPatch, iPValue, &szPValue);
    if( nPValue==0 ) return JSON_MERGE_BADPATCH;
    iPCursor = iPValue + nPValue + szPValue;
    if( iPCursor>iPEnd ) return JSON_MERGE_BADPATCH;

    iTCursor = iTStart;
    iTEnd = iTEndBE + pTarget->delta;
    while( iTCursor<iTEnd ){
      int isEqual;
      if( sqlrSpend(b, 1) ) return SQLR_MERGE_STOPPED;
      iTLabel = iTCursor;
      eTLabel = pTarget->aBlob[iTCursor] & 0x0f;
      if( eTLabel<JSONB_TEXT || eTLabel>JSONB_TEXTRAW ){
        return JSON_MERGE_BADTARGET;
      }
      nTLabel = jsonbPayloadSize(pTarget, iTCursor, &szTLabel);
      if( nTLabel==0 ) return JSON_MERGE_BADTARGET;
      iTValue = iTLabel + nTLabel + szTLabel;
      if( iTValue>=iTEnd ) return JSON_MERGE_BADTARGET;
      nTValue = jsonbPayloadSize(pTarget, iTValue, &szTValue);
      if( nTValue==0 ) return JSON_MERGE_BADTARGET;
      if( iTValue + nTValue + szTValue > iTEnd ) return JSON_MERGE_BADTARGET;
      isEqual = jsonLabelCompare(
                   (const char*)&pPatch->aBlob[iPLabel+nPLabel],
                   szPLabel,
                   (ePLabel==JSONB_TEXT || ePLabel==JSONB_TEXTRAW),
                   (const char*)&pTarget->aBlob[iTLabel+nTLabel],
                   szTLabel,
                   (eTLabel==JSONB_TEXT || eTLabel==JSONB_TEXTRAW));
      if( isEqual ) break;
      iTCursor = iTValue + nTValue + szTValue;
    }
    x = pPatch->aBlob[iPValue] & 0x0f;
    if( iTCursor<iTEnd ){
      if( x==0 ){
        jsonBlobEdit(pTarget, iTLabel, nTLabel+szTLabel+nTValue+szTValue, 0,0);
        if( NEVER(pTarget->oom) ) return JSON_MERGE_OOM;
        if( sqlrSpend(b, SQLR_EDIT_COST) ) return SQLR_MERGE_STOPPED;
      }else{
        int rc, savedDelta = pTarget->delta;
        pTarget->delta = 0;
        if( iDepth>=JSON_MAX_DEPTH ) return JSON_MERGE_TOODEEP;
        rc = sqlrMergePatch(pTarget, iTValue, pPatch, iPValue, iDepth+1, b);
        if( rc ) return rc;
        pTarget->delta += savedDelta;
      }
    }else if( x>0 ){
      u32 szNew = szPLabel+nPLabel;
      if( (pPatch->aBlob[iPValue] & 0x0f)!=JSONB_OBJECT ){
        jsonBlobEdit(pTarget, iTEnd, 0, 0, szPValue+nPValue+szNew);
        if( pTarget->oom ) return JSON_MERGE_OOM;
        memcpy(&pTarget->aBlob[iTEnd], &pPatch->aBlob[iPLabel], szNew);
        memcpy(&pTarget->aBlob[iTEnd+szNew],
               &pPatch->aBlob[iPValue], szPValue+nPValue);
        if( sqlrSpend(b, SQLR_EDIT_COST) ) return SQLR_MERGE_STOPPED;
      }else{
        int rc, savedDelta;
        jsonBlobEdit(pTarget, iTEnd, 0, 0, szNew+1);
        if( pTarget->oom ) return JSON_MERGE_OOM;
        memcpy(&pTarget->aBlob[iTEnd], &pPatch->aBlob[iPLabel], szNew);
        pTarget->aBlob[iTEnd+szNew] = 0x00;
        savedDelta = pTarget->delta;
        pTarget->delta = 0;
        if( iDepth>=JSON_MAX_DEPTH ) return JSON_MERGE_TOODEEP;
        rc = sqlrMergePatch(pTarget, iTEnd+szNew,pPatch,iPValue,iDepth+1,b);
        if( rc ) return rc;
        pTarget->delta += savedDelta;
      }
    }
  }
  if( pTarget->delta ) jsonAfterEditSizeAdjust(pTarget, iTarget);
  return pTarget->oom ? JSON_MERGE_OOM : JSON_MERGE_OK;
#undef SQLR_EDIT_COST
}

static void sqlrJsonPatchFunc(
  sqlite3_context *ctx,
  int argc,
  sqlite3_value **argv
){
  JsonParse *pTarget;
  JsonParse *pPatch;
  int rc;

  UNUSED_PARAMETER(argc);
  assert( argc==2 );
  pTarget = jsonParseFuncArg(ctx, argv[0], JSON_EDITABLE);
  if( pTarget==0 ) return;
  pPatch = jsonParseFuncArg(ctx, argv[1], 0);
  if( pPatch ){
    SqlrBudget b = {0, 0};
    rc = sqlrMergePatch(pTarget, 0, pPatch, 0, 0, &b);
    if( rc==JSON_MERGE_OK ){
      jsonReturnParse(ctx, pTarget);
    }else if( rc==SQLR_MERGE_STOPPED ){
      sqlrResultStopped(ctx);
    }else if( rc==JSON_MERGE_OOM ){
      sqlite3_result_error_nomem(ctx);
    }else if( rc==JSON_MERGE_TOODEEP ){
      sqlite3_result_error(ctx, "JSON nested too deep", -1);
    }else{
      sqlite3_result_error(ctx, "malformed JSON", -1);
    }
    jsonParseFree(pPatch);
  }
  jsonParseFree(pTarget);
}

/* ------------------------------------------- json paths: extract, remove, set
 * One path costs at most a walk of the document; a call may name up to
 * SQLITE_MAX_FUNCTION_ARG of them, each of which the built-in looks up in
 * turn. These are SQLite's own, with the stop looked at before each path. */
#define SQLR_LOOKUP_COST(p) (1 + ((u64)(p)->nBlob >> 8))

static void sqlrJsonExtractFunc(
  sqlite3_context *ctx,
  int argc,
  sqlite3_value **argv
){
  JsonParse *p = 0;      /* The parse */
  int flags;             /* Flags associated with the function */
  int i;                 /* Loop counter */
  JsonString jx;         /* String for array result */
  SqlrBudget b = {0, 0};

  if( argc<2 ) return;
  p = jsonParseFuncArg(ctx, argv[0], 0);
  if( p==0 ) return;
  flags = SQLITE_PTR_TO_INT(sqlite3_user_data(ctx));
  jsonStringInit(&jx, ctx);
  if( argc>2 ){
    jsonAppendChar(&jx, '[');
  }
  for(i=1; i<argc; i++){
    if( sqlrSpend(&b, SQLR_LOOKUP_COST(p)) ){
      sqlrResultStopped(ctx);
      goto json_extract_error;
    }
    const char *zPath = (const char*)sqlite3_value_text(argv[i]);
    int nPath;
    u32 j;
    if( zPath==0 ) goto json_extract_error;
    nPath = sqlite3Strlen30(zPath);
    if( zPath[0]=='$' ){
      j = jsonLookupStep(p, 0, zPath+1, 0);
    }else if( (flags & JSON_ABPATH) ){
      /* The -> and ->> operators accept abbreviated PATH arguments.  This
      ** is mostly for compatibility with PostgreSQL, but also for
      ** convenience.
      **
      **     NUMBER   ==>  $[NUMBER]     // PG compatible
      **     LABEL    ==>  $.LABEL       // PG compatible
      **     [NUMBER] ==>  $[NUMBER]     // Not PG.  Purely for convenience
      **
      ** Updated 2024-05-27:  If the NUMBER is negative, then PG counts from
      ** the right of the array.  Hence for negative NUMBER:
      **
      **     NUMBER   ==>  $[#NUMBER]    // PG compatible
      */
      jsonStringInit(&jx, ctx);
      if( sqlite3_value_type(argv[i])==SQLITE_INTEGER ){
        jsonAppendRawNZ(&jx, "[", 1);
        if( zPath[0]=='-' ) jsonAppendRawNZ(&jx,"#",1);
        jsonAppendRaw(&jx, zPath, nPath);
        jsonAppendRawNZ(&jx, "]", 2);
      }else if( jsonAllAlphanum(zPath, nPath) ){
        jsonAppendRawNZ(&jx, ".", 1);
        jsonAppendRaw(&jx, zPath, nPath);
      }else if( zPath[0]=='[' && nPath>=3 && zPath[nPath-1]==']' ){
        jsonAppendRaw(&jx, zPath, nPath);
      }else{
        jsonAppendRawNZ(&jx, ".\"", 2);
        jsonAppendRaw(&jx, zPath, nPath);
        jsonAppendRawNZ(&jx, "\"", 1);
      }
      jsonStringTerminate(&jx);
      j = jsonLookupStep(p, 0, jx.zBuf, 0);
      jsonStringReset(&jx);
    }else{
      jsonBadPathError(ctx, zPath, 0);
      goto json_extract_error;
    }
    if( j<p->nBlob ){
      if( argc==2 ){
        if( flags & JSON_JSON ){
          jsonStringInit(&jx, ctx);
          jsonTranslateBlobToText(p, j, &jx);
          jsonReturnString(&jx, 0, 0);
          jsonStringReset(&jx);
          assert( (flags & JSON_BLOB)==0 );
          sqlite3_result_subtype(ctx, JSON_SUBTYPE);
        }else{
          jsonReturnFromBlob(p, j, ctx, 0);
          if( (flags & (JSON_SQL|JSON_BLOB))==0
           && (p->aBlob[j]&0x0f)>=JSONB_ARRAY
          ){
            sqlite3_result_subtype(ctx, JSON_SUBTYPE);
          }
        }
      }else{
        jsonAppendSeparator(&jx);
        jsonTranslateBlobToText(p, j, &jx);
      }
    }else if( j==JSON_LOOKUP_NOTFOUND ){
      if( argc==2 ){
        goto json_extract_error;  /* Return NULL if not found */
      }else{
        jsonAppendSeparator(&jx);
        jsonAppendRawNZ(&jx, "null", 4);
      }
    }else{
      jsonBadPathError(ctx, zPath, j);
      goto json_extract_error;
    }
  }
  if( argc>2 ){
    jsonAppendChar(&jx, ']');
    jsonReturnString(&jx, 0, 0);
    if( (flags & JSON_BLOB)==0 ){
      sqlite3_result_subtype(ctx, JSON_SUBTYPE);
    }
  }
json_extract_error:
  jsonStringReset(&jx);
  jsonParseFree(p);
  return;
}

static void sqlrJsonRemoveFunc(
  sqlite3_context *ctx,
  int argc,
  sqlite3_value **argv
){
  JsonParse *p;          /* The parse */
  const char *zPath = 0; /* Path of element to be removed */
  int i;                 /* Loop counter */
  u32 rc;                /* Subroutine return code */
  SqlrBudget b = {0, 0};

  if( argc<1 ) return;
  p = jsonParseFuncArg(ctx, argv[0], argc>1 ? JSON_EDITABLE : 0);
  if( p==0 ) return;
  for(i=1; i<argc; i++){
    if( sqlrSpend(&b, SQLR_LOOKUP_COST(p)) ){
      sqlrResultStopped(ctx);
      goto json_remove_done;
    }
    zPath = (const char*)sqlite3_value_text(argv[i]);
    if( zPath==0 ){
      goto json_remove_done;
    }
    if( zPath[0]!='$' ){
      goto json_remove_patherror;
    }
    if( zPath[1]==0 ){
      /* json_remove(j,'$') returns NULL */
      goto json_remove_done;
    }
    p->eEdit = JEDIT_DEL;
    p->delta = 0;
    rc = jsonLookupStep(p, 0, zPath+1, 0);
    if( JSON_LOOKUP_ISERROR(rc) ){
      if( rc==JSON_LOOKUP_NOTFOUND ){
        continue;  /* No-op */
      }else{
        jsonBadPathError(ctx, zPath, rc);
      }
      goto json_remove_done;
    }
  }
  jsonReturnParse(ctx, p);
  jsonParseFree(p);
  return;

json_remove_patherror:
  jsonBadPathError(ctx, zPath, 0);

json_remove_done:
  jsonParseFree(p);
  return;
}

static void sqlrJsonInsertIntoBlob(
  sqlite3_context *ctx,
  int argc,
  sqlite3_value **argv,
  int eEdit                /* JEDIT_INS, JEDIT_REPL, JEDIT_SET, JEDIT_AINS */
){
  int i;
  u32 rc = 0;
  const char *zPath = 0;
  int flgs;
  JsonParse *p;
  JsonParse ax;
  SqlrBudget b = {0, 0};

  assert( (argc&1)==1 );
  flgs = argc==1 ? 0 : JSON_EDITABLE;
  p = jsonParseFuncArg(ctx, argv[0], flgs);
  if( p==0 ) return;
  for(i=1; i<argc-1; i+=2){
    if( sqlrSpend(&b, SQLR_LOOKUP_COST(p)) ){
      jsonParseFree(p);
      sqlrResultStopped(ctx);
      return;
    }
    if( sqlite3_value_type(argv[i])==SQLITE_NULL ) continue;
    zPath = (const char*)sqlite3_value_text(argv[i]);
    if( zPath==0 ){
      sqlite3_result_error_nomem(ctx);
      jsonParseFree(p);
      return;
    }
    if( zPath[0]!='$' ) goto jsonInsertIntoBlob_patherror;
    if( jsonFunctionArgToBlob(ctx, argv[i+1], &ax) ){
      jsonParseReset(&ax);
      jsonParseFree(p);
      return;
    }
    if( zPath[1]==0 ){
      if( eEdit==JEDIT_REPL || eEdit==JEDIT_SET ){
        jsonBlobEdit(p, 0, p->nBlob, ax.aBlob, ax.nBlob);
      }
      rc = 0;
   }else{
      p->eEdit = eEdit;
      p->nIns = ax.nBlob;
      p->aIns = ax.aBlob;
      p->delta = 0;
      p->iDepth = 0;
      rc = jsonLookupStep(p, 0, zPath+1, 0);
    }
    jsonParseReset(&ax);
    if( rc==JSON_LOOKUP_NOTFOUND ) continue;
    if( JSON_LOOKUP_ISERROR(rc) ) goto jsonInsertIntoBlob_patherror;
  }
  jsonReturnParse(ctx, p);
  jsonParseFree(p);
  return;

jsonInsertIntoBlob_patherror:
  jsonParseFree(p);
  jsonBadPathError(ctx, zPath, rc);
  return;
}

static void sqlrJsonReplaceFunc(
  sqlite3_context *ctx,
  int argc,
  sqlite3_value **argv
){
  if( argc<1 ) return;
  if( (argc&1)==0 ) {
    jsonWrongNumArgs(ctx, "replace");
    return;
  }
  sqlrJsonInsertIntoBlob(ctx, argc, argv, JEDIT_REPL);
}


static void sqlrJsonSetFunc(
  sqlite3_context *ctx,
  int argc,
  sqlite3_value **argv
){
  int flags = SQLITE_PTR_TO_INT(sqlite3_user_data(ctx));
  int eInsType = JSON_INSERT_TYPE(flags);
  static const char *azInsType[] = { "insert", "set", "array_insert" };
  static const u8 aEditType[] = { JEDIT_INS, JEDIT_SET, JEDIT_AINS };

  if( argc<1 ) return;
  assert( eInsType>=0 && eInsType<=2 );
  if( (argc&1)==0 ) {
    jsonWrongNumArgs(ctx, azInsType[eInsType]);
    return;
  }
  sqlrJsonInsertIntoBlob(ctx, argc, argv, aEditType[eInsType]);
}

#undef SQLR_LOOKUP_COST

/* ------------------------------------------------------ FTS5's snippet()
 * For every phrase instance of the row SQLite scores a window by walking
 * every instance again: instances squared, in one call. SQLite's own code,
 * with the stop looked at in that walk; a stop fails the call with
 * SQLITE_INTERRUPT, as snippet() fails with any error of its steps. It
 * replaces the built-in on each connection's FTS5 (the newest auxiliary
 * function of a name is the one found). */
static int sqlrFts5SnippetScore(
  const Fts5ExtensionApi *pApi,   /* API offered by current FTS version */
  Fts5Context *pFts,              /* First arg to pass to pApi functions */
  int nDocsize,                   /* Size of column in tokens */
  unsigned char *aSeen,           /* Array with one element per query phrase */
  int iCol,                       /* Column to score */
  int iPos,                       /* Starting offset to score */
  int nToken,                     /* Max tokens per snippet */
  int *pnScore,                   /* OUT: Score */
  int *piPos,                     /* OUT: Adjusted offset */
  SqlrBudget *b
){
  int rc;
  int i;
  int ip = 0;
  int ic = 0;
  int iOff = 0;
  int iFirst = -1;
  int nInst;
  int nScore = 0;
  int iLast = 0;
  sqlite3_int64 iEnd = (sqlite3_int64)iPos + nToken;

  rc = pApi->xInstCount(pFts, &nInst);
  for(i=0; i<nInst && rc==SQLITE_OK; i++){
    if( sqlrSpend(b, 1) ) return SQLITE_INTERRUPT;
    rc = pApi->xInst(pFts, i, &ip, &ic, &iOff);
    if( rc==SQLITE_OK && ic==iCol && iOff>=iPos && iOff<iEnd ){
      nScore += (aSeen[ip] ? 1 : 1000);
      aSeen[ip] = 1;
      if( iFirst<0 ) iFirst = iOff;
      iLast = iOff + pApi->xPhraseSize(pFts, ip);
    }
  }

  *pnScore = nScore;
  if( piPos ){
    sqlite3_int64 iAdj = iFirst - (nToken - (iLast-iFirst)) / 2;
    if( (iAdj+nToken)>nDocsize ) iAdj = nDocsize - nToken;
    if( iAdj<0 ) iAdj = 0;
    *piPos = (int)iAdj;
  }

  return rc;
}

static void sqlrFts5SnippetFunction(
  const Fts5ExtensionApi *pApi,   /* API offered by current FTS version */
  Fts5Context *pFts,              /* First arg to pass to pApi functions */
  sqlite3_context *pCtx,          /* Context for returning result/error */
  int nVal,                       /* Number of values in apVal[] array */
  sqlite3_value **apVal           /* Array of trailing arguments */
){
  HighlightContext ctx;
  int rc = SQLITE_OK;             /* Return code */
  int iCol;                       /* 1st argument to snippet() */
  const char *zEllips;            /* 4th argument to snippet() */
  i64 nToken;                     /* 5th argument to snippet() */
  int nInst = 0;                  /* Number of instance matches this row */
  int i;                          /* Used to iterate through instances */
  int nPhrase;                    /* Number of phrases in query */
  unsigned char *aSeen;           /* Array of "seen instance" flags */
  int iBestCol;                   /* Column containing best snippet */
  int iBestStart = 0;             /* First token of best snippet */
  int nBestScore = 0;             /* Score of best snippet */
  int nColSize = 0;               /* Total size of iBestCol in tokens */
  Fts5SFinder sFinder;            /* Used to find the beginnings of sentences */
  int nCol;
  SqlrBudget b = {0, 0};

  if( nVal!=5 ){
    const char *zErr = "wrong number of arguments to function snippet()";
    sqlite3_result_error(pCtx, zErr, -1);
    return;
  }

  nCol = pApi->xColumnCount(pFts);
  memset(&ctx, 0, sizeof(HighlightContext));
  iCol = fts5ValueClampedInt(apVal[0]);
  ctx.zOpen = fts5ValueToText(apVal[1]);
  ctx.zClose = fts5ValueToText(apVal[2]);
  ctx.iRangeEnd = -1;
  zEllips = fts5ValueToText(apVal[3]);
  nToken = (int)(MIN( MAX(sqlite3_value_int64(apVal[4]), 0), 64));

  iBestCol = (iCol>=0 ? iCol : 0);
  nPhrase = pApi->xPhraseCount(pFts);
  aSeen = sqlite3_malloc64(nPhrase);
  if( aSeen==0 ){
    rc = SQLITE_NOMEM;
  }
  if( rc==SQLITE_OK ){
    rc = pApi->xInstCount(pFts, &nInst);
  }

  memset(&sFinder, 0, sizeof(Fts5SFinder));
  for(i=0; i<nCol; i++){
    if( iCol<0 || iCol==i ){
      const char *pLoc = 0;       /* Locale of column iCol */
      int nLoc = 0;               /* Size of pLoc in bytes */
      int nDoc;
      int nDocsize;
      int ii;
      sFinder.iPos = 0;
      sFinder.nFirst = 0;
      rc = pApi->xColumnText(pFts, i, &sFinder.zDoc, &nDoc);
      if( rc!=SQLITE_OK ) break;
      rc = pApi->xColumnLocale(pFts, i, &pLoc, &nLoc);
      if( rc!=SQLITE_OK ) break;
      rc = pApi->xTokenize_v2(pFts,
          sFinder.zDoc, nDoc, pLoc, nLoc, (void*)&sFinder, fts5SentenceFinderCb
      );
      if( rc!=SQLITE_OK ) break;
      rc = pApi->xColumnSize(pFts, i, &nDocsize);
      if( rc!=SQLITE_OK ) break;

      for(ii=0; rc==SQLITE_OK && ii<nInst; ii++){
        int ip, ic, io;
        int iAdj;
        int nScore;
        int jj;

        rc = pApi->xInst(pFts, ii, &ip, &ic, &io);
        if( ic!=i ) continue;
        if( io>nDocsize ) rc = FTS5_CORRUPT;
        if( rc!=SQLITE_OK ) continue;
        memset(aSeen, 0, nPhrase);
        rc = sqlrFts5SnippetScore(pApi, pFts, nDocsize, aSeen, i,
            io, nToken, &nScore, &iAdj, &b
        );
        if( rc==SQLITE_OK && nScore>nBestScore ){
          nBestScore = nScore;
          iBestCol = i;
          iBestStart = iAdj;
          nColSize = nDocsize;
        }

        if( rc==SQLITE_OK && sFinder.nFirst && nDocsize>nToken ){
          for(jj=0; jj<(sFinder.nFirst-1); jj++){
            if( sFinder.aFirst[jj+1]>io ) break;
          }

          if( sFinder.aFirst[jj]<io ){
            memset(aSeen, 0, nPhrase);
            rc = sqlrFts5SnippetScore(pApi, pFts, nDocsize, aSeen, i,
              sFinder.aFirst[jj], nToken, &nScore, 0, &b
            );

            nScore += (sFinder.aFirst[jj]==0 ? 120 : 100);
            if( rc==SQLITE_OK && nScore>nBestScore ){
              nBestScore = nScore;
              iBestCol = i;
              iBestStart = sFinder.aFirst[jj];
              nColSize = nDocsize;
            }
          }
        }
      }
    }
  }

  if( rc==SQLITE_OK ){
    rc = pApi->xColumnText(pFts, iBestCol, &ctx.zIn, &ctx.nIn);
  }
  if( rc==SQLITE_OK && nColSize==0 ){
    rc = pApi->xColumnSize(pFts, iBestCol, &nColSize);
  }
  if( ctx.zIn ){
    const char *pLoc = 0;         /* Locale of column iBestCol */
    int nLoc = 0;                 /* Bytes in pLoc */

    if( rc==SQLITE_OK ){
      rc = fts5CInstIterInit(pApi, pFts, iBestCol, &ctx.iter);
    }

    ctx.iRangeStart = iBestStart;
    ctx.iRangeEnd = iBestStart + nToken - 1;

    if( iBestStart>0 ){
      fts5HighlightAppend(&rc, &ctx, zEllips, -1);
    }

    /* Advance iterator ctx.iter so that it points to the first coalesced
    ** phrase instance at or following position iBestStart. */
    while( ctx.iter.iStart>=0 && ctx.iter.iStart<iBestStart && rc==SQLITE_OK ){
      rc = fts5CInstIterNext(&ctx.iter);
    }

    if( rc==SQLITE_OK ){
      rc = pApi->xColumnLocale(pFts, iBestCol, &pLoc, &nLoc);
    }
    if( rc==SQLITE_OK ){
      rc = pApi->xTokenize_v2(
          pFts, ctx.zIn, ctx.nIn, pLoc, nLoc, (void*)&ctx,fts5HighlightCb
      );
    }
    if( ctx.bOpen ){
      fts5HighlightAppend(&rc, &ctx, ctx.zClose, -1);
    }
    if( ctx.iRangeEnd>=(nColSize-1) ){
      fts5HighlightAppend(&rc, &ctx, &ctx.zIn[ctx.iOff], ctx.nIn - ctx.iOff);
    }else{
      fts5HighlightAppend(&rc, &ctx, zEllips, -1);
    }
  }
  if( rc==SQLITE_OK ){
    sqlite3_result_text(pCtx, (const char*)ctx.zOut, -1, SQLITE_TRANSIENT);
  }else{
    sqlite3_result_error_code(pCtx, rc);
  }
  sqlite3_free(ctx.zOut);
  sqlite3_free(aSeen);
  sqlite3_free(sFinder.aFirst);
}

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
