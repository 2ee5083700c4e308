/*
 * LIKE and GLOB, in the library's stoppable versions (sqlite_functions.c says
 * why). Not a unit of its own: sqlite_functions.c includes it, inside the
 * SQLite unit.
 */

/* ---------------------------------------------------------------- LIKE, GLOB
 * patternCompare as SQLite has it, with the budget spent at every call and
 * at every character of the string that a loop of its own visits (a call's
 * own walk of the pattern is bounded by the pattern's length, which
 * SQLITE_LIMIT_LIKE_PATTERN_LENGTH bounds). SQLR_MATCH_STOPPED
 * travels back up through the recursion like any other result that is not
 * SQLITE_NOMATCH. */
#define SQLR_MATCH_STOPPED 3

/* Matches a string against a LIKE or GLOB pattern, recursing at each place where the text after a
   wildcard could begin. The SQL function prepares the wildcards and the escape character, then
   starts the compare with a budget that all levels of recursion share. Plain characters are
   consumed in step; after a wildcard, any result other than SQLITE_NOMATCH ends the search at
   once. That carries matches and stops upwards and also cuts off backtracking that cannot succeed. */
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
      /* A run of wildcards is folded into one, each matchOne in it still taking a character: %_%_
         needs at least two. The test for matchOne being 0 keeps a disabled wildcard from matching
         the pattern's terminator. */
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
            /* A set has no single character to search for, so it is tried at every position.
               Stepping back one byte returns to its opening character, which works because that is
               ASCII. */
            int bMatch = sqlrPatternCompare(&zPattern[-1],zString,pInfo,
                                            matchOther,b);
            if( bMatch!=SQLITE_NOMATCH ) return bMatch;
            SQLITE_SKIP_UTF8(zString);
          }
          /* The tail matched nowhere in the remaining string, so an outer wildcard starting later,
             with even less string, must fail too. */
          return SQLITE_NOWILDCARDMATCH;
        }
      }
      if( c<0x80 ){
        char zStop[3];
        int bMatch;
        if( noCase ){
          /* Both cases are stop characters, so strcspn jumps straight to the next candidate: for a
             it looks for A or a. */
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
          /* A skip costs 1 plus one for each 64 bytes passed, so 640 bytes cost 11. */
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
        /* Remembers where the escaped character ended. An escaped _ is then told from a wildcard _
           further down and matches only itself. */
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
        /* A ] directly after the opening, or after ^, is a member of the set and does not close
           it. */
        if( c2==']' ){
          if( c==']' ) seen = 1;
          c2 = sqlite3Utf8Read(&zPattern);
        }
        while( c2 && c2!=']' ){
          if( c2=='-' && zPattern[0]!=']' && zPattern[0]!=0 && prior_c>0 ){
            c2 = sqlite3Utf8Read(&zPattern);
            if( c>=prior_c && c<=c2 ) seen = 1;
            /* A finished range cannot begin another: in [a-c-e] the second - is an ordinary
               member. */
            prior_c = 0;
          }else{
            if( c==c2 ){
              seen = 1;
            }
            prior_c = c2;
          }
          c2 = sqlite3Utf8Read(&zPattern);
        }
        /* A set that is never closed matches nothing, inverted or not. */
        if( c2==0 || (seen ^ invert)==0 ){
          return SQLITE_NOMATCH;
        }
        continue;
      }
    }
    c2 = Utf8Read(zString);
    if( c==c2 ) continue;
    /* Case is folded for ASCII only; other characters must be equal. */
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

  /* Small calls go to the built-in function, with no budget involved. */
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
      /* An escape that is itself a wildcard loses its wildcard meaning. The change is made in a
         copy, because pInfo is the registered function's data and serves other calls too. The
         value 0 disables a wildcard, as the compare ends at a 0 in the pattern. */
      memcpy(&backupInfo, pInfo, sizeof(backupInfo));
      pInfo = &backupInfo;
      if( escape==pInfo->matchAll ) pInfo->matchAll = 0;
      if( escape==pInfo->matchOne ) pInfo->matchOne = 0;
    }
  }else{
    escape = pInfo->matchSet;
  }
  /* The pattern is the first argument: X LIKE Y calls like(Y,X). */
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
