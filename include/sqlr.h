/*
 * sqlr: open existing SQLite database files and inspect them under firm limits.
 *
 * Every function here has a plain C name and the platform's standard calling
 * convention. Strings are NUL-terminated UTF-8. Texts returned by the library
 * belong to the caller and go back through sqlr_free_string exactly once.
 * On failure a function returns NULL (texts) or -1 (integers) and leaves a
 * short message and its code (SQLR_ERR_*) for the calling thread, read with
 * sqlr_last_error and sqlr_last_error_code; no failure hands out a partial
 * answer. sqlr_open, sqlr_open_with, sqlr_open_options, sqlr_tables,
 * sqlr_schema, sqlr_query, sqlr_query_params, sqlr_browse, sqlr_exec,
 * sqlr_exec_params, sqlr_describe, sqlr_catalog, sqlr_cursor_open and
 * sqlr_cursor_next clear the error text and code first;
 * the other functions leave them alone. The outcome of the last of these
 * calls on an open handle, the opens apart (a cursor's calls count for its
 * handle), is also kept with the handle, read from any thread with
 * sqlr_handle_error.
 *
 * Threads: any thread may call any function. A host runs one operation at a
 * time per handle, never closes a handle while another thread uses or
 * interrupts it, and does not use a handle after closing it (the number is
 * handed out again). sqlr_interrupt may be called from any thread.
 *
 * The library carries its own SQLite. Another SQLite in the same process does
 * not coordinate locks with it: do not write a file through that other copy
 * while the library has it open.
 *
 * The full reference is docs/API.md of the source tree; an install puts it
 * in share/doc/libsqlr-dev/API.md under its prefix, and the libsqlr-dev
 * package in /usr/share/doc/libsqlr-dev/API.md.
 */
#ifndef SQLR_H
#define SQLR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define SQLR_API __attribute__((visibility("default")))
#else
#define SQLR_API
#endif

/* The one place the version is written: the build reads it from here. */
#define SQLR_VERSION_MAJOR 0
#define SQLR_VERSION_MINOR 4
#define SQLR_VERSION_PATCH 0
#define SQLR_VERSION_STRING "0.4.0"
#define SQLR_VERSION_NUMBER 400 /* MAJOR * 10000 + MINOR * 100 + PATCH */

/* Fixed limits. */
#define SQLR_MAX_CONNS 64                /* databases open at once */
#define SQLR_MAX_CURSORS 64              /* cursors open at once, all handles together */
#define SQLR_OP_TIMEOUT_SECS 30          /* seconds before an operation is stopped */
#define SQLR_PROGRESS_OPS 1000           /* VM instructions between watchdog checks */
#define SQLR_ERR_CAP 1024                /* bytes of error text, terminator included */
#define SQLR_MAX_JSON_BYTES 104857600    /* longest JSON text handed out (100 MiB) */
#define SQLR_MAX_ROWS 100000             /* most rows in one query page */
#define SQLR_MAX_TABLE_NAME 128          /* longest name sqlr_schema accepts */
#define SQLR_MAX_BUSY_TIMEOUT_MS 30000   /* longest wait sqlr_set_busy_timeout accepts */

/* Error codes: one per kind of failure a host handles differently. Each
 * message has one; where the message carries SQLite's reason, SQLite's result
 * decides where it names one of these kinds (a locked database is
 * SQLR_ERR_BUSY whichever step met the lock). The values never change. */
