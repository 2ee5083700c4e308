// Error codes, and the outcome each handle keeps of its last call: every
// message reaches the host with its code through the calling thread and,
// where the call had an open handle, through sqlr_handle_error read from
// another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "catalogue.h"
#include "fixture.h"
#include "error.h"
#include "stop.h"
#include "sqlite3.h"

namespace {

using fixture::take;

// The cases lean on these details. NOT NULL lets an update to NULL fail as a constraint, and the
// single row holding 1 makes abs(-9223372036854775807 - x) reach abs of the smallest 64-bit
// integer, which overflows. Dropping gone after stale was created leaves a view that is listed but
// no longer compiles.
constexpr const char *kScript =
    "CREATE TABLE t(x INTEGER NOT NULL); INSERT INTO t VALUES (1);"
    "CREATE TABLE \"ORDER\"(a);"
    "CREATE TABLE gone(a); CREATE VIEW stale AS SELECT a FROM gone; DROP TABLE gone;";

// The recursion has no limit and count(*) gives its row only once the recursion ends, so no row
// ever comes back. A query of it returns only when a cancel or a time limit stops it, which makes
// the outcome independent of how fast the machine is.
constexpr const char *kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";

// What sqlr_handle_error gives for a handle, read on a thread of its own.
std::pair<int32_t, std::string> handle_error_elsewhere(int32_t h) {
  // -2 is neither a code nor the -1 that a handle which is not open gives, so a result that was
  // never filled in cannot pass for a real one.
  std::pair<int32_t, std::string> got{-2, "unset"};
  // A new thread has no error of its own, so what it reads can come only from the handle. Joining
  // at once keeps the by-reference captures alive for the thread and makes its writes to got
  // visible before the return.
  std::thread([&] {
    char buf[SQLR_ERR_CAP];
    // Filled with a non-zero byte, so that the text ends where sqlr_handle_error put its
    // terminator and not at a zero that happened to be in the buffer.
    std::memset(buf, 'z', sizeof buf);
    got.first = sqlr_handle_error(h, buf, sizeof buf);
    // On -1 nothing is written and the buffer still holds only 'z' with no terminator, so it is
    // read as a string only when a code came back.
    got.second = got.first >= 0 ? buf : "";
  }).join();
  return got;
}

// Adds a table whose SQL does not parse, from another process (the library's
// SQLite and the tests' must not both write one file in this one), so that a
// handle open on it finds the schema broken when it next reads it.
void break_schema(const std::string &path) {
  int status = 0;
  // The lambda runs in the child process, so its result comes back as text: the string "0" stands
  // for SQLITE_OK from sqlite3_exec.
  const std::string rc = fixture::in_child(
      [&] {
        sqlite3 *db = nullptr;
        sqlite3_open(path.c_str(), &db);
        // writable_schema has to come first, since SQLite refuses a plain INSERT into
        // sqlite_master without it. The row's CREATE TABLE stops after the open parenthesis, so it
        // cannot be parsed. Changing schema_version makes connections that cached the old schema
        // read it again; without that, an open handle could go on with its good copy.
        const int result = sqlite3_exec(db,
                                        "PRAGMA writable_schema=ON;"
                                        "INSERT INTO sqlite_master VALUES "
                                        "('table','bad','bad',0,'CREATE TABLE bad(');"
                                        "PRAGMA schema_version=77;",
                                        nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return std::to_string(result);
      },
      &status);
  // A fatal assertion leaves only this helper, not the test that called it, and it is allowed here
  // because the function returns void.
  ASSERT_EQ(rc, "0");
}

// Runs call(h) on this thread while another thread cancels h until it returns.
void cancelled(int32_t h, const std::function<void(int32_t)> &call) {
  // Shared by both threads: the calling thread sets it once call has returned, and the canceller
  // polls it to know when to stop.
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    // A cancel that lands while the statement still compiles is that
    // compile's failure; the running statement is what is meant here.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The interrupt is sent over and over, so the result does not hang on a single one landing at
    // the right moment. For an endless statement, one that came too early and had no effect would
    // otherwise leave the call running until its time limit.
    while (!done.load()) {
      sqlr_interrupt(h);
      std::this_thread::yield();
    }
  });
  // The call stays on the caller's thread because its error text and code belong to the thread
  // that made it, and the test reads them there afterwards.
  call(h);
  // This must be set before the join, or the canceller would loop forever and the join would never
  // return.
  done = true;
  canceller.join();
}

