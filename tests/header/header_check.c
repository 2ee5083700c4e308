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

/* Every function of the one list, as a pointer of the type the list gives:
 * a signature in the header that differs from the list fails here. */
#include "host_functions.h"

#define SQLR_FIELD(name, ret, params, clears, since, fuzz) ret(*name) params;
struct sqlr_api {
  SQLR_HOST_FUNCTIONS(SQLR_FIELD)
};
#undef SQLR_FIELD

struct sqlr_api sqlr_api_table(void);

#define SQLR_ENTRY(name, ret, params, clears, since, fuzz) name,
struct sqlr_api sqlr_api_table(void) {
  struct sqlr_api api = {SQLR_HOST_FUNCTIONS(SQLR_ENTRY)};
  return api;
}
#undef SQLR_ENTRY

#if SQLR_VERSION_NUMBER != SQLR_VERSION_MAJOR * 10000 + SQLR_VERSION_MINOR * 100 + SQLR_VERSION_PATCH
#error "SQLR_VERSION_NUMBER differs from MAJOR.MINOR.PATCH"
#endif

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