#define SQLR_OK 0                  /* no failure */
#define SQLR_ERR_ARGUMENT 1        /* an argument breaks its rule (path, SQL, name) */
#define SQLR_ERR_HANDLE 2          /* the handle is not open */
#define SQLR_ERR_LIMIT 3           /* a fixed limit: open databases, text or value size */
#define SQLR_ERR_REJECTED 4        /* the statement is not one the call admits */
#define SQLR_ERR_CANNOT_OPEN 5     /* the file could not be opened */
#define SQLR_ERR_NOT_A_DATABASE 6  /* not a database, or damaged */
#define SQLR_ERR_SQL 7             /* SQLite refused or failed the statement */
#define SQLR_ERR_BUSY 8            /* the database is locked by another connection */
#define SQLR_ERR_CONSTRAINT 9      /* a constraint or trigger refused the change */
#define SQLR_ERR_READONLY 10       /* a write to a read-only handle or file */
#define SQLR_ERR_CANCELLED 11      /* stopped by sqlr_interrupt */
#define SQLR_ERR_TIMEOUT 12        /* stopped by the time limit */
#define SQLR_ERR_NOT_FOUND 13      /* no table or view of that name */
#define SQLR_ERR_NOMEM 14          /* memory ran out */
#define SQLR_ERR_UNWRITABLE 15     /* a value JSON cannot hold (not UTF-8, infinite, NaN) */
#define SQLR_ERR_OTHER 16          /* none of the above */

/* Statement classes of sqlr_classify_sql. */
#define SQLR_SQL_REJECT 0 /* empty, several statements, or not admitted */
#define SQLR_SQL_READ 1   /* SELECT, VALUES, EXPLAIN of a read, WITH ... SELECT */
#define SQLR_SQL_UPDATE 2 /* UPDATE, or WITH ... UPDATE */
#define SQLR_SQL_DELETE 3 /* DELETE, or WITH ... DELETE */

/* Page options of sqlr_query_params, combined with |. */
#define SQLR_PAGE_MORE 1                /* "more":true|false after "returned" */
#define SQLR_PAGE_BLOB_OBJECTS 2        /* BLOBs as {"base64":"..."} */
#define SQLR_PAGE_BIG_INTS_AS_STRINGS 4 /* integers beyond +-(2^53-1) as decimal strings */
#define SQLR_PAGE_LENIENT 8             /* non-finite REAL as null, bad UTF-8 bytes as U+FFFD */
#define SQLR_PAGE_ROWS_AS_ARRAYS 16     /* each row an array of its values in column order */
#define SQLR_PAGE_EXACT_VALUES 32       /* non-finite REAL as {"real":"Infinity"}, a TEXT that is
                                           not UTF-8 as {"text_base64":".."}: every value kept */
#define SQLR_PAGE_JSON_LINES 64         /* the page as JSON Lines: each row a line, no envelope */
#define SQLR_PAGE_CSV 128               /* the page as RFC 4180 CSV (docs/API.md, "CSV pages") */

/* Opens an existing database file (never creates one): read-write when
 * writable is nonzero, read-only otherwise; only a regular file (after
 * symbolic links) is opened. Returns a handle 0..63, or -1. Clears the error
 * text first. */
SQLR_API int32_t sqlr_open(const char *path, int32_t writable);

/* Options of sqlr_open_with, combined with |. */
#define SQLR_OPEN_WRITABLE 1  /* read-write, as sqlr_open(path, 1) */
#define SQLR_OPEN_IMMUTABLE 2 /* read-only media nothing changes while open: no lock, no
                                 file created or written, a WAL file not read */

/* sqlr_open with options: 0 is sqlr_open(path, 0), SQLR_OPEN_WRITABLE is
 * sqlr_open(path, 1). SQLR_OPEN_IMMUTABLE (read-only only) opens the file as
 * immutable media: nothing is locked, created or written beside it, and the
 * content of a WAL file is not seen (the database as of its last
 * checkpoint); the host promises that nothing changes the file while it is
 * open. Other bits, and IMMUTABLE with WRITABLE, are refused. Returns a
 * handle 0..63, or -1. Clears the error text first. */
SQLR_API int32_t sqlr_open_with(const char *path, uint32_t flags);

