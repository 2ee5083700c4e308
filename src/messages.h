// Every message the library leaves in a thread's error text, once.
//
// Each is a string-literal macro, so that a call site passes the literal
// itself and the compiler's printf-format check sees the format beside its
// arguments. %s is always outside text (SQLite's message, a path, a name);
// a format is never built at run time.
//
// SQLR_MESSAGES lists every MSG_ macro once, with the kind of failure it
// reports; the tests build their catalogue of messages from it, and
// tests/check_messages.sh holds the macros and the list to each other. The
// list is where per-message data is attached: a field added to each row
// (say, an error code) reaches everything built from the list, and a macro
// that expands to "code, text" would let the code travel with the literal to
// the call site.
//
// Plain preprocessor text, no includes: the pure parts and the tests take it
// without the rest of the library.
#ifndef SQLR_MESSAGES_H
#define SQLR_MESSAGES_H

// Opening.
#define MSG_PATH_REQUIRED "path is required"
#define MSG_TOO_MANY_OPEN "too many open databases (max %d)"
#define MSG_CANNOT_OPEN "cannot open database: %s (%s)"
#define MSG_CORRUPT "database appears corrupt or unreadable: %s"

// Every operation on a handle.
#define MSG_INVALID_HANDLE "invalid handle"

// Cursors.
#define MSG_INVALID_CURSOR "invalid cursor"
#define MSG_TOO_MANY_CURSORS "too many open cursors (max %d)"
#define MSG_EXEC_UNDER_CURSOR "exec refused: a cursor is reading this database"

// Table listing and description.
#define MSG_TABLES_PREPARE "tables: %s"
#define MSG_TABLES_STEP "tables step failed: %s"
#define MSG_INVALID_TABLE_NAME "invalid table name"
#define MSG_TABLE_NOT_FOUND "table or view not found: %s"
#define MSG_SCHEMA_PREPARE "schema: %s"
#define MSG_SCHEMA_STEP "schema step failed: %s"

// The host's SQL.
#define MSG_SQL_REQUIRED "sql is required"
#define MSG_QUERY_REJECTED "query rejected: only SELECT/EXPLAIN/WITH-SELECT allowed"
#define MSG_PREPARE_FAILED "prepare failed: %s"
#define MSG_ROW_FAILED "failed to build JSON row"
#define MSG_QUERY_FAILED "query failed: %s"
#define MSG_EXEC_REJECTED "exec rejected: only UPDATE/DELETE allowed"
#define MSG_READ_ONLY "database opened read-only; reopen with writable=1 for UPDATE/DELETE"
#define MSG_EXEC_FAILED "exec failed: %s"
#define MSG_DESCRIBE_REJECTED "describe rejected: only SELECT/EXPLAIN/WITH-SELECT/UPDATE/DELETE allowed"
#define MSG_PAGE_FLAGS "unknown page flags: %u"

// A statement SQLite stopped.
#define MSG_CANCELLED "operation cancelled"
#define MSG_TIMED_OUT "operation timed out after %d seconds"

// The JSON text handed out.
#define MSG_NULL_DOCUMENT "null JSON document"
#define MSG_SERIALIZE_FAILED "failed to serialize JSON"
#define MSG_JSON_TOO_LARGE "JSON result exceeds 100MB limit"

// Parameters read from JSON.
#define MSG_PARAMS_TOO_LARGE "parameters exceed 100MB limit"
#define MSG_PARAMS_INVALID "invalid parameters: %s at byte %zu"
#define MSG_PARAMS_NOMEM "out of memory reading parameters"
#define MSG_PARAMS_SHAPE "parameters must be an array or an object"
#define MSG_PARAMS_COUNT "parameter count mismatch: statement has %d, got %zu"
#define MSG_PARAMS_POSITIONAL "positional parameter %s needs an array"
#define MSG_PARAMS_UNKNOWN "unknown parameter: %s"
#define MSG_PARAMS_AMBIGUOUS "ambiguous parameter: %s"
#define MSG_PARAMS_DUPLICATE "duplicate parameter: %s"
#define MSG_PARAMS_MISSING "missing parameter: %s"
#define MSG_PARAMS_UNSUPPORTED "unsupported value for parameter %s"
#define MSG_PARAMS_RANGE "number out of range for parameter %s"
#define MSG_PARAMS_BASE64 "invalid base64 for parameter %s"
#define MSG_PARAMS_BIND "cannot bind parameter %s: %s"

