/*
 * A host that loads the library with dlopen and lets it go while handles are
 * still open, in a child process per round: the library's code goes away
 * (dlclose, or the end of the process) while the handle it leaves open has
 * its watchdog thread running. Every round must end with exit status 0.
 *
 *   unload_host LIBRARY DATABASE ROUNDS
 *
 * Prints "unload: N of N rounds ended cleanly" per way of letting go and
 * exits 1 when any round did not.
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

typedef int32_t (*open_fn)(const char *, int32_t);
typedef void (*close_fn)(int32_t);
typedef char *(*query_fn)(int32_t, const char *, int32_t, int32_t);
typedef void (*free_fn)(char *);

enum way { DLCLOSE_OPEN, DLCLOSE_AFTER_CLOSE, EXIT_OPEN, WAYS };
static const char *const way_names[WAYS] = {
    "dlclose with a handle open", "dlclose after the last close", "exit with a handle open"};

static int round_in_child(const char *lib, const char *db, enum way way) {
  void *so = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  if (so == NULL) return 10;
  open_fn sqlr_open = (open_fn)dlsym(so, "sqlr_open");
  close_fn sqlr_close = (close_fn)dlsym(so, "sqlr_close");
  query_fn sqlr_query = (query_fn)dlsym(so, "sqlr_query");
  free_fn sqlr_free_string = (free_fn)dlsym(so, "sqlr_free_string");
  if (!sqlr_open || !sqlr_close || !sqlr_query || !sqlr_free_string) return 11;
  int32_t h = sqlr_open(db, 0);
  if (h < 0) return 12;
  char *page = sqlr_query(h, "SELECT 1", 0, 1);
  if (page == NULL) return 13;
  sqlr_free_string(page);
  if (way == DLCLOSE_AFTER_CLOSE) sqlr_close(h);
  if (way == EXIT_OPEN) exit(0); /* the library's destructors run here */
  if (dlclose(so) != 0) return 14;
  /* Time for a thread left running in unmapped code to fault. */
  usleep(20 * 1000);
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: unload_host LIBRARY DATABASE ROUNDS\n");
    return 2;
  }
  const int rounds = atoi(argv[3]);
  int failed = 0;
  for (int way = 0; way < WAYS; ++way) {
    int clean = 0, reported = 0;
    for (int i = 0; i < rounds; ++i) {
      fflush(stdout);
      const pid_t pid = fork();
      if (pid == 0) _exit(round_in_child(argv[1], argv[2], (enum way)way));
      int status = 0;
      if (pid < 0 || waitpid(pid, &status, 0) != pid) return 3;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        ++clean;
      } else if (!reported++) {
        fprintf(stderr, "unload: %s: round %d ended with %s %d\n", way_names[way], i,
                WIFSIGNALED(status) ? "signal" : "status",
                WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
      }
    }
    printf("unload: %s: %d of %d rounds ended cleanly\n", way_names[way], clean, rounds);
    if (clean != rounds) failed = 1;
  }
  return failed;
}