/* sqlr_open with its options as one JSON object; NULL or "" is
 * sqlr_open(path, 0). {"writable":true|false, "immutable":true|false (as
 * SQLR_OPEN_IMMUTABLE), "busy_timeout_ms":0..SQLR_MAX_BUSY_TIMEOUT_MS,
 * "time_limit_ms":1..SQLR_OP_TIMEOUT_SECS*1000}, each at most once; another
 * key or a value out of range is SQLR_ERR_ARGUMENT. The open itself waits up
 * to busy_timeout_ms for a database another connection holds locked, within
 * time_limit_ms, then fails with "database is locked: PATH (waited N ms)",
 * SQLR_ERR_BUSY; the handle keeps both, as sqlr_set_busy_timeout and
 * sqlr_set_time_limit would set them. Returns a handle 0..63, or -1. Clears
 * the error text first. Since 0.4.0. */
SQLR_API int32_t sqlr_open_options(const char *path, const char *options);

/* Closes a handle. Closing a handle that is not open does nothing. Must not be
 * called while another thread runs an operation on the same handle. Leaves the
 * error text alone. */
SQLR_API void sqlr_close(int32_t handle);

/* The names of the database's tables and views as a JSON array, sorted by
 * the byte values of their UTF-8 text; names beginning "sqlite_" in any
 * letter case are left out. NULL on failure. */
SQLR_API char *sqlr_tables(int32_t handle);

/* Describes one table or view:
 * {"name":..,"type":"table"|"view","columns":[{"cid","name","type",
 *  "notnull","dflt_value","pk"},..]}. Any name the schema lists as a table
 * or view, exactly as stored, is described (so every name sqlr_tables lists).
 * A name it does not list is "invalid table name" unless it holds only ASCII
 * letters, digits, "_" and "$", does not begin with a digit and is at most
 * 128 bytes, and "table or view not found" otherwise. NULL on failure. */
SQLR_API char *sqlr_schema(int32_t handle, const char *table);

/* Runs one read-only statement and returns one page of its rows:
 * {"columns":[..],"rows":[{..},..],"offset":O,"limit":L,"returned":N}.
 * A negative offset counts as 0; limit is clamped to 0..100000, a negative
 * limit meaning 100000. BLOBs are base64 text. The text must classify as
 * SQLR_SQL_READ and SQLite must report the compiled statement read-only.
 * Pages longer than SQLR_MAX_JSON_BYTES are refused. NULL on failure. */
SQLR_API char *sqlr_query(int32_t handle, const char *sql, int32_t offset, int32_t limit);

/* sqlr_query with values for the statement's parameters and page options.
 * params is a JSON array (by index) or object (by name), bound after the
 * statement is admitted; NULL or "" binds nothing. flags combines
 * SQLR_PAGE_*; other bits are refused. With params NULL or "" and flags 0
 * it answers exactly as sqlr_query. NULL on failure. */
SQLR_API char *sqlr_query_params(int32_t handle, const char *sql, const char *params,
                                 int32_t offset, int32_t limit, uint32_t flags);

/* Pages through one table or view without SQL. request is a JSON object:
 * {"table":T, "columns":[..], "where":[[col, op, value],..],
 *  "order":[[col, "asc"|"desc"],..], "limit":1..100000 (100),
 *  "after"|"before":TOKEN, "flags":SQLR_PAGE_*, "count":bool, "budget_ms":N};
 * ops are = != < <= > >= like glob in (a list) "is null" "is not null" match.
 * Names are quoted and values bound by the library. The answer is the page
 * sqlr_query_params gives for the SQL it reports, with "next" and "prev"
 * tokens (null at either end), "sql", "params", "paging" ("keyset", or
 * "offset" for a view or a table whose rowid cannot be read) and, when asked,
 * "count". Tables page by key, at the same cost at any depth; a token given
 * with another request is refused. NULL on failure. Since 0.4.0. */
SQLR_API char *sqlr_browse(int32_t handle, const char *request);

