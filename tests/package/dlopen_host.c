/*
 * A C host as an older system runs it: loads the library with dlopen and, on
 * a real database (proj.db of Debian's proj-data), reads a page, iterates a
 * cursor to its end, binds values and cancels a long query from a second
 * thread. Prints one line per step; exits 1 at the first that goes wrong.
 *
 *   dlopen_host LIBRARY DATABASE
 */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Entry points found at run time. main fills all of these through need() before its first library
   call. The library's header isn't included, so each type has to match the real signature by hand;
   the compiler can't notice a mismatch. */
static int32_t (*open_db)(const char *, int32_t);
static void (*close_db)(int32_t);
static char *(*query_params)(int32_t, const char *, const char *, int32_t, int32_t, uint32_t);
static int32_t (*cursor_open)(int32_t, const char *, const char *);
static char *(*cursor_next)(int32_t, int32_t, uint32_t);
static void (*cursor_close)(int32_t);
static int32_t (*interrupt)(int32_t);
static const char *(*last_error)(void);
static int32_t (*last_error_code)(void);
static void (*free_string)(char *);
static const char *(*version)(void);

#define PAGE_MORE 1
#define ERR_CANCELLED 11

/* Ends the process, so callers carry on without a check. A null text means the library's own error
   text, which works only once last_error is resolved; the loading steps pass dlerror() instead. */
static void fail(const char *step, const char *text) {
  fprintf(stderr, "dlopen_host: %s: %s\n", step, text != NULL ? text : last_error());
  exit(1);
}

/* main stores the result through a void ** cast because ISO C defines no conversion from an object
   pointer to a function pointer. */
static void *need(void *lib, const char *name) {
  void *sym = dlsym(lib, name);
  if (sym == NULL) fail(name, dlerror());
  return sym;
}

/* The text must hold every one of the pieces. */
static void expect(const char *step, char *text, const char *const *pieces) {
  if (text == NULL) fail(step, NULL);
  /* The list must end in NULL. Each piece is searched from the start of the text, so their order
     isn't checked. */
  for (; *pieces != NULL; ++pieces) {
    if (strstr(text, *pieces) == NULL) {
      fprintf(stderr, "dlopen_host: %s: no %s in %.300s\n", step, *pieces, text);
      exit(1);
    }
  }
  /* Takes over the text: callers hand in a fresh result and must not use it afterwards. */
  free_string(text);
}

static atomic_int g_done;
/* Written before the thread is created and not changed after, so the canceller can read it without
   an atomic. */
static int32_t g_handle;

static void *canceller(void *arg) {
  (void)arg;
  /* 20 ms, both as a head start for the query and as the gap between two cancels. */
  const struct timespec pause = {0, 20 * 1000 * 1000};
  nanosleep(&pause, NULL);
  /* A cancel that lands before the query starts is dropped: sent until the
     query has ended. */
  while (!atomic_load(&g_done)) {
    interrupt(g_handle);
    nanosleep(&pause, NULL);
  }
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: dlopen_host LIBRARY DATABASE\n");
    return 2;
  }
  /* RTLD_NOW makes an unresolved reference fail here instead of in the middle of a later call. */
  void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) fail("dlopen", dlerror());
  *(void **)&open_db = need(lib, "sqlr_open");
  *(void **)&close_db = need(lib, "sqlr_close");
  *(void **)&query_params = need(lib, "sqlr_query_params");
  *(void **)&cursor_open = need(lib, "sqlr_cursor_open");
  *(void **)&cursor_next = need(lib, "sqlr_cursor_next");
  *(void **)&cursor_close = need(lib, "sqlr_cursor_close");
  *(void **)&interrupt = need(lib, "sqlr_interrupt");
  *(void **)&last_error = need(lib, "sqlr_last_error");
  *(void **)&last_error_code = need(lib, "sqlr_last_error_code");
  *(void **)&free_string = need(lib, "sqlr_free_string");
  *(void **)&version = need(lib, "sqlr_version");
  printf("loaded sqlr %s\n", version());

  g_handle = open_db(argv[2], 0);
  if (g_handle < 0) fail("sqlr_open", NULL);

  /* Two rows returned with more still to come means metadata must hold at least three. */
  static const char *const page_has[] = {"\"columns\":[\"key\",\"value\"]", "\"returned\":2",
                                         "\"more\":true", NULL};
  expect("page", query_params(g_handle, "SELECT key, value FROM metadata ORDER BY key", NULL, 0, 2, PAGE_MORE),
         page_has);
  printf("a page of metadata: 2 rows, more\n");

  int32_t cursor = cursor_open(g_handle, "SELECT name FROM unit_of_measure", NULL);
  if (cursor < 0) fail("sqlr_cursor_open", NULL);
  int pages = 0;
  for (;;) {
    char *page = cursor_next(cursor, 10, PAGE_MORE);
    if (page == NULL) fail("sqlr_cursor_next", NULL);
    ++pages;
    /* Looked up before the page is freed, since the search reads the page's own text. */
    const int more = strstr(page, "\"more\":true") != NULL;
    free_string(page);
    if (!more) break;
    /* Turns a cursor that never reports its end into a failure instead of a hang. */
    if (pages > 100000) fail("sqlr_cursor_next", "no end of the cursor");
  }
  cursor_close(cursor);
  /* A single page wouldn't show that the cursor resumes where it stopped. 25 rows, for example,
     take three pages: 10, 10 and 5. */
  if (pages < 2) fail("cursor", "fewer than two pages of units of measure");
  printf("a cursor over unit_of_measure: %d pages of 10 rows\n", pages);

  static const char *const bound_has[] = {"[42,\"x\"]", NULL};
  expect("bound", query_params(g_handle, "SELECT ?1 + 1, ?2", "[41,\"x\"]", 0, 1, 16 /* rows as arrays */),
         bound_has);
  printf("bound values: 41 + 1 and \"x\"\n");

  pthread_t thread;
  if (pthread_create(&thread, NULL, canceller, NULL) != 0) fail("pthread_create", "failed");
  /* The recursion has no limit, so count(*) can't finish by itself and only the cancel brings this
     call back. */
  char *long_page = query_params(g_handle,
                                 "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                 "SELECT count(*) FROM c",
                                 NULL, 0, 1, 0);
  const int32_t code = last_error_code();
  atomic_store(&g_done, 1);
  /* The canceller calls into the library with this handle, so it must be gone before the handle is
     closed and the code unloaded. */
  pthread_join(thread, NULL);
  if (long_page != NULL) fail("cancel", "the endless query returned a page");
  if (code != ERR_CANCELLED) fail("cancel", NULL);
  printf("the endless query cancelled: %s\n", last_error());

  close_db(g_handle);
  dlclose(lib);
  return 0;
}
