// Every message the library leaves in a thread's error text, once.
//
// Each is a string-literal macro, so that a call site passes the literal
// itself and the compiler's printf-format check sees the format beside its
// arguments. %s is always outside text (SQLite's message, a path, a name);
// a format is never built at run time.
//
// SQLR_MESSAGES lists every MSG_ macro once, with its error code; the
// library finds a message's code from it (codes.h), the tests build their
// catalogue of messages from it, and tests/check_messages.sh holds the macros
// and the list to each other.
//
// Plain preprocessor text, no includes: the pure parts and the tests take it
// without the rest of the library (the codes are named, and only expand
// where include/sqlr.h is in scope).
#ifndef SQLR_MESSAGES_H
#define SQLR_MESSAGES_H

// Opening.
#define MSG_PATH_REQUIRED "path is required"
#define MSG_TOO_MANY_OPEN "too many open databases (max %d)"
#define MSG_CANNOT_OPEN "cannot open database: %s (%s)"
#define MSG_CORRUPT "database appears corrupt or unreadable: %s"
#define MSG_OPEN_FLAGS "unknown open flags: %u"
#define MSG_IMMUTABLE_WRITABLE "SQLR_OPEN_IMMUTABLE cannot be combined with SQLR_OPEN_WRITABLE"
#define MSG_OPEN_LOCKED "database is locked: %s (waited %d ms)"

// Options of sqlr_open_options, read from JSON.
#define MSG_OPEN_OPTIONS_INVALID "invalid open options: %s at byte %zu"
#define MSG_OPEN_OPTIONS_NOMEM "out of memory reading open options"
#define MSG_OPEN_OPTIONS_SHAPE "open options must be a JSON object"
#define MSG_OPEN_OPTION_UNKNOWN "unknown open option: %s"
#define MSG_OPEN_OPTION_DUPLICATE "duplicate open option: %s"
#define MSG_OPEN_OPTION_BOOL "open option %s must be true or false"
#define MSG_OPEN_OPTION_RANGE "open option %s must be an integer from %d to %d"
#define MSG_OPEN_OPTIONS_IMMUTABLE "open options immutable and writable exclude each other"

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

// The catalog of a whole file.
#define MSG_CATALOG_OPTIONS "catalog options must be a JSON object"
#define MSG_CATALOG_OPTIONS_INVALID "invalid catalog options: %s at byte %zu"
#define MSG_CATALOG_OPTIONS_NOMEM "out of memory reading catalog options"
#define MSG_CATALOG_UNKNOWN "unknown catalog option: %s"
#define MSG_CATALOG_DUPLICATE "duplicate catalog option: %s"
#define MSG_CATALOG_BUDGET "catalog option budget_ms must be an integer from 1 to 30000"
#define MSG_CATALOG_COUNTS "catalog option counts must be \"auto\", \"exact\" or \"none\""
#define MSG_CATALOG_SIZES "catalog option sizes must be true or false"
#define MSG_CATALOG_CHECK "catalog option check must be \"none\" or \"quick\""
#define MSG_CATALOG_PREPARE "catalog: %s"
#define MSG_CATALOG_STEP "catalog step failed: %s"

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
#define MSG_PAGE_FORMATS "SQLR_PAGE_CSV and SQLR_PAGE_JSON_LINES exclude each other"

// A statement SQLite stopped.
#define MSG_CANCELLED "operation cancelled"
#define MSG_TIMED_OUT "operation timed out after %d seconds"
#define MSG_TIMED_OUT_MS "operation timed out after %d ms"

// The JSON text handed out.
#define MSG_NULL_DOCUMENT "null JSON document"
#define MSG_SERIALIZE_FAILED "failed to serialize JSON"
// A page that holds a value or a name its text cannot carry; each begins
// with MSG_SERIALIZE_FAILED, the one message of such a page before 0.4.0, so
// that a host matching that text still matches. The row counts the
// statement's rows from 1, the page's offset included.
#define MSG_UNWRITABLE_VALUE "failed to serialize JSON: row %lld, column \"%s\": %s"
#define MSG_UNWRITABLE_NAME "failed to serialize JSON: the name of column %d is not UTF-8"
#define MSG_JSON_TOO_LARGE "JSON result exceeds 100MB limit"

// Temporary files (sorts, materialized subqueries) of one operation.
#define MSG_TEMP_FILES_TOO_LARGE "temporary files exceed %d MiB limit"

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