/* Runs one UPDATE or DELETE on a handle opened writable; returns the number of
 * rows it changed, or -1. The text must classify as SQLR_SQL_UPDATE or
 * SQLR_SQL_DELETE, and the compiled statement must itself only update or
 * delete (triggers and foreign-key actions run as usual). RETURNING rows are
 * discarded. Each statement commits by itself. */
SQLR_API int32_t sqlr_exec(int32_t handle, const char *sql);

/* sqlr_exec with values for the statement's parameters: params is a JSON
 * array (by index) or object (by name), bound after both of sqlr_exec's
 * checks of the statement and before it runs (docs/API.md, "Parameters").
 * With params NULL or "" it is sqlr_exec exactly. */
SQLR_API int32_t sqlr_exec_params(int32_t handle, const char *sql, const char *params);

/* Compiles a statement that sqlr_query or sqlr_exec would take by its class
 * (SQLR_SQL_READ, _UPDATE or _DELETE) and describes it without running it:
 * {"class":N,"readonly":true|false,"columns":[{"name":..,"decltype":..,
 *  "database":..,"table":..,"column":..},..],"params":[..]}. "readonly" is
 * SQLite's verdict on the compiled statement; a column's origin members are
 * null for an expression; "params" names parameters 1..N as written (":id",
 * "?3"), null for an anonymous "?" or an unused index. NULL on failure. */
SQLR_API char *sqlr_describe(int32_t handle, const char *sql);

/* Describes the whole file in one answer, read in one read transaction:
 * {"file":{..},"tables":[..],"warnings":[..],"check":..,"budget_ms":N,
 *  "elapsed_ms":N,"complete":true|false}. "file" holds the header's facts
 * and the files beside it; "tables" each table, view and virtual table in
 * the order of sqlr_tables (a virtual table's shadow tables under it), with
 * its columns, keys, indexes, triggers and "rows": {"count":N,"exact":true}
 * for a count that finished, {"count":N,"exact":false,"kind":"at_least"} or
 * {..,"kind":"estimate","method":"btree_sample"} for one the budget cut
 * short, null for views and virtual tables unless counted. options is NULL
 * or a JSON object: "budget_ms" (1..30000, default 100: what the counts,
 * sizes and check may take together; running out of it is no failure),
 * "counts" ("auto", "exact": views and virtual tables too and no estimate,
 * "none"), "sizes" (true: bytes per table and index), "check" ("none",
 * "quick": PRAGMA quick_check). An unknown key or a bad value is
 * SQLR_ERR_ARGUMENT. The handle's time limit, a cancel and
 * SQLR_MAX_JSON_BYTES apply as to any operation. docs/API.md has the whole
 * answer. NULL on failure. Since 0.4.0. */
SQLR_API char *sqlr_catalog(int32_t handle, const char *options);

/* Opens a cursor on a read-only query: admitted and bound as by
 * sqlr_query_params, and prepared. Returns a cursor 0..SQLR_MAX_CURSORS-1
 * (lowest free first), or -1. The cursor holds a read transaction, one
 * snapshot for all its pages, until its last row or its close. While it
 * does, sqlr_exec and sqlr_exec_params on the handle are refused. */
SQLR_API int32_t sqlr_cursor_open(int32_t handle, const char *sql, const char *params);

/* The cursor's next page of at most limit rows (clamped as by sqlr_query),
 * in the page shape of sqlr_query_params with the same flags; "offset" is
 * the count of rows handed out before it. One operation on the cursor's
 * handle. Past the last row, empty pages. After a failure (a step error, a
 * cancel, the time limit, a page past the cap) NULL, and the same message
 * for every later call. A full page is handed out even when the step after
 * it fails ("more":true); the failure answers the next call. */
SQLR_API char *sqlr_cursor_next(int32_t cursor, int32_t limit, uint32_t flags);

/* Finalizes the cursor; a cursor not open is ignored. sqlr_close of a handle
 * closes its cursors first. Leaves the error text alone. */
