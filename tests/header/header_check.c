/*
 * Compiled as C99 and as C++17 with every warning an error (check.sh). The
 * header comes first so that it has to stand on its own. Each function is
 * taken into a pointer of the exact type hosts bind to, so a changed
 * signature fails here before it breaks a host.
 */
#include "sqlr.h"

#if SQLR_VERSION_MAJOR != SQLR_EXPECT_MAJOR || SQLR_VERSION_MINOR != SQLR_EXPECT_MINOR || \
    SQLR_VERSION_PATCH != SQLR_EXPECT_PATCH
#error "SQLR_VERSION_MAJOR/MINOR/PATCH differ from the project version"
#endif

#ifdef __cplusplus
#define SQLR_STR2(x) #x
#define SQLR_STR(x) SQLR_STR2(x)
constexpr bool same_text(const char *a, const char *b) {
  return *a == *b && (*a == '\0' || same_text(a + 1, b + 1));
}
static_assert(same_text(SQLR_VERSION_STRING, SQLR_STR(SQLR_VERSION_MAJOR) "." SQLR_STR(
                            SQLR_VERSION_MINOR) "." SQLR_STR(SQLR_VERSION_PATCH)),
              "SQLR_VERSION_STRING differs from MAJOR.MINOR.PATCH");
#endif

struct sqlr_api {
  int32_t (*open)(const char *, int32_t);
  void (*close)(int32_t);
  char *(*tables)(int32_t);
  char *(*schema)(int32_t, const char *);
  char *(*query)(int32_t, const char *, int32_t, int32_t);
  int32_t (*exec)(int32_t, const char *);
  int32_t (*interrupt)(int32_t);
  const char *(*last_error)(void);
  void (*free_string)(char *);
  int32_t (*classify_sql)(const char *);
  char *(*b64_encode)(const unsigned char *, int32_t);
  const char *(*skip_noise)(const char *);
  int32_t (*set_busy_timeout)(int32_t, int32_t);
  char *(*query_params)(int32_t, const char *, const char *, int32_t, int32_t, uint32_t);
  const char *(*version)(void);
  int32_t (*exec_params)(int32_t, const char *, const char *);
  char *(*describe)(int32_t, const char *);
  int32_t (*last_error_code)(void);
  int32_t (*handle_error)(int32_t, char *, int32_t);
};

struct sqlr_api sqlr_api_table(void);

struct sqlr_api sqlr_api_table(void) {
  struct sqlr_api api = {sqlr_open,       sqlr_close,       sqlr_tables,       sqlr_schema,
                         sqlr_query,      sqlr_exec,        sqlr_interrupt,    sqlr_last_error,
                         sqlr_free_string, sqlr_classify_sql, sqlr_b64_encode, sqlr_skip_noise,
                         sqlr_set_busy_timeout, sqlr_query_params, sqlr_version,
                         sqlr_exec_params,      sqlr_describe,     sqlr_last_error_code,
                         sqlr_handle_error};
  return api;
}

int sqlr_limits_sum(void);

/* The constants are usable in integer constant expressions. */
int sqlr_limits_sum(void) {
  static const int classes[] = {SQLR_SQL_REJECT, SQLR_SQL_READ, SQLR_SQL_UPDATE, SQLR_SQL_DELETE};
  static const uint32_t page_options[] = {SQLR_PAGE_MORE | SQLR_PAGE_BLOB_OBJECTS |
                                          SQLR_PAGE_BIG_INTS_AS_STRINGS | SQLR_PAGE_LENIENT};
  static const char err[SQLR_ERR_CAP] = {0};
  return (int)sizeof classes + (int)sizeof page_options + (int)sizeof err + SQLR_MAX_CONNS +
         SQLR_OP_TIMEOUT_SECS + SQLR_PROGRESS_OPS + SQLR_MAX_ROWS + SQLR_MAX_TABLE_NAME +
         SQLR_MAX_BUSY_TIMEOUT_MS + (SQLR_MAX_JSON_BYTES > 0);
}

int sqlr_code_is_known(int32_t code);

/* The error codes are distinct integer constants: a repeated value is a
 * duplicate case label. */
int sqlr_code_is_known(int32_t code) {
  switch (code) {
    case SQLR_OK:
    case SQLR_ERR_ARGUMENT:
    case SQLR_ERR_HANDLE:
    case SQLR_ERR_LIMIT:
    case SQLR_ERR_REJECTED:
    case SQLR_ERR_CANNOT_OPEN:
    case SQLR_ERR_NOT_A_DATABASE:
    case SQLR_ERR_SQL:
    case SQLR_ERR_BUSY:
    case SQLR_ERR_CONSTRAINT:
    case SQLR_ERR_READONLY:
    case SQLR_ERR_CANCELLED:
    case SQLR_ERR_TIMEOUT:
    case SQLR_ERR_NOT_FOUND:
    case SQLR_ERR_NOMEM:
    case SQLR_ERR_UNWRITABLE:
    case SQLR_ERR_OTHER:
      return 1;
    default:
      return 0;
  }
}
