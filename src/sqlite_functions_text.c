/*
 * instr, replace, the two-argument trim family and two-argument unhex, in the library's stoppable versions (sqlite_functions.c says
 * why). Not a unit of its own: sqlite_functions.c includes it, inside the
 * SQLite unit.
 */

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
