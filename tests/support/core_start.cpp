// Programs that link the library's core objects share its SQLite with their
// fixtures, and the library's start-up must come before SQLite's first use.
#include <cstdio>
#include <cstdlib>

#include "sqlite3.h"
#include "startup.h"

namespace {

const int g_started = [] {
  const int rc = sqlr::start_sqlite();
  if (rc != SQLITE_OK) {
    std::fprintf(stderr, "the library's SQLite did not start: %d\n", rc);
    std::abort();
  }
  return rc;
}();

}  // namespace