// X(name, kind) for every message above, in this order. Kinds: argument (a
// check before the handle is looked up), handle, sqlite (SQLite refused or
// failed), stopped (cancel or time limit), limit (a size cap), memory, json
// (the writer refused the document), params.
// clang-format off
#define SQLR_MESSAGES(X)                 \
  X(MSG_PATH_REQUIRED, argument)         \
  X(MSG_TOO_MANY_OPEN, limit)            \
  X(MSG_CANNOT_OPEN, sqlite)             \
  X(MSG_CORRUPT, sqlite)                 \
  X(MSG_INVALID_HANDLE, handle)          \
  X(MSG_INVALID_CURSOR, handle)          \
  X(MSG_TOO_MANY_CURSORS, limit)         \
  X(MSG_EXEC_UNDER_CURSOR, handle)       \
  X(MSG_TABLES_PREPARE, sqlite)          \
  X(MSG_TABLES_STEP, sqlite)             \
  X(MSG_INVALID_TABLE_NAME, argument)    \
  X(MSG_TABLE_NOT_FOUND, sqlite)         \
  X(MSG_SCHEMA_PREPARE, sqlite)          \
  X(MSG_SCHEMA_STEP, sqlite)             \
  X(MSG_SQL_REQUIRED, argument)          \
  X(MSG_QUERY_REJECTED, argument)        \
  X(MSG_PREPARE_FAILED, sqlite)          \
  X(MSG_ROW_FAILED, memory)              \
  X(MSG_QUERY_FAILED, sqlite)            \
  X(MSG_EXEC_REJECTED, argument)         \
  X(MSG_READ_ONLY, handle)               \
  X(MSG_EXEC_FAILED, sqlite)             \
  X(MSG_DESCRIBE_REJECTED, argument)     \
  X(MSG_PAGE_FLAGS, argument)            \
  X(MSG_CANCELLED, stopped)              \
  X(MSG_TIMED_OUT, stopped)              \
  X(MSG_NULL_DOCUMENT, memory)           \
  X(MSG_SERIALIZE_FAILED, json)          \
  X(MSG_JSON_TOO_LARGE, limit)           \
  X(MSG_PARAMS_TOO_LARGE, limit)         \
  X(MSG_PARAMS_INVALID, params)          \
  X(MSG_PARAMS_NOMEM, memory)            \
  X(MSG_PARAMS_SHAPE, params)            \
  X(MSG_PARAMS_COUNT, params)            \
  X(MSG_PARAMS_POSITIONAL, params)       \
  X(MSG_PARAMS_UNKNOWN, params)          \
  X(MSG_PARAMS_AMBIGUOUS, params)        \
  X(MSG_PARAMS_DUPLICATE, params)        \
  X(MSG_PARAMS_MISSING, params)          \
  X(MSG_PARAMS_UNSUPPORTED, params)      \
  X(MSG_PARAMS_RANGE, params)            \
  X(MSG_PARAMS_BASE64, params)           \
  X(MSG_PARAMS_BIND, params)
// clang-format on

// The library's own texts for the second %s of MSG_CANNOT_OPEN, where
// SQLite gives no reason of its own.
#define REASON_NOT_REGULAR "not a regular file"
#define REASON_JOURNAL_NOT_REGULAR "its journal is not a regular file"
#define REASON_WAL_NOT_REGULAR "its WAL file is not a regular file"
#define REASON_UNKNOWN "unknown"

// The format that hands on a message formatted earlier from the list (the
// params binder formats its own while the names it quotes still live).
#define FORMATTED_MESSAGE "%s"

#endif  // SQLR_MESSAGES_H