// Every message of the catalogue, provoked once (a locked file twice more,
// since SQLite's lock sets the code whichever message carries it). The
// messages only memory exhaustion, the 30-second limit, the parameter
// binder or the temporary-file bound give are checked with their codes where
// those are provoked: the out-of-memory program, the time-out program, the
// binder's test and the VFS's test.
TEST(ErrorCodes, EveryMessageReachesBothChannelsWithItsCode) {
  const std::string path = fixture::make_db("codes.db", kScript);
  const std::string locked_path = fixture::make_db("codes_locked.db", kScript);
  const std::string missing = fixture::temp_dir() + "/codes_missing.db";
  // 4096 bytes of 'x' make a file that exists and can be read but has no SQLite header, so the
  // open fails on its content and not on its path.
  const std::string garbage = fixture::write_file("codes_garbage.db", std::string(4096, 'x'));
  const std::string broken_path = fixture::make_db("codes_broken.db", kScript);
  // These handles are opened while both files are still in order. Opening the locked ones after
  // the lock is taken would fail, as the case "open of a locked file" shows, and the broken one
  // has to know the good schema first so that it meets the damage while in use.
  fixture::Handle ro(path, 0), rw(path, 1), locked_ro(locked_path, 0), locked_rw(locked_path, 1),
      broken(broken_path, 0);
  break_schema(broken_path);

  // The values are indexes into the handles array in the loop below, so both must keep the same
  // order: none is 0 and picks -1, read is 1 and picks ro, and so on to broken_read, which is 5
  // and picks broken. A new kind needs its entry at the same place in both.
  enum On { none, read, write, locked_read, locked_write, broken_read };
  struct Case {
    const char *what;
    On on;
    // Gets the handle that on selects, or -1 for none. The loop does not look at what the call
    // returns, only at the message and code it leaves behind, so the failing call must be the last
    // one that sets an error.
    std::function<void(int32_t)> call;
    std::vector<std::string_view> formats;  // the message is one of these
    int32_t code;
  };
  // The cases run in this order on shared handles, and some depend on it. The first sqlr_tables on
  // the broken handle fails while stepping, as the changed schema is noticed; the second already
  // fails at prepare. Swapping them, or putting another call on that handle before them, would
  // change which message appears.
  const Case cases[] = {
      {"open without a path", none, [](int32_t) { sqlr_open("", 0); }, {MSG_PATH_REQUIRED},
       SQLR_ERR_ARGUMENT},
      {"open of a missing file", none, [&](int32_t) { sqlr_open(missing.c_str(), 0); },
       {MSG_CANNOT_OPEN}, SQLR_ERR_CANNOT_OPEN},
      {"open of a directory", none, [](int32_t) { sqlr_open(fixture::temp_dir().c_str(), 0); },
       {MSG_CANNOT_OPEN}, SQLR_ERR_CANNOT_OPEN},
      {"open of a file that is no database", none, [&](int32_t) { sqlr_open(garbage.c_str(), 0); },
       {MSG_CORRUPT}, SQLR_ERR_NOT_A_DATABASE},
      {"open of a locked file", none, [&](int32_t) { sqlr_open(locked_path.c_str(), 0); },
       {MSG_CORRUPT}, SQLR_ERR_BUSY},
      {"open with an unknown option", none, [&](int32_t) { sqlr_open_with(path.c_str(), 8); },
       {MSG_OPEN_FLAGS}, SQLR_ERR_ARGUMENT},
      {"immutable open for writing", none,
       [&](int32_t) { sqlr_open_with(path.c_str(), SQLR_OPEN_IMMUTABLE | SQLR_OPEN_WRITABLE); },
       {MSG_IMMUTABLE_WRITABLE}, SQLR_ERR_ARGUMENT},
      {"open options of a locked file", none,
       [&](int32_t) { sqlr_open_options(locked_path.c_str(), "{\"busy_timeout_ms\":1}"); },
       {MSG_OPEN_LOCKED}, SQLR_ERR_BUSY},
      {"open options that are no JSON", none,
       [&](int32_t) { sqlr_open_options(path.c_str(), "{"); }, {MSG_OPEN_OPTIONS_INVALID},
       SQLR_ERR_ARGUMENT},
      {"open options that are no object", none,
       [&](int32_t) { sqlr_open_options(path.c_str(), "[]"); }, {MSG_OPEN_OPTIONS_SHAPE},
       SQLR_ERR_ARGUMENT},
      {"an unknown open option", none,
       [&](int32_t) { sqlr_open_options(path.c_str(), "{\"x\":1}"); }, {MSG_OPEN_OPTION_UNKNOWN},
       SQLR_ERR_ARGUMENT},
      {"an open option twice", none,
       [&](int32_t) { sqlr_open_options(path.c_str(), "{\"writable\":true,\"writable\":true}"); },
       {MSG_OPEN_OPTION_DUPLICATE}, SQLR_ERR_ARGUMENT},
      {"an open option that is no bool", none,
       [&](int32_t) { sqlr_open_options(path.c_str(), "{\"immutable\":1}"); },
       {MSG_OPEN_OPTION_BOOL}, SQLR_ERR_ARGUMENT},
      {"an open option out of range", none,
       [&](int32_t) { sqlr_open_options(path.c_str(), "{\"time_limit_ms\":0}"); },
       {MSG_OPEN_OPTION_RANGE}, SQLR_ERR_ARGUMENT},
      {"open options immutable for writing", none,
       [&](int32_t) {
         // Each option is valid alone; the pair is what is refused. The same pair given as flags
         // to sqlr_open_with has a message of its own, MSG_IMMUTABLE_WRITABLE, so both ways in
         // need a case.
         sqlr_open_options(path.c_str(), "{\"immutable\":true,\"writable\":true}");
       },
       {MSG_OPEN_OPTIONS_IMMUTABLE}, SQLR_ERR_ARGUMENT},
      {"open past the last slot", none,
       [&](int32_t) {
         // Takes whatever slots are left beside the five handles the test already holds, so no
         // count is written down here. The open that returns a negative number is the last open
         // made, and its message is the one compared.
         std::vector<int32_t> held;
         int32_t h;
         while ((h = sqlr_open(path.c_str(), 0)) >= 0) held.push_back(h);
         for (int32_t o : held) sqlr_close(o);  // leaves the text and code
       },
       {MSG_TOO_MANY_OPEN}, SQLR_ERR_LIMIT},
      {"tables of no handle", none, [](int32_t) { sqlr_tables(-1); }, {MSG_INVALID_HANDLE},
       SQLR_ERR_HANDLE},
      {"tables as the schema turns malformed", broken_read,
       [](int32_t h) { sqlr_free_string(sqlr_tables(h)); }, {MSG_TABLES_STEP},
       SQLR_ERR_NOT_A_DATABASE},
      {"tables of a malformed schema", broken_read,
       [](int32_t h) { sqlr_free_string(sqlr_tables(h)); }, {MSG_TABLES_PREPARE},
       SQLR_ERR_NOT_A_DATABASE},
      {"tables of a locked file", locked_read, [](int32_t h) { sqlr_free_string(sqlr_tables(h)); },
       {MSG_TABLES_PREPARE, MSG_TABLES_STEP}, SQLR_ERR_BUSY},
      {"schema of a bad name", read, [](int32_t h) { sqlr_schema(h, "1abc"); },
       {MSG_INVALID_TABLE_NAME}, SQLR_ERR_ARGUMENT},
      {"schema of a missing table", read, [](int32_t h) { sqlr_schema(h, "nope"); },
       {MSG_TABLE_NOT_FOUND}, SQLR_ERR_NOT_FOUND},
      {"schema of a view that no longer compiles", read, [](int32_t h) { sqlr_schema(h, "stale"); },
       {MSG_SCHEMA_PREPARE}, SQLR_ERR_SQL},
      {"schema of a locked file", locked_read, [](int32_t h) { sqlr_schema(h, "t"); },
       {MSG_SCHEMA_PREPARE, MSG_SCHEMA_STEP}, SQLR_ERR_BUSY},
      {"catalog options that are not an object", none,
       [](int32_t) { sqlr_catalog(-1, "[100]"); }, {MSG_CATALOG_OPTIONS}, SQLR_ERR_ARGUMENT},
      {"catalog options that are not JSON", none, [](int32_t) { sqlr_catalog(-1, "{"); },
       {MSG_CATALOG_OPTIONS_INVALID}, SQLR_ERR_ARGUMENT},
      {"catalog option unknown", read, [](int32_t h) { sqlr_catalog(h, "{\"budget\":1}"); },
       {MSG_CATALOG_UNKNOWN}, SQLR_ERR_ARGUMENT},
      {"catalog option twice", read,
       [](int32_t h) { sqlr_catalog(h, "{\"sizes\":true,\"sizes\":false}"); },
       {MSG_CATALOG_DUPLICATE}, SQLR_ERR_ARGUMENT},
      {"catalog budget of 0", read, [](int32_t h) { sqlr_catalog(h, "{\"budget_ms\":0}"); },
       {MSG_CATALOG_BUDGET}, SQLR_ERR_ARGUMENT},
      {"catalog counts unknown", read, [](int32_t h) { sqlr_catalog(h, "{\"counts\":\"most\"}"); },
       {MSG_CATALOG_COUNTS}, SQLR_ERR_ARGUMENT},
      {"catalog sizes not a boolean", read, [](int32_t h) { sqlr_catalog(h, "{\"sizes\":1}"); },
       {MSG_CATALOG_SIZES}, SQLR_ERR_ARGUMENT},
      {"catalog check unknown", read, [](int32_t h) { sqlr_catalog(h, "{\"check\":\"full\"}"); },
       {MSG_CATALOG_CHECK}, SQLR_ERR_ARGUMENT},
      {"catalog of a malformed schema", broken_read,
       [](int32_t h) { sqlr_free_string(sqlr_catalog(h, nullptr)); }, {MSG_CATALOG_PREPARE},
       SQLR_ERR_NOT_A_DATABASE},
      {"catalog of a locked file", locked_read,
       [](int32_t h) { sqlr_free_string(sqlr_catalog(h, nullptr)); },
       {MSG_CATALOG_PREPARE, MSG_CATALOG_STEP}, SQLR_ERR_BUSY},
      {"query without SQL", read, [](int32_t h) { sqlr_query(h, "", 0, 1); }, {MSG_SQL_REQUIRED},
       SQLR_ERR_ARGUMENT},
      {"query of a write", read, [](int32_t h) { sqlr_query(h, "DELETE FROM t", 0, 1); },
       {MSG_QUERY_REJECTED}, SQLR_ERR_REJECTED},
      {"query of a missing table", read,
       [](int32_t h) { sqlr_query(h, "SELECT * FROM missing", 0, 1); }, {MSG_PREPARE_FAILED},
       SQLR_ERR_SQL},
      {"query that overflows", read,
       [](int32_t h) { sqlr_query(h, "SELECT abs(-9223372036854775807 - x) FROM t", 0, 1); },
       {MSG_QUERY_FAILED}, SQLR_ERR_SQL},
      {"query of a locked file", locked_read,
       [](int32_t h) { sqlr_free_string(sqlr_query(h, "SELECT x FROM t", 0, 1)); },
       {MSG_QUERY_FAILED}, SQLR_ERR_BUSY},
      {"query cancelled", read,
       [](int32_t h) { cancelled(h, [](int32_t h2) { sqlr_query(h2, kEndless, 0, 1); }); },
       {MSG_CANCELLED}, SQLR_ERR_CANCELLED},
      {"query past the handle's time limit", read,
       [](int32_t h) {
         // 20 ms ends the endless query quickly. The limit belongs to the handle and not to the
         // call, so it also holds for the cases that use this handle afterwards, unless it is put
         // back.
         sqlr_set_time_limit(h, 20);
         sqlr_query(h, kEndless, 0, 1);
         // Back to the usual limit, in milliseconds, for the later cases on this handle. It runs
         // between the failure and the loop's check, so the case also relies on setting a limit
         // leaving the timeout's text and code in place.
         sqlr_set_time_limit(h, SQLR_OP_TIMEOUT_SECS * 1000);
       },
       {MSG_TIMED_OUT_MS}, SQLR_ERR_TIMEOUT},
      {"query of a value JSON cannot hold", read,
       [](int32_t h) { sqlr_query(h, "SELECT CAST(x'ff' AS TEXT)", 0, 1); },
       {MSG_UNWRITABLE_VALUE}, SQLR_ERR_UNWRITABLE},
      {"query of a name JSON cannot hold", read,
       [](int32_t h) { sqlr_query(h, "SELECT 1 AS \"\xff\"", 0, 1); }, {MSG_UNWRITABLE_NAME},
       SQLR_ERR_UNWRITABLE},
      {"query in CSV and JSON Lines at once", read,
       [](int32_t h) {
         // Both flags are known ones and only their combination is refused, unlike the unknown
         // flag 256 in a later case, which gives MSG_PAGE_FLAGS.
         sqlr_query_params(h, "SELECT 1", nullptr, 0, 1, SQLR_PAGE_CSV | SQLR_PAGE_JSON_LINES);
       },
       {MSG_PAGE_FORMATS}, SQLR_ERR_ARGUMENT},
      {"query of a page over the cap", read,
       [](int32_t h) { sqlr_query(h, "SELECT printf('%.*c', 104857600, 'x')", 0, 1); },
       {MSG_JSON_TOO_LARGE}, SQLR_ERR_LIMIT},
      {"describe of an INSERT", read, [](int32_t h) { sqlr_describe(h, "INSERT INTO t VALUES (1)"); },
       {MSG_DESCRIBE_REJECTED}, SQLR_ERR_REJECTED},
      {"query with an unknown page option", read,
       [](int32_t h) { sqlr_query_params(h, "SELECT 1", nullptr, 0, 1, 256); },
       {MSG_PAGE_FLAGS}, SQLR_ERR_ARGUMENT},
      {"next of a cursor never opened", none,
       [](int32_t) { sqlr_free_string(sqlr_cursor_next(SQLR_MAX_CURSORS - 1, 1, 0)); },
       {MSG_INVALID_CURSOR}, SQLR_ERR_HANDLE},
      {"cursor past the last one", read,
       [](int32_t h) {
         // All these cursors belong to one handle, so the refusal is kept with that handle as well
         // as with the thread. Closing them must leave both as they are, since the loop checks
         // both after this returns.
         std::vector<int32_t> held;
         int32_t c;
         while ((c = sqlr_cursor_open(h, "SELECT 1", nullptr)) >= 0) held.push_back(c);
         for (int32_t o : held) sqlr_cursor_close(o);  // leaves the text and code
       },
       {MSG_TOO_MANY_CURSORS}, SQLR_ERR_LIMIT},
      {"exec under a cursor", write,
       [](int32_t h) {
         // The cursor only has to be open, not read from, for the exec to be refused, so the row
         // in t keeps its value.
         const int32_t c = sqlr_cursor_open(h, "SELECT 1", nullptr);
         sqlr_exec(h, "UPDATE t SET x = 2");
         // Later cases exec on this same handle and expect other failures, such as the NOT NULL
         // one; with the cursor still open they would be refused as this one is.
         sqlr_cursor_close(c);
       },
       {MSG_EXEC_UNDER_CURSOR}, SQLR_ERR_BUSY},
      {"browse without a request", read, [](int32_t h) { sqlr_free_string(sqlr_browse(h, "")); },
       {MSG_BROWSE_REQUIRED}, SQLR_ERR_ARGUMENT},
      {"browse of a request that is not JSON", read, [](int32_t h) { sqlr_free_string(sqlr_browse(h, "{")); },
       {MSG_BROWSE_INVALID}, SQLR_ERR_ARGUMENT},
      {"browse of an array", read, [](int32_t h) { sqlr_free_string(sqlr_browse(h, "[]")); },
       {MSG_BROWSE_SHAPE}, SQLR_ERR_ARGUMENT},
      {"browse with an unknown member", read, [](int32_t h) { sqlr_free_string(sqlr_browse(h, R"({"x":1})")); },
       {MSG_BROWSE_MEMBER}, SQLR_ERR_ARGUMENT},
      {"browse without a table", read, [](int32_t h) { sqlr_free_string(sqlr_browse(h, "{}")); },
       {MSG_BROWSE_TABLE}, SQLR_ERR_ARGUMENT},
      {"browse of a missing table", read, [](int32_t h) { sqlr_free_string(sqlr_browse(h, R"({"table":"nope"})")); },
       {MSG_TABLE_NOT_FOUND}, SQLR_ERR_NOT_FOUND},
      {"browse with no columns", read, [](int32_t h) { sqlr_free_string(sqlr_browse(h, R"({"table":"t","columns":[]})")); },
       {MSG_BROWSE_COLUMNS}, SQLR_ERR_ARGUMENT},
      {"browse of an unknown column", read, [](int32_t h) { sqlr_free_string(sqlr_browse(h, R"({"table":"t","columns":["nope"]})")); },
       {MSG_BROWSE_COLUMN}, SQLR_ERR_ARGUMENT},
      {"browse with a filter of another shape", read, [](int32_t h) { sqlr_free_string(sqlr_browse(h, R"({"table":"t","where":[1]})")); },
       {MSG_BROWSE_WHERE}, SQLR_ERR_ARGUMENT},
      {"browse with an unknown operator", read, [](int32_t h) { sqlr_free_string(sqlr_browse(h, R"({"table":"t","where":[["x","~",1]]})")); },
       {MSG_BROWSE_OP}, SQLR_ERR_ARGUMENT},
      {"browse with a comparison without value", read, [](int32_t h) { sqlr_free_string(sqlr_browse(h, R"({"table":"t","where":[["x","="]]})")); },
       {MSG_BROWSE_VALUE_NEEDED}, SQLR_ERR_ARGUMENT},
      {"browse with a null test with a value", read, [](int32_t h) { sqlr_free_string(sqlr_browse(h, R"({"table":"t","where":[["x","is null",1]]})")); },
       {MSG_BROWSE_NO_VALUE}, SQLR_ERR_ARGUMENT},
      {"browse with in of no list", read, [](int32_t h) { sqlr_free_string(sqlr_browse(h, R"({"table":"t","where":[["x","in",1]]})")); },
       {MSG_BROWSE_IN_LIST}, SQLR_ERR_ARGUMENT},
      {"browse with a list to compare", read, [](int32_t h) { sqlr_free_string(sqlr_browse(h, R"({"table":"t","where":[["x","=",[1]]]})")); },
       {MSG_BROWSE_VALUE}, SQLR_ERR_ARGUMENT},
      {"browse with a number past a double", read, [](int32_t h) { sqlr_free_string(sqlr_browse(h, R"({"table":"t","where":[["x","=",1e999]]})")); },
       {MSG_BROWSE_RANGE}, SQLR_ERR_ARGUMENT},
      {"browse with bad base64", read, [](int32_t h) { sqlr_free_string(sqlr_browse(h, R"({"table":"t","where":[["x","=",{"base64":"A"}]]})")); },
       {MSG_BROWSE_BASE64}, SQLR_ERR_ARGUMENT},
      {"browse with an order of another shape", read, [](int32_t h) { sqlr_free_string(sqlr_browse(h, R"({"table":"t","order":[1]})")); },
       {MSG_BROWSE_ORDER}, SQLR_ERR_ARGUMENT},
      {"browse with limit 0", read, [](int32_t h) { sqlr_free_string(sqlr_browse(h, R"({"table":"t","limit":0})")); },
       {MSG_BROWSE_LIMIT}, SQLR_ERR_ARGUMENT},
      {"browse with negative flags", read, [](int32_t h) { sqlr_free_string(sqlr_browse(h, R"({"table":"t","flags":-1})")); },
       {MSG_BROWSE_FLAGS}, SQLR_ERR_ARGUMENT},
      {"browse as CSV", read, [](int32_t h) { sqlr_free_string(sqlr_browse(h, R"({"table":"t","flags":128})")); },
       {MSG_BROWSE_TEXT_PAGE}, SQLR_ERR_ARGUMENT},
      {"browse with a count of 1", read, [](int32_t h) { sqlr_free_string(sqlr_browse(h, R"({"table":"t","count":1})")); },
       {MSG_BROWSE_COUNT}, SQLR_ERR_ARGUMENT},
      {"browse with a budget of 0", read, [](int32_t h) { sqlr_free_string(sqlr_browse(h, R"({"table":"t","budget_ms":0})")); },
       {MSG_BROWSE_BUDGET}, SQLR_ERR_ARGUMENT},
      {"browse both ways", read, [](int32_t h) { sqlr_free_string(sqlr_browse(h, R"({"table":"t","after":"AQ","before":"AQ"})")); },
       {MSG_BROWSE_BOTH_TOKENS}, SQLR_ERR_ARGUMENT},
      {"browse after a text no answer gave", read, [](int32_t h) { sqlr_free_string(sqlr_browse(h, R"({"table":"t","after":"AQ"})")); },
       {MSG_BROWSE_TOKEN}, SQLR_ERR_ARGUMENT},
      {"browse after another request's token", read, [](int32_t h) { sqlr_free_string(sqlr_browse(h, R"({"table":"t","after":"AQEAAAAAAAAAAAAA"})")); },
       {MSG_BROWSE_TOKEN_OTHER}, SQLR_ERR_ARGUMENT},
      {"browse of a view that no longer compiles", read, [](int32_t h) { sqlr_free_string(sqlr_browse(h, R"({"table":"stale"})")); },
       {MSG_BROWSE_LOOKUP}, SQLR_ERR_SQL},
      {"browse of a request past the cap", read,
       [](int32_t h) {
         // One byte past the cap, the smallest request that is too large. The text is all blanks
         // and so is no JSON either, which means the size has to be judged before the parse for
         // this message to appear. The constant is made a size_t first, so the + 1 is done in that
         // type.
         const std::string huge(size_t{SQLR_MAX_JSON_BYTES} + 1, ' ');
         sqlr_free_string(sqlr_browse(h, huge.c_str()));
       },
       {MSG_BROWSE_TOO_LARGE}, SQLR_ERR_LIMIT},
      {"browse of a locked file", locked_read,
       [](int32_t h) { sqlr_free_string(sqlr_browse(h, R"({"table":"t"})")); },
       {MSG_BROWSE_LOOKUP}, SQLR_ERR_BUSY},
      {"exec of a read", write, [](int32_t h) { sqlr_exec(h, "SELECT 1"); }, {MSG_EXEC_REJECTED},
       SQLR_ERR_REJECTED},
      {"exec on a read-only handle", read, [](int32_t h) { sqlr_exec(h, "UPDATE t SET x = 2"); },
       {MSG_READ_ONLY}, SQLR_ERR_READONLY},
      {"exec against NOT NULL", write, [](int32_t h) { sqlr_exec(h, "UPDATE t SET x = NULL"); },
       {MSG_EXEC_FAILED}, SQLR_ERR_CONSTRAINT},
      {"exec of a locked file", locked_write, [](int32_t h) { sqlr_exec(h, "UPDATE t SET x = 2"); },
       {MSG_EXEC_FAILED}, SQLR_ERR_BUSY},
  };

  // Gathers the format behind each message the cases provoke, for the check after the loop that
  // the catalogue has no message without a case.
  std::set<std::string_view> seen;
  // Taken only now, after the handles on this file are open, and held for the whole loop, since
  // the locked cases are spread through the list.
  fixture::LockHolder lock(locked_path);
  // Without the lock, the cases on this file would succeed and fail the test for a misleading
  // reason, so the test stops here instead.
  ASSERT_TRUE(lock.locked());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t handles[] = {-1, ro, rw, locked_ro, locked_rw, broken};
    const int32_t h = handles[c.on];
    c.call(h);
    // Copied at once, because the checks below call the library again and then compare the
    // thread's text with this earlier state.
    const std::string text = sqlr_last_error();
    // Goes from the finished message back to the format it was made from, so cases need not spell
    // out the arguments: "table or view not found: nope" is matched to MSG_TABLE_NOT_FOUND.
    const std::string_view fmt = catalogue::format_of(text);
    bool expected_format = false;
    // Under a lock the failure can show at prepare or at the first step, so sqlr_tables on the
    // locked file may give either of two formats, and one match is enough. The code has no such
    // choice: it must be SQLR_ERR_BUSY both ways.
    for (std::string_view f : c.formats) expected_format |= f == fmt;
    EXPECT_TRUE(expected_format) << text;
    seen.insert(fmt);
    EXPECT_EQ(sqlr_last_error_code(), c.code) << text;
    // With no open handle there is nowhere but the thread to keep an outcome, so the handle checks
    // below do not apply.
    if (c.on == none) continue;
    EXPECT_EQ(handle_error_elsewhere(h), std::make_pair(c.code, text));
    // Reading it leaves this thread's own text and code as they were.
    EXPECT_EQ(sqlr_handle_error(h, nullptr, 0), c.code);
    EXPECT_EQ(sqlr_last_error(), text);
    EXPECT_EQ(sqlr_last_error_code(), c.code);
  }

  // Checks the list of cases against the catalogue itself: a message added there fails the test
  // until a case provokes it or it is excused here as tested elsewhere. A format containing the
  // word "parameter" counts as the binder's and is excused by that word alone.
  for (std::string_view fmt : catalogue::kFormats) {
    // A page refused for its values names them (MSG_UNWRITABLE_*); the bare
    // text is left to memory running out and to a host's own document.
    const bool elsewhere = fmt == MSG_ROW_FAILED || fmt == MSG_NULL_DOCUMENT ||
                           fmt == MSG_SERIALIZE_FAILED || fmt == MSG_OPEN_OPTIONS_NOMEM ||
                           fmt == MSG_TIMED_OUT || fmt == MSG_TEMP_FILES_TOO_LARGE ||
                           fmt == MSG_CATALOG_OPTIONS_NOMEM ||
                           fmt.find("parameter") != fmt.npos || fmt == MSG_BROWSE_NOMEM ||
                           fmt == MSG_BROWSE_BUILD || fmt == MSG_BROWSE_BIND;
    if (!elsewhere) {
      // The set compares the characters of the views, not their addresses, so a format matches
      // wherever its text is stored.
      EXPECT_TRUE(seen.contains(fmt)) << "no case provokes \"" << fmt << "\"";
    }
  }
}

