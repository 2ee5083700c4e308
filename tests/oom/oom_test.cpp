// Out-of-memory behaviour: every allocation an operation makes is failed in
// turn, and the operation must then give either its complete normal answer or
// a clean failure with one of its own messages, never a partial answer, and
// leave the handle working.
//
// This program replaces malloc, calloc and realloc; the replacements forward
// to glibc and fail only while a countdown is armed on the calling thread.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "catalogue.h"
#include "fixture.h"

extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *ptr, size_t size);

namespace {

// Allocations to let through before failing; negative while disarmed.
thread_local long t_countdown = -1;
// Once failing, keep failing every allocation until disarmed.
thread_local bool t_sticky = false;
thread_local long t_failures = 0;

bool fail_this_one() {
  if (t_countdown < 0) return false;
  if (t_countdown > 0) {
    --t_countdown;
    return false;
  }
  ++t_failures;
  if (!t_sticky) t_countdown = -1;
  errno = ENOMEM;
  return true;
}

}  // namespace

extern "C" void *malloc(size_t size) noexcept {
  return fail_this_one() ? nullptr : __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size) noexcept {
  return fail_this_one() ? nullptr : __libc_calloc(count, size);
}

extern "C" void *realloc(void *ptr, size_t size) noexcept {
  // realloc(p, 0) frees; failing it would leak or double free at the caller.
  if (size != 0 && fail_this_one()) return nullptr;
  return __libc_realloc(ptr, size);
}

