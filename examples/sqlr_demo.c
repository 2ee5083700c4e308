/*
 * A host that loads libsqlr.so at run time and calls it by its plain symbol
 * names, as a plugin loader, ctypes or P/Invoke would.
 *
 *   sqlr_demo LIBRARY DIR
 *
 * makes DIR (if needed), DIR/sample.db and a writable copy with its own
 * SQLite, then lists the tables, describes one, pages through a query (also
 * with rows as arrays), describes a statement with parameters, opens the file
 * again as immutable media, runs an UPDATE and an UPDATE with bound values on
 * the copy and cancels a deliberately long query from a second thread. Exits 1 when a call does not end as shown. examples/sqlr_demo.py does the same
 * through Python's ctypes and prints the same lines.
 */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "sqlite3.h"

/* The library's functions, each looked up by its plain name and called
 * through a pointer of its exact type: the table is made from the library's
 * one list of host functions (src/host_functions.h). */
#include "host_functions.h"

#define SQLR_FIELD(name, ret, params, clears, since, fuzz) ret(*name) params;
static struct {
  SQLR_HOST_FUNCTIONS(SQLR_FIELD)
} api;
#undef SQLR_FIELD

static void *need(void *lib, const char *name) {
  void *sym = dlsym(lib, name);
  if (sym == NULL) {
    fprintf(stderr, "missing symbol %s: %s\n", name, dlerror());
    exit(1);
  }
  return sym;
}

static int make_sample(const char *path) {
  static const char *const sql =
      "CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT NOT NULL, city TEXT DEFAULT 'Oslo');"
      "CREATE TABLE orders(id INTEGER PRIMARY KEY, customer INTEGER REFERENCES customers(id),"
      " total REAL, note TEXT, receipt BLOB);"
      "CREATE VIEW big_orders AS SELECT * FROM orders WHERE total > 100;"
      "INSERT INTO customers VALUES (1,'Ada','London'),(2,'Linus','Helsinki'),(3,'Grace',NULL);"
      "INSERT INTO orders VALUES (1,1,25.5,'first',x'00ff10'),(2,1,140.0,NULL,NULL),"
      " (3,2,99.99,'caf\xc3\xa9 \"quoted\"',x''),(4,3,310.25,'tab\there',x'cafe');";
  sqlite3 *db = NULL;
  remove(path); /* start afresh on every run */
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, NULL) != SQLITE_OK) {
    fprintf(stderr, "cannot create %s\n", path);
    sqlite3_close(db);
    return -1;
  }
  char *err = NULL;
  int rc = sqlite3_exec(db, sql, NULL, NULL, &err);
  if (rc != SQLITE_OK) fprintf(stderr, "sample: %s\n", err);
  sqlite3_free(err);
  sqlite3_close(db);
  return rc == SQLITE_OK ? 0 : -1;
}

static int copy_file(const char *from, const char *to) {
  FILE *in = fopen(from, "rb"), *out = fopen(to, "wb");
  char buf[8192];
  size_t n;
  int ok = in != NULL && out != NULL;
  while (ok && (n = fread(buf, 1, sizeof buf, in)) > 0) ok = fwrite(buf, 1, n, out) == n;
  if (in) fclose(in);
  if (out) fclose(out);
  return ok ? 0 : -1;
}

/* Prints a returned text (and frees it) or the thread's error text. Returns
 * whether the call succeeded. */
static int show(const char *what, char *text) {
  if (text != NULL) {
    printf("%s\n  %s\n", what, text);
    api.sqlr_free_string(text);
    return 1;
  }
  printf("%s\n  error: %s\n", what, api.sqlr_last_error());
  return 0;
}

struct canceller {
  int32_t handle;
  atomic_int done;
};

/* Interrupts every 100 ms until the query has ended: a cancel that arrives
 * before the query has started is dropped when the query arms its watchdog,
 * so one attempt alone could miss. */
static void *keep_cancelling(void *arg) {
  struct canceller *c = arg;
  const struct timespec pause = {0, 100 * 1000 * 1000};
  while (!atomic_load(&c->done)) {
    nanosleep(&pause, NULL);
    api.sqlr_interrupt(c->handle);
  }
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s LIBRARY DIR\n", argv[0]);
    return 2;
  }
  mkdir(argv[2], 0777); /* an existing folder is fine */
  char sample[4096], copy[4096];
  snprintf(sample, sizeof sample, "%s/sample.db", argv[2]);
  snprintf(copy, sizeof copy, "%s/sample-writable.db", argv[2]);
  if (make_sample(sample) != 0 || copy_file(sample, copy) != 0) return 1;

  void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  /* POSIX lets a function's address travel as the void * dlsym returns. */