SQLR_API void sqlr_cursor_close(int32_t cursor);

/* Cancels the operation running on the handle, from any thread. Returns 0 for
 * an open handle (running or idle), -1 otherwise. Leaves the error text alone.
 * Each operation clears an earlier cancel as it starts, so one sent before the
 * operation began has no effect: repeat it until the call returns. */
SQLR_API int32_t sqlr_interrupt(int32_t handle);

/* How long an operation on the handle waits for a database that another
 * connection holds locked: ms 0 (the default of every open: fail at once)
 * to SQLR_MAX_BUSY_TIMEOUT_MS. The wait ends early with the operation's
 * cancel or time limit. Returns 0, or -1 for a value out of range or a
 * handle that is not open. Any thread; leaves the error text alone. */
SQLR_API int32_t sqlr_set_busy_timeout(int32_t handle, int32_t ms);

/* The handle's time limit, in milliseconds on the monotonic clock, for every
 * operation on it from the next one on (not sqlr_open's probe): 1 to
 * SQLR_OP_TIMEOUT_SECS * 1000, the default, which every open starts with. An
 * operation past a limit the host set fails with "operation timed out after
 * N ms"; with the default, as always, "... after 30 seconds". Returns 0, or
 * -1 for a value out of range or a handle that is not open. Any thread;
 * leaves the error text alone. Since 0.3.0. */
SQLR_API int32_t sqlr_set_time_limit(int32_t handle, int32_t ms);

/* What the handle's last finished operation cost, as a JSON object:
 * {"op","ok","ms","rows","bytes","vm_steps","fullscan_steps","sorts",
 *  "autoindexes","reprepares","cached","peak_heap"}; free it with
 * sqlr_free_string. NULL for a handle that is not open ("invalid handle").
 * Never changes the handle's kept outcome; sets the error text only when it
 * fails. Since 0.3.0. */
SQLR_API char *sqlr_last_stats(int32_t handle);

/* The calling thread's last error text; never NULL, empty when the last call
 * that clears it succeeded. Valid for the thread's life; its contents change
 * with the thread's next call. */
SQLR_API const char *sqlr_last_error(void);

/* The code (SQLR_ERR_*) of the calling thread's error text, set and cleared
 * with it: SQLR_OK when the text is empty. */
SQLR_API int32_t sqlr_last_error_code(void);

/* The outcome of the last operation on an open handle, readable from any
 * thread: copies its message into buf (the empty text after a success), cut
 * at cap - 1 bytes without splitting a UTF-8 character and NUL-terminated,
 * and returns its code (SQLR_OK after a success). buf may be NULL with cap 0
 * to ask only for the code. Returns -1, writing nothing, for a handle that is
 * not open. Leaves the calling thread's error text alone. A failure that
 * found no open handle ("invalid handle") is kept with no handle. */
SQLR_API int32_t sqlr_handle_error(int32_t handle, char *buf, int32_t cap);

/* Releases a text returned by the library. NULL is ignored. */
SQLR_API void sqlr_free_string(char *text);

/* Pure helpers, exported for hosts and tools. None touches the error text. */

/* The library's version, SQLR_VERSION_STRING of the build; never NULL. */
SQLR_API const char *sqlr_version(void);

/* Statement class (SQLR_SQL_*) of a SQL text, decided from the text alone. */
SQLR_API int32_t sqlr_classify_sql(const char *sql);

/* RFC 4648 base64 of len bytes, with padding; free with sqlr_free_string.
 * A negative len counts as 0; NULL for NULL data with len > 0, for inputs of
 * 1610612734 bytes or more, or when memory runs out. */
SQLR_API char *sqlr_b64_encode(const unsigned char *data, int32_t len);

/* First position in text that is neither white space nor inside an SQL
 * comment; the terminator when only noise remains; NULL for NULL. */
SQLR_API const char *sqlr_skip_noise(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* SQLR_H */