namespace {

using fixture::take;

constexpr long kMaxAttempts = 5000;

// Arms the countdown for the duration of one library call.
template <class F>
auto with_failure_after(long n, bool sticky, F call) {
  t_failures = 0;
  t_sticky = sticky;
  t_countdown = n;
  auto result = call();
  t_countdown = -1;
  return result;
}

bool matches_any(const std::vector<const char *> &formats, const std::string &text) {
  for (const char *f : formats) {
    if (catalogue::matches(f, text)) return true;
  }
  return false;
}

// The messages each call may give when memory runs out: its own formats,
// with SQLite's part being its out-of-memory text (the path stays open).
const std::vector<const char *> kOpenMessages = {
    "cannot open database: %s (out of memory)",
    "database appears corrupt or unreadable: out of memory",
    "out of memory reading open options",
};
const std::vector<const char *> kTablesMessages = {
    "tables: out of memory",
    "tables step failed: out of memory",
    "null JSON document",
    "failed to serialize JSON",
};
const std::vector<const char *> kSchemaMessages = {
    "schema: out of memory",
    "schema step failed: out of memory",
    "null JSON document",
    "failed to serialize JSON",
};
const std::vector<const char *> kQueryMessages = {
    "prepare failed: out of memory", "query failed: out of memory",
    "failed to build JSON row",      "null JSON document",
    "failed to serialize JSON",
};
const std::vector<const char *> kExecMessages = {
    "prepare failed: out of memory",
    "exec failed: out of memory",
};
const std::vector<const char *> kExecParamsMessages = {
    "prepare failed: out of memory",    "exec failed: out of memory",
    "out of memory reading parameters", "cannot bind parameter %s: out of memory",
};
const std::vector<const char *> kDescribeMessages = {
    "prepare failed: out of memory",
    "null JSON document",
    "failed to serialize JSON",
};

// A failure that names memory carries its code, whichever step ran out.
void expect_memory_code(const std::string &error) {
  const bool memory = error.find("out of memory") != std::string::npos ||
                      error == MSG_ROW_FAILED || error == MSG_NULL_DOCUMENT;
  if (memory) {
    EXPECT_EQ(sqlr_last_error_code(), SQLR_ERR_NOMEM) << error;
  }
}

std::string sample_db() {
  return fixture::make_db(
      "oom.db",
      "CREATE TABLE mix(id INTEGER PRIMARY KEY, i INTEGER NOT NULL DEFAULT 7, r REAL, "
      "  s TEXT DEFAULT 'none', b BLOB, n);"
      "INSERT INTO mix(i, r, s, b, n) VALUES"
      "  (1, 1.5, 'one', x'00ff10', NULL),"
      "  (-9223372036854775808, -0.25, 'caf\xC3\xA9 \"q\" \\ /', x'', NULL),"
      "  (42, 1e300, '', x'0102030405', NULL),"
      "  (0, 0.0, 'tab\there', NULL, 3);"
      "CREATE TABLE counter(id INTEGER PRIMARY KEY, v INTEGER);"
      "INSERT INTO counter(v) VALUES (0),(0),(0),(0);"
      "CREATE VIEW evens AS SELECT id, s FROM mix WHERE id % 2 = 0;"
      "CREATE INDEX mix_s ON mix(s);");
}

struct Mode {
  const char *what;
  bool sticky;
};
const Mode kModes[] = {{"one failure", false}, {"every allocation fails", true}};

// Fails the call's allocations in turn, from the first onward, until a run
// completes without the countdown firing. Each run must give the normal
// answer or a failure with an allowed message, and normal() must then give
// the normal answer again.
void sweep_text(const std::string &normal, const std::vector<const char *> &messages,
                const std::function<char *()> &call) {
  ASSERT_EQ(normal.rfind("<null", 0), std::string::npos) << normal;
  for (const Mode &mode : kModes) {
    SCOPED_TRACE(mode.what);
    long n = 0;
    for (; n < kMaxAttempts; ++n) {
      char *text = with_failure_after(n, mode.sticky, call);
      const long failures = t_failures;
      const std::string error = sqlr_last_error();
      if (text != nullptr) {
        const std::string got = take(text);
        ASSERT_EQ(got, normal) << "partial answer after failing allocation " << n;
        EXPECT_EQ(error, "") << "allocation " << n;
      } else {
        ASSERT_TRUE(matches_any(messages, error)) << "allocation " << n << ": \"" << error << "\"";
        expect_memory_code(error);
      }
      ASSERT_EQ(take(call()), normal) << "handle broken after failing allocation " << n;
      if (failures == 0) break;
    }
    EXPECT_LT(n, kMaxAttempts) << "the call never ran out of allocations to fail";
    EXPECT_GT(n, 0) << "the call allocated nothing";
  }
}

class Oom : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = sample_db();
    handle_ = sqlr_open(path_.c_str(), 1);
    ASSERT_EQ(handle_, 0) << sqlr_last_error();
  }
  void TearDown() override { sqlr_close(handle_); }

  std::string path_;
  int32_t handle_ = -1;
};

TEST_F(Oom, Tables) {
  const int32_t h = handle_;
  const std::string normal = take(sqlr_tables(h));
  EXPECT_EQ(normal, "[\"counter\",\"evens\",\"mix\"]");
  sweep_text(normal, kTablesMessages, [h] { return sqlr_tables(h); });
}

TEST_F(Oom, Schema) {
  const int32_t h = handle_;
  for (const char *table : {"mix", "evens"}) {
    SCOPED_TRACE(table);
    const std::string normal = take(sqlr_schema(h, table));
    sweep_text(normal, kSchemaMessages, [h, table] { return sqlr_schema(h, table); });
  }
}

