/*
 * json_patch and the json functions that look up many paths in one call, in the library's stoppable versions (sqlite_functions.c says
 * why). Not a unit of its own: sqlite_functions.c includes it, inside the
 * SQLite unit.
 */

/* ------------------------------------------------------ json_patch, jsonb_
 * jsonMergePatch as SQLite has it: for every label of the patch it scans
 * the target's labels, and every edit moves the rest of the target. Both are
 * counted; an answer is the same, only a stop can end it sooner. */
#define SQLR_MERGE_STOPPED 5

/* Implements json_patch and the JSON functions that take many paths, working directly on the
   binary form of a parsed document. The patch function parses both arguments and runs a recursive
   merge that edits the target in place, while delta carries each size change up to the enclosing
   headers. The path functions parse their first argument once and hand each path to
   jsonLookupStep, which finds an element or makes the edit set up in the parse. Work is charged to
   one SqlrBudget per call, and a stop discards the half-edited parse instead of returning it. */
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
  /* A patch that is not an object replaces the target element whole, header and payload, so
     nothing is left to merge at this level. */
  if( x!=JSONB_OBJECT ){
    u32 szPatch;
    u32 szTarget;
    n = jsonbPayloadSize(pPatch, iPatch, &sz);
    szPatch = n+sz;
    sz = 0;
    n = jsonbPayloadSize(pTarget, iTarget, &sz);
    szTarget = n+sz;
    jsonBlobEdit(pTarget, iTarget, szTarget, pPatch->aBlob+iPatch, szPatch);
    /* The price is taken after the edit, from the new blob size. Running out of memory comes
       first, so that it is reported as such and not as a stop. */
    if( !pTarget->oom && sqlrSpend(b, SQLR_EDIT_COST) ) return SQLR_MERGE_STOPPED;
    return pTarget->oom ? JSON_MERGE_OOM : JSON_MERGE_OK;
  }
  x = pTarget->aBlob[iTarget] & 0x0f;
  /* A target that is no object turns into an empty one. The payload goes, but the header keeps its
     old size until the end. For the number 123, header 0x33 becomes 0x3c and delta is -3; the size
     read again below is still 3, so iTEnd comes out as iTStart+3-3, an empty range. */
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
  /* This end is the one before any label is merged. It stays fixed, and adding delta to it gives
     the current end. */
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
    /* A label must be followed by a value inside the same object, so a label that reaches the end
       is malformed. */
    if( iPValue>=iPEnd ) return JSON_MERGE_BADPATCH;
    nPValue = jsonbPayloadSize(pPatch, iPValue, &szPValue);
    if( nPValue==0 ) return JSON_MERGE_BADPATCH;
    iPCursor = iPValue + nPValue + szPValue;
    if( iPCursor>iPEnd ) return JSON_MERGE_BADPATCH;

    /* The scan starts over for each patch label, because edits for earlier labels may have moved
       or removed entries. A label repeated in the patch therefore meets the result of its first
       use. */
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
      /* This check keeps iTCursor from passing iTEnd, so after the loop iTCursor<iTEnd means
         exactly that the label was found. */
      if( iTValue + nTValue + szTValue > iTEnd ) return JSON_MERGE_BADTARGET;
      /* TEXT and TEXTRAW labels hold no escapes and can be compared as raw bytes; the flags tell
         the comparison which side needs decoding. */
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
      /* Type 0 is JSON null, which in a merge patch means removal. Label and value go in one edit,
         since either alone would break the pairing. */
      if( x==0 ){
        jsonBlobEdit(pTarget, iTLabel, nTLabel+szTLabel+nTValue+szTValue, 0,0);
        if( NEVER(pTarget->oom) ) return JSON_MERGE_OOM;
        if( sqlrSpend(b, SQLR_EDIT_COST) ) return SQLR_MERGE_STOPPED;
      }else{
        /* The nested merge must see only its own size change, or it would resize the inner header
           by bytes added elsewhere. Its final delta, including any growth of that header, is then
           added to the outer one. */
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
        /* Passing no source bytes only opens a gap at the end of the object. For "a":5 it is 4
           bytes, two for the label and two for the value, filled by the copies below. */
        jsonBlobEdit(pTarget, iTEnd, 0, 0, szPValue+nPValue+szNew);
        if( pTarget->oom ) return JSON_MERGE_OOM;
        memcpy(&pTarget->aBlob[iTEnd], &pPatch->aBlob[iPLabel], szNew);
        memcpy(&pTarget->aBlob[iTEnd+szNew],
               &pPatch->aBlob[iPValue], szPValue+nPValue);
        if( sqlrSpend(b, SQLR_EDIT_COST) ) return SQLR_MERGE_STOPPED;
      }else{
        int rc, savedDelta;
        /* An object value is not copied, since nulls inside it must not reach the target. A
           one-byte null is appended as a placeholder and the value merged into it: patching {}
           with {"a":{"b":null}} turns the placeholder into an empty object, finds no b to remove,
           and gives {"a":{}}. */
        jsonBlobEdit(pTarget, iTEnd, 0, 0, szNew+1);
        if( pTarget->oom ) return JSON_MERGE_OOM;
        memcpy(&pTarget->aBlob[iTEnd], &pPatch->aBlob[iPLabel], szNew);
        pTarget->aBlob[iTEnd+szNew] = 0x00;
        /* Saved after the insertion, so it already counts the label and the placeholder byte. */
        savedDelta = pTarget->delta;
        pTarget->delta = 0;
        if( iDepth>=JSON_MAX_DEPTH ) return JSON_MERGE_TOODEEP;
        rc = sqlrMergePatch(pTarget, iTEnd+szNew,pPatch,iPValue,iDepth+1,b);
        if( rc ) return rc;
        pTarget->delta += savedDelta;
      }
    }
  }
  /* The header of this object is corrected once, after all labels. Until then iTStart stays valid,
     because the header cannot change its length. */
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
  /* The target is asked for as editable because the merge writes into it; the patch is only read. */
  pTarget = jsonParseFuncArg(ctx, argv[0], JSON_EDITABLE);
  if( pTarget==0 ) return;
  pPatch = jsonParseFuncArg(ctx, argv[1], 0);
  if( pPatch ){
    /* One budget serves the whole recursion, so deep or wide patches cannot start counting afresh. */
    SqlrBudget b = {0, 0};
    rc = sqlrMergePatch(pTarget, 0, pPatch, 0, 0, &b);
    if( rc==JSON_MERGE_OK ){
      jsonReturnParse(ctx, pTarget);
    }else if( rc==SQLR_MERGE_STOPPED ){
      sqlrResultStopped(ctx);
    }else if( rc==JSON_MERGE_OOM ){
      sqlite3_result_error_nomem(ctx);
    }else if( rc==JSON_MERGE_TOODEEP ){
      /* Any error or stop leaves the target partly merged, so only the success branch returns it. */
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
  /* With several paths the results are gathered into one JSON array; with a single path the
     element itself is returned. */
  if( argc>2 ){
    jsonAppendChar(&jx, '[');
  }
  for(i=1; i<argc; i++){
    /* Charged for each path by document size: a 65536-byte blob costs 1+256=257. */
    if( sqlrSpend(&b, SQLR_LOOKUP_COST(p)) ){
      sqlrResultStopped(ctx);
      goto json_extract_error;
    }
    const char *zPath = (const char*)sqlite3_value_text(argv[i]);
    int nPath;
    u32 j;
    /* One NULL path makes the whole result NULL, even if earlier paths were found. */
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
      /* Only an SQL integer becomes an array index: 5 gives [5] and -1 gives [#-1], counted from
         the right. The text '5' takes the next branch and gives .5, an object label. */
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
        /* Other text is quoted, so that a label such as a b or a.b is looked up as one label and
           not parsed as path syntax. */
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
    /* A result inside the blob is the offset of the element; not-found and error codes lie above
       any valid offset. */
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
          /* Arrays and objects are marked as JSON so that an enclosing JSON function does not take
             them for plain strings. Scalars come back as ordinary SQL values and get no mark. */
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
        /* A missing path still fills its place, so results line up with the paths: $.a and $.b on
           {"a":1} give [1,null]. */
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
/* Success falls through to here as well, so the string and the parse are released in one place. */
json_extract_error:
  jsonStringReset(&jx);
  jsonParseFree(p);
  return;
}

/* Removes the paths from left to right, each applied to what the earlier ones left: $[0] given
   twice on [1,2,3] leaves [3]. A NULL path, or a bare $, makes the result NULL. */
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
  /* Without paths nothing is edited, so a read-only parse is enough. */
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
    /* The lookup itself deletes the element it reaches. delta must start at 0, since it tells the
       enclosing containers how far to resize for this edit alone. */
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

/* Shared body of the insert, set, replace and array_insert functions. It applies path and value
   pairs in order, eEdit deciding what happens to present and missing elements. The callers make
   sure argc is odd: the document, then whole pairs. */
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
  /* Stopping before argc-1 guarantees that argv[i+1] exists. With argc of 5, i takes 1 and 3. */
  for(i=1; i<argc-1; i+=2){
    if( sqlrSpend(&b, SQLR_LOOKUP_COST(p)) ){
      jsonParseFree(p);
      sqlrResultStopped(ctx);
      return;
    }
    /* A NULL path skips its pair and leaves the rest in force, unlike in the extract and remove
       functions. */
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
      /* The root always exists, so replace and set swap the entire document while the insert kinds
         leave it alone. */
      if( eEdit==JEDIT_REPL || eEdit==JEDIT_SET ){
        jsonBlobEdit(p, 0, p->nBlob, ax.aBlob, ax.nBlob);
      }
      rc = 0;
   }else{
      p->eEdit = eEdit;
      p->nIns = ax.nBlob;
      /* aIns borrows the buffer of ax, so ax may be reset only after the lookup has done its edit. */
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
  /* zPath belongs to the argument and not to the parse, so it can still be quoted in the error
     after the parse is freed. */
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
  /* Must keep the order of azInsType, since the same index from the function's flags picks both
     the edit and the name used in the argument-count error. */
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