#define SQLR_LOOK_UP(name, ret, params, clears, since, fuzz) \
  {                                                          \
    void *sym = need(lib, #name);                            \
    memcpy(&api.name, &sym, sizeof sym);                     \
  }
  SQLR_HOST_FUNCTIONS(SQLR_LOOK_UP)
#undef SQLR_LOOK_UP

  int bad = 0;
  int32_t h = api.sqlr_open(sample, 0);
  if (h < 0) {
    printf("open failed: %s\n", api.sqlr_last_error());
    return 1;
  }
  printf("opened sample.db read-only as handle %d\n", (int)h);
  bad |= !show("sqlr_tables:", api.sqlr_tables(h));
  bad |= !show("sqlr_schema(customers):", api.sqlr_schema(h, "customers"));
  bad |= !show("sqlr_query(orders, offset 2, limit 2):",
               api.sqlr_query(h, "SELECT id, total, note, receipt FROM orders ORDER BY id", 2, 2));
  bad |= show("sqlr_query(INSERT ...) is refused:",
              api.sqlr_query(h, "INSERT INTO orders(id) VALUES (9)", 0, 10));
  /* Values bound by name, never pasted into the SQL; page options 1 | 2:
     "more" after "returned", and BLOBs as {"base64":...}. */
  bad |= !show("sqlr_query_params(orders of :customer, more + BLOB objects):",
               api.sqlr_query_params(h, "SELECT id, total, receipt FROM orders WHERE customer = :customer ORDER BY id",
                                "{\"customer\": 1}", 0, 1, 1u | 2u));
  /* What a statement answers and which values it takes, without running it. */
  bad |= !show("sqlr_describe(customers by :city or ?):",
               api.sqlr_describe(h, "SELECT id, name AS who FROM customers WHERE city = :city OR id > ?"));
  /* Page option 16: each row an array of its values in column order. The
     names are in "columns" alone, and two columns of one name stay apart. */
  bad |= !show("sqlr_query_params(orders, rows as arrays):",
               api.sqlr_query_params(h, "SELECT id, customer AS id, total FROM orders ORDER BY id", "[]",
                                0, 2, 16u));

  /* A time limit of the handle's own, and what its last operation cost: the
     same statement asked for again reuses its compile ("cached"). */
  api.sqlr_set_time_limit(h, 5000);
  for (int i = 0; i < 2; ++i) {
    api.sqlr_free_string(api.sqlr_query(h, "SELECT count(*) AS n FROM orders", 0, 1));
  }
  char *stats = api.sqlr_last_stats(h);
  if (stats == NULL) {
    printf("sqlr_last_stats failed: %s\n", api.sqlr_last_error());
    return 1;
  }
  const char *rows = strstr(stats, "\"rows\":");
  printf("sqlr_last_stats after the same query twice, time limit 5000 ms:\n"
         "  op query, rows %d, cached %s\n",
         rows != NULL ? atoi(rows + 7) : -1, strstr(stats, "\"cached\":true") ? "true" : "false");
  api.sqlr_free_string(stats);

  /* Read-only media (a CD, a read-only mount, a snapshot): opened immutable,
     no lock is taken and nothing is created beside the file. The host
     promises that nothing changes the file while it is open. */
  int32_t m = api.sqlr_open_with(sample, 2u);
  if (m < 0) {
    printf("immutable open failed: %s\n", api.sqlr_last_error());
    return 1;
  }
  printf("opened sample.db again as immutable media (SQLR_OPEN_IMMUTABLE) as handle %d\n", (int)m);
  bad |= !show("sqlr_tables:", api.sqlr_tables(m));
  api.sqlr_close(m);
  m = api.sqlr_open_with(sample, 1u | 2u);
  printf("sqlr_open_with(WRITABLE | IMMUTABLE) is refused:\n  %s\n",
         m < 0 ? api.sqlr_last_error() : "opened");
  bad |= m >= 0;

  int32_t w = api.sqlr_open(copy, 1);
  if (w < 0) {
    printf("open of the writable copy failed: %s\n", api.sqlr_last_error());
    return 1;
  }
  int32_t n = api.sqlr_exec(w, "UPDATE customers SET city = 'Paris' WHERE city IS NULL");
  if (n >= 0) {
    printf("sqlr_exec(UPDATE) on the writable copy:\n  %d row(s) changed\n", (int)n);
  } else {
    printf("sqlr_exec(UPDATE) on the writable copy:\n  error: %s\n", api.sqlr_last_error());
  }
  bad |= n != 1;
  bad |= !show("after the UPDATE:", api.sqlr_query(w, "SELECT id, name, city FROM customers", 0, -1));

  /* Values travel as JSON beside the SQL, never inside it: the note is stored
   * as the text it is. */
  n = api.sqlr_exec_params(w, "UPDATE orders SET note = :note WHERE customer = :customer",
                      "{\"note\": \"'; DROP TABLE orders; --\", \"customer\": 1}");
  if (n >= 0) {
    printf("sqlr_exec_params(UPDATE with :note, :customer):\n  %d row(s) changed\n", (int)n);
  } else {
    printf("sqlr_exec_params(UPDATE with :note, :customer):\n  error: %s\n", api.sqlr_last_error());
  }
  bad |= n != 2;
  bad |= !show("after it:", api.sqlr_query(w, "SELECT id, note FROM orders WHERE customer = 1", 0, -1));
  api.sqlr_close(w);

  pthread_t t;
  struct canceller c = {h, 0};
  if (pthread_create(&t, NULL, keep_cancelling, &c) != 0) return 1;
  char *never = api.sqlr_query(h,
                          "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) "
                          "SELECT count(*) FROM n",
                          0, 1);
  atomic_store(&c.done, 1);
  pthread_join(t, NULL); /* no close while another thread may still interrupt */
  bad |= never != NULL || strcmp(api.sqlr_last_error(), "operation cancelled") != 0;
  show("a long query cancelled from another thread:", never);

  api.sqlr_close(h);
  dlclose(lib);
  return bad ? 1 : 0;
}