// Names the schema lists outside the name rule, one long enough that its
// pragma text is made on the heap.
TEST(OomSchema, ListedNamesOutsideTheRule) {
  const std::string long_name = std::string(300, 'q') + " \"x\"";
  std::string quoted = "\"";
  for (char c : long_name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  quoted += '"';
  const std::string path = fixture::make_db(
      "oom_names.db", "CREATE TABLE \"nc.gpkg\"(a INT NOT NULL DEFAULT 3, b TEXT);"
                      "CREATE TABLE " + quoted + "(c);");
  fixture::Handle h(path, 0);
  for (const std::string &table : {std::string("nc.gpkg"), long_name}) {
    SCOPED_TRACE(table.substr(0, 20));
    const std::string normal = take(sqlr_schema(h, table.c_str()));
    const char *name = table.c_str();
    const int32_t handle = h;
    sweep_text(normal, kSchemaMessages, [handle, name] { return sqlr_schema(handle, name); });
  }
}

TEST_F(Oom, Query) {
  const int32_t h = handle_;
  struct Case {
    const char *sql;
    int32_t offset;
    int32_t limit;
  };
  const Case cases[] = {
      {"SELECT * FROM mix ORDER BY id", 0, -1},
      {"SELECT id, b, s AS label, r * 2 FROM mix ORDER BY id", 1, 2},
      {"SELECT * FROM mix WHERE id > 100", 0, 10},
      {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 50) "
       "SELECT x, printf('%05d', x) AS p, zeroblob(x % 7) AS z FROM c",
       5, 30},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string normal = take(sqlr_query(h, c.sql, c.offset, c.limit));
    sweep_text(normal, kQueryMessages, [h, &c] { return sqlr_query(h, c.sql, c.offset, c.limit); });
  }
}

// The page options on every kind of value, bound values among them, and a
// lenient text long enough that its repair needs the heap.
TEST_F(Oom, QueryParams) {
  const int32_t h = handle_;
  struct Case {
    const char *sql;
    const char *params;
    uint32_t flags;
  };
  const Case cases[] = {
      {"SELECT * FROM mix WHERE id >= :lo ORDER BY id", "{\"lo\": 2}", 15},
      {"SELECT ?1 AS t, ?2 AS b, i FROM mix ORDER BY id",
       "[\"caf\\u00e9\", {\"base64\": \"AAH/\"}]",
       SQLR_PAGE_BLOB_OBJECTS | SQLR_PAGE_BIG_INTS_AS_STRINGS},
      {"SELECT CAST(x'61FF62' AS TEXT) AS t, 1e999 AS r,"
       " replace(printf('%.*c', 5000, 'a'), 'a', CAST(x'E282' AS TEXT)) AS long",
       nullptr, SQLR_PAGE_LENIENT | SQLR_PAGE_MORE},
      {"SELECT * FROM mix WHERE id >= :lo ORDER BY id", "{\"lo\": 1}", 31},
      {"SELECT ?1 AS t, b, replace(printf('%.*c', 5000, 'a'), 'a', CAST(x'E282' AS TEXT)) AS long,"
       " r FROM mix ORDER BY id",
       "[\"caf\\u00e9\"]", SQLR_PAGE_ROWS_AS_ARRAYS | SQLR_PAGE_LENIENT},
      // Every value kept, in the three formats; a text long enough that JSON
      // Lines leaves its row to the writer.
      {"SELECT CAST(x'61FF62' AS TEXT) AS t, 1e999 AS r, -1e999 AS n, b, s, i FROM mix ORDER BY id",
       nullptr, SQLR_PAGE_EXACT_VALUES | SQLR_PAGE_BLOB_OBJECTS},
      {"SELECT CAST(x'61FF62' AS TEXT) AS t, 1e999 AS r, b, s, '' AS e, i FROM mix ORDER BY id",
       nullptr, SQLR_PAGE_CSV | SQLR_PAGE_EXACT_VALUES},
      {"SELECT CAST(x'61FF62' AS TEXT) AS t, b, s FROM mix ORDER BY id", nullptr,
       SQLR_PAGE_CSV | SQLR_PAGE_LENIENT},
      {"SELECT s, printf('%.*c', 1100000, 'q') AS long, 1e999 AS r, b FROM mix ORDER BY id",
       nullptr, SQLR_PAGE_JSON_LINES | SQLR_PAGE_EXACT_VALUES},
      {"SELECT * FROM mix ORDER BY id", nullptr,
       SQLR_PAGE_JSON_LINES | SQLR_PAGE_ROWS_AS_ARRAYS | SQLR_PAGE_BIG_INTS_AS_STRINGS},
  };
  std::vector<const char *> messages = kQueryMessages;
  messages.push_back("out of memory reading parameters");
  messages.push_back("cannot bind parameter ?2: out of memory");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    const auto call = [h, &c] { return sqlr_query_params(h, c.sql, c.params, 0, 3, c.flags); };
    const std::string normal = take(call());
    sweep_text(normal, messages, call);
  }
}