// Browsing one table or view (sqlr_browse).
#define MSG_BROWSE_REQUIRED "browse request is required"
#define MSG_BROWSE_TOO_LARGE "browse request exceeds 100MB limit"
#define MSG_BROWSE_INVALID "invalid browse request: %s at byte %zu"
#define MSG_BROWSE_NOMEM "out of memory reading browse request"
#define MSG_BROWSE_SHAPE "browse request must be a JSON object"
#define MSG_BROWSE_MEMBER "unknown browse request member: %s"
#define MSG_BROWSE_TABLE "browse request needs a table name"
#define MSG_BROWSE_COLUMNS "browse columns must be a non-empty list of column names"
#define MSG_BROWSE_WHERE "browse where must be a list of [column, operator, value]"
#define MSG_BROWSE_OP "unknown browse operator: %s"
#define MSG_BROWSE_VALUE_NEEDED "browse operator %s needs a value"
#define MSG_BROWSE_NO_VALUE "browse operator %s takes no value"
#define MSG_BROWSE_IN_LIST "browse operator in needs a list of values"
#define MSG_BROWSE_VALUE "unsupported value for column %s"
#define MSG_BROWSE_RANGE "number out of range for column %s"
#define MSG_BROWSE_BASE64 "invalid base64 for column %s"
#define MSG_BROWSE_ORDER "browse order must be a list of [column, \"asc\" or \"desc\"]"
#define MSG_BROWSE_LIMIT "browse limit must be an integer from 1 to 100000"
#define MSG_BROWSE_FLAGS "browse flags must be an integer of page options"
#define MSG_BROWSE_TEXT_PAGE "browse answers JSON: the CSV and JSON Lines page options are not for it"
#define MSG_BROWSE_COUNT "browse count must be true or false"
#define MSG_BROWSE_BUDGET "browse budget_ms must be an integer from 1 to %d"
#define MSG_BROWSE_BOTH_TOKENS "browse takes after or before, not both"
#define MSG_BROWSE_TOKEN "invalid browse token"
#define MSG_BROWSE_TOKEN_OTHER \
  "browse token belongs to another request: table, columns, where and order must be the same"
#define MSG_BROWSE_COLUMN "unknown column: %s"
#define MSG_BROWSE_LOOKUP "browse: %s"
#define MSG_BROWSE_BIND "cannot bind browse value: %s"
#define MSG_BROWSE_BUILD "out of memory building browse query"