// What each call leaves with its handle, on two handles of one file.
TEST(ErrorCodes, EachHandleKeepsItsOwnLastOutcome) {
  const std::string path = fixture::make_db("own.db", kScript);
  // Two connections to the same file, so anything shared by path or by thread and not kept per
  // handle would show up as one handle's outcome appearing on the other.
  fixture::Handle a(path, 0), b(path, 1);
  const std::pair<int32_t, std::string> ok{SQLR_OK, ""};
  const std::pair<int32_t, std::string> missing{SQLR_ERR_NOT_FOUND,
                                                "table or view not found: nope"};
  const std::pair<int32_t, std::string> required{SQLR_ERR_ARGUMENT, "sql is required"};

  EXPECT_EQ(handle_error_elsewhere(a), ok);  // nothing run yet
  // Fails on a, and the next line succeeds on b from the same thread. That success clears the
  // thread's error but must leave a's outcome alone, which the two checks after it confirm.
  ASSERT_EQ(sqlr_schema(a, "nope"), nullptr);
  // The view stale is listed beside the tables although it no longer compiles, and gone is absent
  // because the script dropped it.
  EXPECT_EQ(take(sqlr_tables(b)), "[\"ORDER\",\"stale\",\"t\"]");
  EXPECT_EQ(handle_error_elsewhere(a), missing);
  EXPECT_EQ(handle_error_elsewhere(b), ok);

  // A failure that found no open handle is kept nowhere.
  ASSERT_EQ(sqlr_tables(SQLR_MAX_CONNS), nullptr);
  ASSERT_EQ(sqlr_exec(-1, "UPDATE t SET x = 1"), -1);
  EXPECT_EQ(handle_error_elsewhere(a), missing);
  EXPECT_EQ(handle_error_elsewhere(b), ok);

  // A refused argument is the call's outcome too; each success clears it. A
  // cursor's page is an outcome of the cursor's handle; a close leaves it,
  // and a cursor that is not open has no handle to keep one.
  const std::pair<int32_t, std::string> not_a_read{
      SQLR_ERR_REJECTED, "query rejected: only SELECT/EXPLAIN/WITH-SELECT allowed"};
  // Set by the step that opens the cursor and read by the later ones. The lambdas capture it by
  // reference, so they see the number assigned while the steps run and not the -1 it holds when
  // the array is built.
  int32_t cursor = -1;
  struct Step {
    const char *what;
    std::function<void()> call;
    // What handle b holds once the step is done, which need not be the step's own result: paging a
    // closed cursor fails, yet b still holds the rejection from two steps before.
    std::pair<int32_t, std::string> after;
  };
  // The order matters. Failures and successes take turns, so nearly every step has to change what
  // b holds, and the steps expected to change nothing follow a failure that must survive them. The
  // exec comes before the cursor is opened, because an exec under an open cursor is refused.
  const Step steps[] = {
      {"exec without SQL", [&] { sqlr_exec(b, nullptr); }, required},
      {"exec", [&] { EXPECT_EQ(sqlr_exec(b, "UPDATE t SET x = x"), 1); }, ok},
      {"query without SQL", [&] { sqlr_query(b, nullptr, 0, 1); }, required},
      {"query", [&] { take(sqlr_query(b, "SELECT 1", 0, 1)); }, ok},
      {"schema of a bad name", [&] { sqlr_schema(b, ""); },
       {SQLR_ERR_ARGUMENT, "invalid table name"}},
      {"cursor", [&] { cursor = sqlr_cursor_open(b, "SELECT 1", nullptr); }, ok},
      {"page with an unknown option", [&] { take(sqlr_cursor_next(cursor, 1, 256)); },
       {SQLR_ERR_ARGUMENT, "unknown page flags: 256"}},
      {"page", [&] { take(sqlr_cursor_next(cursor, 1, 0)); }, ok},
      {"cursor of a write", [&] { sqlr_cursor_open(b, "DELETE FROM t", nullptr); }, not_a_read},
      {"cursor closed", [&] { sqlr_cursor_close(cursor); }, not_a_read},
      {"page of a closed cursor", [&] { take(sqlr_cursor_next(cursor, 1, 0)); }, not_a_read},
      {"schema", [&] { take(sqlr_schema(b, "t")); }, ok},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    s.call();
    EXPECT_EQ(handle_error_elsewhere(b), s.after);
  }
  // None of b's steps, neither its failures nor its successes, has reached a, which still holds
  // the failure from the start of the test.
  EXPECT_EQ(handle_error_elsewhere(a), missing);

  // A closed handle has nothing to read, and the number opened again starts
  // with no outcome of the database it named before.
  const int32_t number = a.get();
  sqlr_close(number);
  EXPECT_EQ(sqlr_handle_error(number, nullptr, 0), -1);
  const int32_t again = sqlr_open(path.c_str(), 0);
  // The next check means something only if the slot is reused. With another number it would look
  // at a handle that never had a failure, so the test stops here if the number differs. Before the
  // close, this number held the "not found" outcome.
  ASSERT_EQ(again, number);
  EXPECT_EQ(handle_error_elsewhere(again), ok);
  sqlr_close(again);
}

