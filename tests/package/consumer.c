/*
 * A host built against an installed sqlr: opens an empty database file (a file
 * of 0 bytes is an empty database), lists it and runs one query.
 *
 *   consumer DIR
 */
#include <stdio.h>
#include <string.h>

#include <sqlr.h>

static int expect_text(const char *what, char *got, const char *want) {
  int ok = got != NULL && strcmp(got, want) == 0;
  if (!ok) {
    fprintf(stderr, "%s: got %s (%s), want %s\n", what, got != NULL ? got : "NULL",
            sqlr_last_error(), want);
  }
  sqlr_free_string(got);
  return ok;
}

int main(int argc, char **argv) {
  char path[4096];
  FILE *f;
  int32_t h;
  int ok;
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  snprintf(path, sizeof path, "%s/empty.db", argv[1]);
  f = fopen(path, "wb");
  if (f == NULL || fclose(f) != 0) {
    perror(path);
    return 1;
  }

  /* The library the loader found is the one the header describes. */
  if (strcmp(sqlr_version(), SQLR_VERSION_STRING) != 0) {
    fprintf(stderr, "sqlr_version: %s, header: %s\n", sqlr_version(), SQLR_VERSION_STRING);
    return 1;
  }

  h = sqlr_open(path, 0);
  if (h < 0) {
    fprintf(stderr, "sqlr_open: %s\n", sqlr_last_error());
    return 1;
  }
  ok = expect_text("sqlr_tables", sqlr_tables(h), "[]");
  ok &= expect_text("sqlr_query", sqlr_query(h, "SELECT 1 AS one", 0, -1),
                    "{\"columns\":[\"one\"],\"rows\":[{\"one\":1}],\"offset\":0,"
                    "\"limit\":100000,\"returned\":1}");
  ok &= expect_text("sqlr_query_params",
                    sqlr_query_params(h, "SELECT ?1 AS v", "[9007199254740993]", 0, 1,
                                      SQLR_PAGE_MORE | SQLR_PAGE_BIG_INTS_AS_STRINGS),
                    "{\"columns\":[\"v\"],\"rows\":[{\"v\":\"9007199254740993\"}],"
                    "\"offset\":0,\"limit\":1,\"returned\":1,\"more\":false}");
  sqlr_close(h);
  if (ok) printf("sqlr %s consumer ok\n", SQLR_VERSION_STRING);
  return ok ? 0 : 1;
}