// X(name, code) for every message above, in this order. The code is the
// message's SQLR_ERR_* class (include/sqlr.h); a message that carries
// SQLite's reason takes SQLite's class instead where SQLite names one (see
// sqlite_code in codes.h).
// clang-format off
#define SQLR_MESSAGES(X)                       \
  X(MSG_PATH_REQUIRED, SQLR_ERR_ARGUMENT)      \
  X(MSG_TOO_MANY_OPEN, SQLR_ERR_LIMIT)         \
  X(MSG_CANNOT_OPEN, SQLR_ERR_CANNOT_OPEN)     \
  X(MSG_CORRUPT, SQLR_ERR_NOT_A_DATABASE)      \
  X(MSG_OPEN_FLAGS, SQLR_ERR_ARGUMENT)         \
  X(MSG_IMMUTABLE_WRITABLE, SQLR_ERR_ARGUMENT) \
  X(MSG_OPEN_LOCKED, SQLR_ERR_BUSY)            \
  X(MSG_OPEN_OPTIONS_INVALID, SQLR_ERR_ARGUMENT) \
  X(MSG_OPEN_OPTIONS_NOMEM, SQLR_ERR_NOMEM)    \
  X(MSG_OPEN_OPTIONS_SHAPE, SQLR_ERR_ARGUMENT) \
  X(MSG_OPEN_OPTION_UNKNOWN, SQLR_ERR_ARGUMENT) \
  X(MSG_OPEN_OPTION_DUPLICATE, SQLR_ERR_ARGUMENT) \
  X(MSG_OPEN_OPTION_BOOL, SQLR_ERR_ARGUMENT)   \
  X(MSG_OPEN_OPTION_RANGE, SQLR_ERR_ARGUMENT)  \
  X(MSG_OPEN_OPTIONS_IMMUTABLE, SQLR_ERR_ARGUMENT) \
  X(MSG_INVALID_HANDLE, SQLR_ERR_HANDLE)       \
  X(MSG_INVALID_CURSOR, SQLR_ERR_HANDLE)       \
  X(MSG_TOO_MANY_CURSORS, SQLR_ERR_LIMIT)      \
  X(MSG_EXEC_UNDER_CURSOR, SQLR_ERR_BUSY)      \
  X(MSG_TABLES_PREPARE, SQLR_ERR_SQL)          \
  X(MSG_TABLES_STEP, SQLR_ERR_SQL)             \
  X(MSG_INVALID_TABLE_NAME, SQLR_ERR_ARGUMENT) \
  X(MSG_TABLE_NOT_FOUND, SQLR_ERR_NOT_FOUND)   \
  X(MSG_SCHEMA_PREPARE, SQLR_ERR_SQL)          \
  X(MSG_SCHEMA_STEP, SQLR_ERR_SQL)             \
  X(MSG_CATALOG_OPTIONS, SQLR_ERR_ARGUMENT)    \
  X(MSG_CATALOG_OPTIONS_INVALID, SQLR_ERR_ARGUMENT) \
  X(MSG_CATALOG_OPTIONS_NOMEM, SQLR_ERR_NOMEM) \
  X(MSG_CATALOG_UNKNOWN, SQLR_ERR_ARGUMENT)    \
  X(MSG_CATALOG_DUPLICATE, SQLR_ERR_ARGUMENT)  \
  X(MSG_CATALOG_BUDGET, SQLR_ERR_ARGUMENT)     \
  X(MSG_CATALOG_COUNTS, SQLR_ERR_ARGUMENT)     \
  X(MSG_CATALOG_SIZES, SQLR_ERR_ARGUMENT)      \
  X(MSG_CATALOG_CHECK, SQLR_ERR_ARGUMENT)      \
  X(MSG_CATALOG_PREPARE, SQLR_ERR_SQL)         \
  X(MSG_CATALOG_STEP, SQLR_ERR_SQL)            \
  X(MSG_SQL_REQUIRED, SQLR_ERR_ARGUMENT)       \
  X(MSG_QUERY_REJECTED, SQLR_ERR_REJECTED)     \
  X(MSG_PREPARE_FAILED, SQLR_ERR_SQL)          \
  X(MSG_ROW_FAILED, SQLR_ERR_NOMEM)            \
  X(MSG_QUERY_FAILED, SQLR_ERR_SQL)            \
  X(MSG_EXEC_REJECTED, SQLR_ERR_REJECTED)      \
  X(MSG_READ_ONLY, SQLR_ERR_READONLY)          \
  X(MSG_EXEC_FAILED, SQLR_ERR_SQL)             \
  X(MSG_DESCRIBE_REJECTED, SQLR_ERR_REJECTED)  \
  X(MSG_PAGE_FLAGS, SQLR_ERR_ARGUMENT)         \
  X(MSG_PAGE_FORMATS, SQLR_ERR_ARGUMENT)       \
  X(MSG_CANCELLED, SQLR_ERR_CANCELLED)         \
  X(MSG_TIMED_OUT, SQLR_ERR_TIMEOUT)           \
  X(MSG_TIMED_OUT_MS, SQLR_ERR_TIMEOUT)        \
  X(MSG_NULL_DOCUMENT, SQLR_ERR_NOMEM)         \
  X(MSG_SERIALIZE_FAILED, SQLR_ERR_UNWRITABLE) \
  X(MSG_UNWRITABLE_VALUE, SQLR_ERR_UNWRITABLE) \
  X(MSG_UNWRITABLE_NAME, SQLR_ERR_UNWRITABLE)  \
  X(MSG_JSON_TOO_LARGE, SQLR_ERR_LIMIT)        \
  X(MSG_TEMP_FILES_TOO_LARGE, SQLR_ERR_LIMIT)  \
  X(MSG_PARAMS_TOO_LARGE, SQLR_ERR_LIMIT)      \
  X(MSG_PARAMS_INVALID, SQLR_ERR_ARGUMENT)     \
  X(MSG_PARAMS_NOMEM, SQLR_ERR_NOMEM)          \
  X(MSG_PARAMS_SHAPE, SQLR_ERR_ARGUMENT)       \
  X(MSG_PARAMS_COUNT, SQLR_ERR_ARGUMENT)       \
  X(MSG_PARAMS_POSITIONAL, SQLR_ERR_ARGUMENT)  \
  X(MSG_PARAMS_UNKNOWN, SQLR_ERR_ARGUMENT)     \
  X(MSG_PARAMS_AMBIGUOUS, SQLR_ERR_ARGUMENT)   \
  X(MSG_PARAMS_DUPLICATE, SQLR_ERR_ARGUMENT)   \
  X(MSG_PARAMS_MISSING, SQLR_ERR_ARGUMENT)     \
  X(MSG_PARAMS_UNSUPPORTED, SQLR_ERR_ARGUMENT) \
  X(MSG_PARAMS_RANGE, SQLR_ERR_ARGUMENT)       \
  X(MSG_PARAMS_BASE64, SQLR_ERR_ARGUMENT)      \
  X(MSG_PARAMS_BIND, SQLR_ERR_ARGUMENT)         \
  X(MSG_BROWSE_REQUIRED, SQLR_ERR_ARGUMENT)     \
  X(MSG_BROWSE_TOO_LARGE, SQLR_ERR_LIMIT)       \
  X(MSG_BROWSE_INVALID, SQLR_ERR_ARGUMENT)      \
  X(MSG_BROWSE_NOMEM, SQLR_ERR_NOMEM)           \
  X(MSG_BROWSE_SHAPE, SQLR_ERR_ARGUMENT)        \
  X(MSG_BROWSE_MEMBER, SQLR_ERR_ARGUMENT)       \
  X(MSG_BROWSE_TABLE, SQLR_ERR_ARGUMENT)        \
  X(MSG_BROWSE_COLUMNS, SQLR_ERR_ARGUMENT)      \
  X(MSG_BROWSE_WHERE, SQLR_ERR_ARGUMENT)        \
  X(MSG_BROWSE_OP, SQLR_ERR_ARGUMENT)           \
  X(MSG_BROWSE_VALUE_NEEDED, SQLR_ERR_ARGUMENT) \
  X(MSG_BROWSE_NO_VALUE, SQLR_ERR_ARGUMENT)     \
  X(MSG_BROWSE_IN_LIST, SQLR_ERR_ARGUMENT)      \
  X(MSG_BROWSE_VALUE, SQLR_ERR_ARGUMENT)        \
  X(MSG_BROWSE_RANGE, SQLR_ERR_ARGUMENT)        \
  X(MSG_BROWSE_BASE64, SQLR_ERR_ARGUMENT)       \
  X(MSG_BROWSE_ORDER, SQLR_ERR_ARGUMENT)        \
  X(MSG_BROWSE_LIMIT, SQLR_ERR_ARGUMENT)        \
  X(MSG_BROWSE_FLAGS, SQLR_ERR_ARGUMENT)        \
  X(MSG_BROWSE_TEXT_PAGE, SQLR_ERR_ARGUMENT)    \
  X(MSG_BROWSE_COUNT, SQLR_ERR_ARGUMENT)        \
  X(MSG_BROWSE_BUDGET, SQLR_ERR_ARGUMENT)       \
  X(MSG_BROWSE_BOTH_TOKENS, SQLR_ERR_ARGUMENT)  \
  X(MSG_BROWSE_TOKEN, SQLR_ERR_ARGUMENT)        \
  X(MSG_BROWSE_TOKEN_OTHER, SQLR_ERR_ARGUMENT)  \
  X(MSG_BROWSE_COLUMN, SQLR_ERR_ARGUMENT)       \
  X(MSG_BROWSE_LOOKUP, SQLR_ERR_SQL)            \
  X(MSG_BROWSE_BIND, SQLR_ERR_ARGUMENT)         \
  X(MSG_BROWSE_BUILD, SQLR_ERR_NOMEM)
// clang-format on

// The library's own texts for the second %s of MSG_CANNOT_OPEN, where
// SQLite gives no reason of its own.
#define REASON_NOT_REGULAR "not a regular file"
#define REASON_JOURNAL_NOT_REGULAR "its journal is not a regular file"
#define REASON_WAL_NOT_REGULAR "its WAL file is not a regular file"
#define REASON_UNKNOWN "unknown"

// The third %s of MSG_UNWRITABLE_VALUE: what the value is.
#define REASON_NOT_FINITE "a REAL that is not finite (SQLR_PAGE_EXACT_VALUES keeps it)"
#define REASON_NOT_UTF8 "a TEXT that is not UTF-8 (SQLR_PAGE_EXACT_VALUES keeps it)"

// SQLite's reason for a call of a function the library disables.
#define REASON_POINTER_FUNCTION "fts3_tokenizer is disabled: it takes or returns memory addresses"

#endif  // SQLR_MESSAGES_H