TEST(ErrorCodes, HandleErrorOfWhatIsNotOpen) {
  // Gives the thread an error of its own first, so the end of the test can show that reading
  // handles that are not open neither clears nor replaces it.
  sqlr_set_error("earlier");
  char buf[8] = "keep";
  // -1 and SQLR_MAX_CONNS lie just outside the range of handles and the INT32 limits far outside
  // it. SQLR_MAX_CONNS - 1 is within range but not open, so a range check alone would not turn it
  // away; the test relies on no handle being open in that last slot.
  for (int32_t h : {-1, SQLR_MAX_CONNS, INT32_MIN, INT32_MAX, SQLR_MAX_CONNS - 1}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(sqlr_handle_error(h, buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "keep");
  }
  EXPECT_STREQ(sqlr_last_error(), "earlier");
  // "earlier" is not one of the catalogue's formats, so its code is SQLR_ERR_OTHER.
  EXPECT_EQ(sqlr_last_error_code(), SQLR_ERR_OTHER);
}

// At every cap from 0 up, the copy is the longest start of the message that
// fits in cap - 1 bytes and ends between characters, and the code comes
// back whatever the cap. SQLite's message names the table, so the message
// holds 2-, 3- and 4-byte characters at every alignment.
TEST(ErrorCodes, HandleErrorCutsBetweenCharacters) {
  const std::string path = fixture::make_db("cut.db", "CREATE TABLE t(x);");
  fixture::Handle h(path, 0);
  std::string name;
  const char *chars[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "a"};
  // 60 characters, 15 of each kind. Each round of four takes 2 + 3 + 4 + 1 = 10 bytes, so the name
  // is 150 bytes long and, with the 31 bytes SQLite's and the library's words put before it, the
  // message is 181.
  for (int i = 0; i < 60; ++i) name += chars[i % 4];
  const std::string sql = "SELECT * FROM \"" + name + "\"";
  ASSERT_EQ(sqlr_query(h, sql.c_str(), 0, 1), nullptr);
  const std::string full = sqlr_last_error();
  // Makes sure the stored message is whole. If it had been shortened already, the cuts below would
  // be measured against the wrong text.
  ASSERT_EQ(full, "prepare failed: no such table: " + name);

  // True where a cut at n splits no character: at the end, or where the byte at n does not have
  // the form 10xxxxxx of a UTF-8 continuation byte. The first é takes bytes 31 and 32, so 31 is a
  // boundary (0xC3 & 0xC0 is 0xC0) and 32 is not (0xA9 & 0xC0 is 0x80).
  const auto boundary = [&](size_t n) {
    return n == full.size() || (static_cast<unsigned char>(full[n]) & 0xC0) != 0x80;
  };
  EXPECT_EQ(sqlr_handle_error(h, nullptr, 0), SQLR_ERR_SQL);
  // With 181 bytes of message, cap 182 is the first to hold it all with its terminator, and 183
  // shows that spare room changes nothing.
  for (size_t cap = 1; cap <= full.size() + 2; ++cap) {
    SCOPED_TRACE(cap);
    // One byte longer than the cap passed to the call, so that buf[cap] can show a write past the
    // end.
    std::vector<char> buf(cap + 1, 'z');
    ASSERT_EQ(sqlr_handle_error(h, buf.data(), static_cast<int32_t>(cap)), SQLR_ERR_SQL);
    // Works out the expected length on its own. At cap 33, 32 bytes fit, which is the middle of
    // the first é, so want falls back to 31 and the copy ends before the name; at cap 34 the é
    // fits whole. Byte 0 is always a boundary, so the step back ends.
    size_t want = std::min(cap - 1, full.size());
    while (!boundary(want)) --want;
    // Building the string from the pointer stops at the terminator, so this checks where the copy
    // ends as well as its bytes.
    ASSERT_EQ(std::string(buf.data()), full.substr(0, want));
    ASSERT_EQ(buf[cap], 'z');  // nothing written past cap
  }
  // A buffer with no room is left alone, a negative cap too.
  char untouched[4] = "abc";
  EXPECT_EQ(sqlr_handle_error(h, untouched, 0), SQLR_ERR_SQL);
  EXPECT_EQ(sqlr_handle_error(h, untouched, -5), SQLR_ERR_SQL);
  EXPECT_STREQ(untouched, "abc");
}

// The code follows from the format handed to sqlr_set_error, not from the finished message:
// "invalid handle" passed through "%s" gives SQLR_ERR_OTHER, although the same words as a format
// are listed.
TEST(ErrorCodes, ThreadCodeGoesWithItsText) {
  struct Case {
    const char *what;
    std::function<void()> set;
    int32_t code;
  };
  const Case cases[] = {
      // The library's own formats are known by their words, whoever passes them.
      {"a listed format", [] { sqlr_set_error(MSG_INVALID_TABLE_NAME); }, SQLR_ERR_ARGUMENT},
      {"a listed format with its argument", [] { sqlr_set_error(MSG_TABLE_NOT_FOUND, "t"); },
       SQLR_ERR_NOT_FOUND},
      {"a format of its own", [] { sqlr_set_error("stale %d", 1); }, SQLR_ERR_OTHER},
      {"a listed text passed as an argument", [] { sqlr_set_error("%s", "invalid handle"); },
       SQLR_ERR_OTHER},
      {"cleared", [] { sqlr_clear_error(); }, SQLR_OK},
      {"a stop by the clock", [] { sqlr_set_interrupt_error(nullptr); }, SQLR_ERR_TIMEOUT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from a known error, so a listed format, a clear or a stop has to replace
    // the SQLR_ERR_OTHER left here and cannot pass on what the case before it set.
    sqlr_set_error("stale");
    c.set();
    EXPECT_EQ(sqlr_last_error_code(), c.code);
  }
  // Each thread has its own, starting at SQLR_OK.
  int32_t fresh = -1;
  // The thread ends before fresh is read. Starting fresh at -1, which is not SQLR_OK, means the
  // check passes only if the thread really stored a code.
  std::thread([&] { fresh = sqlr_last_error_code(); }).join();
  EXPECT_EQ(fresh, SQLR_OK);
  // The stop by the clock has to stay the last case, since its code is the one expected to be
  // still in place here, untouched by the other thread's look at its own.
  EXPECT_EQ(sqlr_last_error_code(), SQLR_ERR_TIMEOUT);
}

}  // namespace