// A cursor read in pages with its allocations failed in turn: each page is
// the normal one, or a failure with an allowed message after which the
// cursor either answers that message again (it ended) or gives the same
// page (nothing was stepped): no row is lost or repeated.
TEST_F(Oom, CursorPages) {
  const int32_t h = handle_;
  const char *sql = "SELECT * FROM mix WHERE id >= ? ORDER BY id";
  constexpr int kPages = 3;
  // Each page with its own options: rows as objects, then CSV (its names
  // first: the cursor's first CSV page), then rows as arrays.
  constexpr uint32_t kFlags[kPages] = {15, SQLR_PAGE_CSV | SQLR_PAGE_EXACT_VALUES, 31};
  std::vector<std::string> normal;
  {
    const int32_t c = sqlr_cursor_open(h, sql, "[1]");
    ASSERT_GE(c, 0) << sqlr_last_error();
    for (int i = 0; i < kPages; ++i) normal.push_back(take(sqlr_cursor_next(c, 2, kFlags[i])));
    sqlr_cursor_close(c);
    ASSERT_TRUE(normal.back().ends_with("\"offset\":4,\"limit\":2,\"returned\":0,\"more\":false}"))
        << normal.back();
  }
  std::vector<const char *> messages = kQueryMessages;
  messages.push_back("out of memory reading parameters");
  messages.push_back("cannot bind parameter ?1: out of memory");
  messages.push_back("JSON result exceeds 100MB limit");
  for (const Mode &mode : kModes) {
    SCOPED_TRACE(mode.what);
    long n = 0;
    for (; n < kMaxAttempts; ++n) {
      // No allocation of the test's own while the countdown runs.
      char *pages[kPages] = {};
      int32_t c = -1;
      int failed_at = kPages;
      long failures = 0;
      with_failure_after(n, mode.sticky, [&] {
        c = sqlr_cursor_open(h, sql, "[1]");
        for (int i = 0; c >= 0 && i < kPages && failed_at == kPages; ++i) {
          pages[i] = sqlr_cursor_next(c, 2, kFlags[i]);
          if (pages[i] == nullptr) failed_at = i;
        }
        failures = t_failures;
        return 0;
      });
      const std::string error = sqlr_last_error();
      if (c < 0) {
        ASSERT_TRUE(matches_any(messages, error)) << "allocation " << n << ": \"" << error << "\"";
      } else {
        for (int i = 0; i < failed_at; ++i) ASSERT_EQ(take(pages[i]), normal[i]) << "allocation " << n;
        if (failed_at < kPages) {
          ASSERT_TRUE(matches_any(messages, error)) << "allocation " << n << ": \"" << error << "\"";
          const std::string again = take(sqlr_cursor_next(c, 2, kFlags[failed_at]));
          if (again != "<null: " + error + ">") {
            ASSERT_EQ(again, normal[failed_at]) << "allocation " << n;
          }
        }
        sqlr_cursor_close(c);
      }
      // The handle is left as it was: no cursor reads, so exec goes through.
      ASSERT_EQ(sqlr_exec(h, "UPDATE counter SET v = v WHERE id = 1"), 1) << sqlr_last_error();
      if (failures == 0) break;
    }
    EXPECT_LT(n, kMaxAttempts) << "the cursor never ran out of allocations to fail";
    EXPECT_GT(n, 0) << "the cursor allocated nothing";
  }
}

std::string counter_values(int32_t h) {
  return take(sqlr_query(h, "SELECT group_concat(v) AS v FROM counter", 0, 1));
}

