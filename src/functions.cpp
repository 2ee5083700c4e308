// SQL functions of the library's own.
//
// SQLite trusts a value its application binds: fts3_tokenizer(name, pointer)
// stores a bound BLOB as the address of a tokenizer module, and
// fts3_tokenizer(name) hands a module's address back when the name is bound.
// Here every bound value comes from the host's JSON, so either would let
// untrusted input call an address of its choice or learn where the library
// lies. Both forms are replaced by functions that only fail; FTS3 and FTS4
// tables keep finding their built-in tokenizers, which they look up without
// going through SQL.
//
// The built-ins whose one call can run unbounded without allocating (LIKE,
// GLOB, instr, replace, trim(x, y), unhex(x, y), json_patch) are replaced by
// versions that give the same answers and stop with the operation
// (sqlite_functions.c).
#include "functions.h"

#include "messages.h"
#include "sqlite_functions.h"
#include "stop.h"

namespace {

void refuse_pointer_function(sqlite3_context *ctx, int, sqlite3_value **) {
  sqlite3_result_error(ctx, REASON_POINTER_FUNCTION, -1);
}

struct Disabled {
  const char *name;
  int args;
};

// Every SQL function of the library's SQLite that reads a pointer from its
// arguments or returns one; the build's check of the amalgamation
// (tests/unit/untrusted_values_test.cpp) keeps this list whole.
constexpr Disabled kDisabled[] = {
    {"fts3_tokenizer", 1},
    {"fts3_tokenizer", 2},
};

int stopped_for_sqlite() { return sqlr::operation_stopped() ? 1 : 0; }

}  // namespace

namespace sqlr {

int register_functions(sqlite3 *db) {
  for (const Disabled &f : kDisabled) {
    const int rc = sqlite3_create_function_v2(db, f.name, f.args, SQLITE_UTF8, nullptr,
                                              refuse_pointer_function, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  return sqlr_sqlite_register_bounded(db, stopped_for_sqlite);
}

}  // namespace sqlr
