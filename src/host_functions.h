/*
 * The one list of host functions: every function include/sqlr.h declares,
 * with its type, whether it clears the calling thread's error text on entry,
 * the version it came in (as SQLR_VERSION_NUMBER counts: 100 for 0.1.0), and
 * the fuzz target that calls it (fuzz/NAME_fuzz.cpp).
 *
 * The header check, the exports check, the example host's symbol table and
 * the documentation check (tests/check_host_functions.sh) are built from it;
 * a ctest holds include/sqlr.h, the README's table and docs/API.md to it,
 * and another (tests/check_bindings.py, from the printer's --types rows) the
 * Python and Node declarations, the error-name tables and the Debian
 * symbols template.
 *
 * Plain C preprocessor text, no includes: C hosts, C++ tests and scripts
 * (through tests/host_functions_list.cpp) take it alike.
 *
 * X(name, return type, (parameters), clears error text, since, fuzz target)
 */
#ifndef SQLR_HOST_FUNCTIONS_H
#define SQLR_HOST_FUNCTIONS_H

/* clang-format off */
#define SQLR_HOST_FUNCTIONS(X)                                                                   \
  X(sqlr_open, int32_t, (const char *path, int32_t writable), 1, 100, api)                       \
  X(sqlr_open_with, int32_t, (const char *path, uint32_t flags), 1, 300, api)                     \
  X(sqlr_open_options, int32_t, (const char *path, const char *options), 1, 400, api)             \
  X(sqlr_close, void, (int32_t handle), 0, 100, api)                                              \
  X(sqlr_tables, char *, (int32_t handle), 1, 100, api)                                           \
  X(sqlr_schema, char *, (int32_t handle, const char *table), 1, 100, api)                        \
  X(sqlr_query, char *, (int32_t handle, const char *sql, int32_t offset, int32_t limit), 1, 100, \
    api)                                                                                          \
  X(sqlr_query_params, char *,                                                                    \
    (int32_t handle, const char *sql, const char *params, int32_t offset, int32_t limit,          \
     uint32_t flags),                                                                             \
    1, 200, api)                                                                                  \
  X(sqlr_browse, char *, (int32_t handle, const char *request), 1, 400, api)                      \
  X(sqlr_exec, int32_t, (int32_t handle, const char *sql), 1, 100, api)                           \
  X(sqlr_exec_params, int32_t, (int32_t handle, const char *sql, const char *params), 1, 200,     \
    api)                                                                                          \
  X(sqlr_describe, char *, (int32_t handle, const char *sql), 1, 200, api)                        \
  X(sqlr_catalog, char *, (int32_t handle, const char *options), 1, 400, api)                     \
  X(sqlr_cursor_open, int32_t, (int32_t handle, const char *sql, const char *params), 1, 200,     \
    api)                                                                                          \
  X(sqlr_cursor_next, char *, (int32_t cursor, int32_t limit, uint32_t flags), 1, 200, api)       \
  X(sqlr_cursor_close, void, (int32_t cursor), 0, 200, api)                                       \
  X(sqlr_interrupt, int32_t, (int32_t handle), 0, 100, api)                                       \
  X(sqlr_set_busy_timeout, int32_t, (int32_t handle, int32_t ms), 0, 200, api)                    \
  X(sqlr_set_time_limit, int32_t, (int32_t handle, int32_t ms), 0, 300, api)                      \
  X(sqlr_last_error, const char *, (void), 0, 100, api)                                           \
  X(sqlr_last_error_code, int32_t, (void), 0, 200, api)                                           \
  X(sqlr_handle_error, int32_t, (int32_t handle, char *buf, int32_t cap), 0, 200, api)            \
  X(sqlr_last_stats, char *, (int32_t handle), 0, 300, api)                                       \
  X(sqlr_free_string, void, (char *text), 0, 100, api)                                            \
  X(sqlr_version, const char *, (void), 0, 200, api)                                              \
  X(sqlr_classify_sql, int32_t, (const char *sql), 0, 100, classify)                              \
  X(sqlr_b64_encode, char *, (const unsigned char *data, int32_t len), 0, 100, base64)            \
  X(sqlr_skip_noise, const char *, (const char *text), 0, 100, classify)

/* Exported since the first version for the library's own files, not
 * declared in sqlr.h; nothing is ever added here. X(name) */
#define SQLR_SHARED_INTERNALS(X)                                                     \
  X(sqlr_conn_lock) X(sqlr_conn_unlock) X(sqlr_conn_get) X(sqlr_alloc_handle)        \
  X(sqlr_release_handle) X(sqlr_progress_cb) X(sqlr_set_error) X(sqlr_clear_error)   \
  X(sqlr_set_interrupt_error) X(sqlr_strdup_json)
/* clang-format on */

#endif /* SQLR_HOST_FUNCTIONS_H */