std::string counter_text(int v) {
  const std::string s = std::to_string(v);
  return "{\"columns\":[\"v\"],\"rows\":[{\"v\":\"" + s + "," + s + "," + s +
         ",0\"}],"
         "\"offset\":0,\"limit\":1,\"returned\":1}";
}

// The statistics text: a whole object or NULL with its message, whatever
// allocation fails, and the record itself untouched by the failure.
TEST_F(Oom, LastStats) {
  const int32_t h = handle_;
  take(sqlr_query(h, "SELECT * FROM mix ORDER BY id", 0, 3));
  for (const Mode &mode : kModes) {
    SCOPED_TRACE(mode.what);
    long n = 0;
    for (; n < kMaxAttempts; ++n) {
      char *text = with_failure_after(n, mode.sticky, [h] { return sqlr_last_stats(h); });
      const long failures = t_failures;
      if (text != nullptr) {
        EXPECT_EQ(take(text).rfind("{\"op\":\"query\",\"ok\":true,", 0), 0u) << n;
      } else {
        EXPECT_STREQ(sqlr_last_error(), "null JSON document") << n;
      }
      EXPECT_EQ(take(sqlr_last_stats(h)).rfind("{\"op\":\"query\",\"ok\":true,", 0), 0u) << n;
      if (failures == 0) break;
    }
    EXPECT_LT(n, kMaxAttempts);
  }
}

TEST_F(Oom, Describe) {
  const int32_t h = handle_;
  for (const char *sql : {"SELECT m.id, e.s AS label, m.r * 2 FROM mix m JOIN evens e USING (id) "
                          "WHERE m.s = :s OR m.id > ?3",
                          "DELETE FROM counter WHERE id = @id RETURNING *"}) {
    SCOPED_TRACE(sql);
    const std::string normal = take(sqlr_describe(h, sql));
    sweep_text(normal, kDescribeMessages, [h, sql] { return sqlr_describe(h, sql); });
  }
}

const std::vector<const char *> kCatalogMessages = {
    "out of memory reading catalog options",
    "catalog: out of memory",
    "catalog step failed: out of memory",
    "null JSON document",
    "failed to serialize JSON",
};

// The catalog's text with its elapsed time cut out where it lies, without
// an allocation of its own (the countdown may still be armed).
char *without_elapsed(char *text) {
  if (text == nullptr) return text;
  char *at = std::strstr(text, "\"elapsed_ms\":");
  if (at == nullptr) return text;
  char *digits = at + std::strlen("\"elapsed_ms\":");
  char *end = digits;
  while (*end >= '0' && *end <= '9') ++end;
  std::memmove(digits, end, std::strlen(end) + 1);
  return text;
}

TEST_F(Oom, Catalog) {
  const int32_t h = handle_;
  for (const char *options : {"{\"budget_ms\":30000}",
                              "{\"budget_ms\":30000,\"counts\":\"exact\",\"sizes\":true,"
                              "\"check\":\"quick\"}"}) {
    SCOPED_TRACE(options);
    const auto call = [h, options] { return without_elapsed(sqlr_catalog(h, options)); };
    const std::string normal = take(call());
    EXPECT_NE(normal.find("\"complete\":true"), std::string::npos) << normal;
    sweep_text(normal, kCatalogMessages, call);
  }
}

// A browse reads the schema, builds its statements and tokens, and runs the
// page and the statement over its keys: whichever allocation fails, the
// whole answer or a memory message, and the next call answers in full.
const std::vector<const char *> kBrowseMessages = {
    "browse: out of memory",
    "prepare failed: out of memory",
    "query failed: out of memory",
    "failed to build JSON row",
    "null JSON document",
    "failed to serialize JSON",
    "out of memory reading browse request",
    "out of memory building browse query",
    "cannot bind browse value: out of memory",
};

TEST_F(Oom, Browse) {
  const int32_t h = handle_;
  const std::string first = take(sqlr_browse(h, R"({"table":"mix","limit":2})"));
  const size_t at = first.find("\"next\":\"");
  ASSERT_NE(at, std::string::npos) << first;
  const std::string token = first.substr(at + 8, first.find('"', at + 8) - at - 8);
  for (const std::string &request : std::vector<std::string>{
           R"({"table":"mix","limit":2})",
        R"({"table":"mix","columns":["s","r"],"where":[["id","in",[1,2,3,4]],["s","is not null"]],)"
        R"("order":[["r","desc"]],"limit":2,"count":true})",
        R"({"table":"mix","limit":2,"before":")" + token + "\"}",
        R"({"table":"evens","limit":1,"flags":31})"}) {
    SCOPED_TRACE(request);
    const std::string normal = take(sqlr_browse(h, request.c_str()));
    sweep_text(normal, kBrowseMessages, [h, request] { return sqlr_browse(h, request.c_str()); });
  }
}

// A failed change must leave the rows as they were: the statement is all or
// nothing even when memory runs out half way. call runs the UPDATE that adds
// one to the first three counters.
void sweep_exec(int32_t h, const std::vector<const char *> &messages,
                const std::function<int32_t()> &call) {
  int value = 0;
  ASSERT_EQ(counter_values(h), counter_text(value));
  for (const Mode &mode : kModes) {
    SCOPED_TRACE(mode.what);
    long n = 0;
    for (; n < kMaxAttempts; ++n) {
      const int32_t changed = with_failure_after(n, mode.sticky, call);
      const long failures = t_failures;
      const std::string error = sqlr_last_error();
      if (changed >= 0) {
        ASSERT_EQ(changed, 3) << "allocation " << n;
        EXPECT_EQ(error, "");
        ++value;
      } else {
        ASSERT_TRUE(matches_any(messages, error))
            << "allocation " << n << ": \"" << error << "\"";
        expect_memory_code(error);
      }
      ASSERT_EQ(counter_values(h), counter_text(value)) << "allocation " << n;
      ASSERT_EQ(call(), 3) << "allocation " << n << ": " << sqlr_last_error();
      ++value;
      if (failures == 0) break;
    }
    EXPECT_LT(n, kMaxAttempts);
    EXPECT_GT(n, 0);
  }
}

TEST_F(Oom, Exec) {
  const int32_t h = handle_;
  sweep_exec(h, kExecMessages,
             [h] { return sqlr_exec(h, "UPDATE counter SET v = v + 1 WHERE id <= 3"); });
}

// The values too: a long TEXT, a BLOB to decode, and a name to look up.
TEST_F(Oom, ExecParams) {
  const int32_t h = handle_;
  const std::string params =
      "{\"by\": 1, \":last\": 3, \"$note\": \"" + std::string(3000, 'n') +
      "\", \"@b\": {\"base64\": \"AAECAwQF\"}}";
  sweep_exec(h, kExecParamsMessages, [h, &params] {
    return sqlr_exec_params(h,
                            "UPDATE counter SET v = v + :by WHERE id <= :last AND "
                            "length($note) > 0 AND length(@b) = 6",
                            params.c_str());
  });
}

// Fails the open's allocations in turn, as sweep_text does for a text: a
// failed open frees its slot, a successful one gives a working handle, and
// the same open then succeeds.
void sweep_open(const std::function<int32_t()> &open, const std::string &normal, bool sticky) {
  long n = 0;
  for (; n < kMaxAttempts; ++n) {
    const int32_t h = with_failure_after(n, sticky, open);
    const long failures = t_failures;
    const std::string error = sqlr_last_error();
    if (h >= 0) {
      EXPECT_EQ(h, 1);
      EXPECT_EQ(error, "");
      EXPECT_EQ(take(sqlr_tables(h)), normal) << "allocation " << n;
      sqlr_close(h);
    } else {
      ASSERT_TRUE(matches_any(kOpenMessages, error))
          << "allocation " << n << ": \"" << error << "\"";
      expect_memory_code(error);
    }
    const int32_t again = open();
    ASSERT_EQ(again, 1) << "allocation " << n << ": " << sqlr_last_error();
    EXPECT_EQ(take(sqlr_tables(again)), normal);
    sqlr_close(again);
    if (failures == 0) break;
  }
  EXPECT_LT(n, kMaxAttempts);
  EXPECT_GT(n, 0);
}

// A failed open frees its slot; a successful one gives a working handle:
// sqlr_open, and sqlr_open_with and sqlr_open_options for each way they open
// (the immutable one through a URI made of a path that needs escapes).
TEST_F(Oom, Open) {
  const std::string path = path_;
  const std::string odd = fixture::temp_dir() + "/oom ?#%.db";
  std::filesystem::copy_file(path, odd, std::filesystem::copy_options::overwrite_existing);
  const std::string normal = take(sqlr_tables(handle_));
  struct Way {
    const char *what;
    std::function<int32_t()> open;
  };
  const Way ways[] = {
      {"sqlr_open", [&] { return sqlr_open(path.c_str(), 1); }},
      {"sqlr_open_with, read-only", [&] { return sqlr_open_with(path.c_str(), 0); }},
      {"sqlr_open_with, immutable",
       [&] { return sqlr_open_with(odd.c_str(), SQLR_OPEN_IMMUTABLE); }},
      {"sqlr_open_options, writable with a wait and a limit",
       [&] {
         return sqlr_open_options(
             path.c_str(), "{\"writable\":true,\"busy_timeout_ms\":100,\"time_limit_ms\":20000}");
       }},
      {"sqlr_open_options, immutable",
       [&] { return sqlr_open_options(odd.c_str(), "{\"immutable\":true}"); }},
  };
  for (const Way &way : ways) {
    for (const Mode &mode : kModes) {
      SCOPED_TRACE(std::string(way.what) + ", " + mode.what);
      sweep_open(way.open, normal, mode.sticky);
    }
  }
}
// An exec lets writes through for its own statement only. Whichever of its
// allocations fails, the handle refuses a query's write afterwards, and the
// index the query would rewrite is as it was.
TEST(OomGuard, ExecLeavesQueriesUnableToWrite) {
  std::string script =
      "CREATE TABLE counter(id INTEGER PRIMARY KEY, v INTEGER);"
      "INSERT INTO counter(v) VALUES (0);"
      "CREATE VIRTUAL TABLE notes USING fts4(body);";
  for (int i = 0; i < 4; ++i)
    script += "INSERT INTO notes VALUES ('note " + std::to_string(i) + "');";
  const std::string path = fixture::make_db("oom_guard.db", script);
  const std::string segments = fixture::scalar(path, "SELECT count(*) FROM notes_segdir");
  const int32_t h = sqlr_open(path.c_str(), 1);
  ASSERT_GE(h, 0) << sqlr_last_error();
  const char *sql = "UPDATE counter SET v = v + 1";
  for (const Mode &mode : kModes) {
    SCOPED_TRACE(mode.what);
    long n = 0;
    for (; n < kMaxAttempts; ++n) {
      const int32_t changed =
          with_failure_after(n, mode.sticky, [h, sql] { return sqlr_exec(h, sql); });
      const long failures = t_failures;
      if (changed < 0) {
        ASSERT_TRUE(matches_any(kExecMessages, sqlr_last_error()))
            << "allocation " << n << ": \"" << sqlr_last_error() << "\"";
      }
      ASSERT_EQ(take(sqlr_query(h, "SELECT optimize(notes) FROM notes LIMIT 1", 0, 1)),
                "<null: query failed: attempt to write a readonly database>")
          << "allocation " << n;
      if (failures == 0) break;
    }
    EXPECT_LT(n, kMaxAttempts);
    EXPECT_GT(n, 0);
  }
  sqlr_close(h);
  EXPECT_EQ(fixture::scalar(path, "SELECT count(*) FROM notes_segdir"), segments);
}

}  // namespace
