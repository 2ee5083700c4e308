// What the host's values can reach: no function that takes or hands out a
// memory address, the parameter reader's memory under the library's bounds,
// keys named whole, and a cancel sent while nothing ran, cursor or not.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

#ifndef SQLR_SQLITE_SOURCE
#error "SQLR_SQLITE_SOURCE names the amalgamation the library is built from"
#endif

namespace {

using fixture::take;

std::string fts_db() {
  static const std::string path = fixture::make_db(
      "fts.db",
      "CREATE TABLE t(id INTEGER PRIMARY KEY, v);"
      "INSERT INTO t VALUES (1, 'a'), (2, 'b');"
      "CREATE VIRTUAL TABLE f3 USING fts3(body, tokenize=simple);"
      "CREATE VIRTUAL TABLE f4 USING fts4(body, tokenize=porter);"
      "CREATE VIRTUAL TABLE f6 USING fts4(body, tokenize=unicode61);"
      "INSERT INTO f3 VALUES ('running dogs'), ('quiet cats');"
      "INSERT INTO f4 VALUES ('running dogs'), ('quiet cats');"
      "INSERT INTO f6 VALUES ('running dogs'), ('quiet cats');");
  return path;
}

constexpr char kDisabled[] = "fts3_tokenizer is disabled: it takes or returns memory addresses";

// The address of a module, bound as a name, and a tokenizer registered from
// bound bytes: through every call that binds, on both kinds of handle.
TEST(PointerFunctions, RefusedThroughEveryBindingCall) {
  const std::string path = fts_db();
  // Eight bytes that would be a module's address.
  const char *address = R"(["x",{"base64":"QUFBQUFBQUE="}])";
  struct Case {
    const char *what;
    const char *sql;
    const char *params;
  };
  const Case cases[] = {
      {"address leak", "SELECT hex(fts3_tokenizer(?1)) AS p", R"(["simple"])"},
      {"registration", "SELECT fts3_tokenizer(?1, ?2)", address},
      {"by name", "SELECT fts3_tokenizer(:n)", R"({"n":"porter"})"},
      {"literal", "SELECT fts3_tokenizer('simple')", nullptr},
  };
  for (int32_t writable : {0, 1}) {
    fixture::Handle h(path, writable);
    ASSERT_GE(h.get(), 0) << sqlr_last_error();
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (writable ? ", writable" : ", read-only"));
      EXPECT_EQ(take(sqlr_query_params(h, c.sql, c.params, 0, 10, 0)),
                std::string("<null: query failed: ") + kDisabled + ">");
      EXPECT_EQ(sqlr_last_error_code(), SQLR_ERR_SQL);
      const int32_t cur = sqlr_cursor_open(h, c.sql, c.params);
      ASSERT_GE(cur, 0) << sqlr_last_error();
      EXPECT_EQ(take(sqlr_cursor_next(cur, 10, 0)),
                std::string("<null: query failed: ") + kDisabled + ">");
      sqlr_cursor_close(cur);
    }
    if (writable) {
      EXPECT_EQ(sqlr_exec_params(h, "UPDATE t SET v = fts3_tokenizer(?1, ?2) WHERE id = ?3",
                                 R"(["x",{"base64":"QUFBQUFBQUE="},1])"),
                -1);
      EXPECT_EQ(std::string(sqlr_last_error()), std::string("exec failed: ") + kDisabled);
      EXPECT_EQ(sqlr_exec_params(h, "DELETE FROM t WHERE fts3_tokenizer(?1) IS NOT NULL",
                                 R"(["simple"])"),
                -1);
      EXPECT_EQ(std::string(sqlr_last_error()), std::string("exec failed: ") + kDisabled);
    }
    // The built-in tokenizers are found without the SQL function.
    for (const char *table : {"f3", "f4", "f6"}) {
      SCOPED_TRACE(table);
      EXPECT_EQ(take(sqlr_query(h, (std::string("SELECT rowid FROM ") + table +
                                    " WHERE body MATCH 'dogs'")
                                       .c_str(),
                                0, 10)),
                R"({"columns":["rowid"],"rows":[{"rowid":1}],"offset":0,"limit":10,"returned":1})");
    }
  }
}

// SQLite trusts bound values in one place only, the tokenizer function
// replaced above; a new release that trusts them elsewhere fails here until
// the library has looked at it.
TEST(PointerFunctions, NothingElseTrustsBoundValues) {
  std::ifstream in(SQLR_SQLITE_SOURCE);
  ASSERT_TRUE(in) << SQLR_SQLITE_SOURCE;
  std::string line, function;
  std::vector<std::string> users;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // A function's definition starts at column 0 with "static" or a type.
    if (line.rfind("static ", 0) == 0 || line.rfind("SQLITE_PRIVATE ", 0) == 0 ||
        line.rfind("SQLITE_API ", 0) == 0) {
      function = line;
    }
    if (line.find("sqlite3_value_frombind(") == std::string::npos) continue;
    if (line.rfind("SQLITE_API ", 0) == 0 || line.rfind("**", 0) == 0 ||
        line.find("#define") != std::string::npos) {
      continue;  // the declaration, the definition, its documentation
    }
    users.push_back(function);
  }
  ASSERT_EQ(users.size(), 2u);
  for (const std::string &u : users) EXPECT_EQ(u, "static void fts3TokenizerFunc(");
}

long peak_kib_of_children() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_maxrss;
}

// A 100 MiB text of nested arrays once cost the reader nine times its size,
// outside every bound; now the values a statement can take bound it, and the
// copy of the text is all that grows with it.
TEST(ParamsMemory, NestedTextBoundedByTheStatement) {
  SQLR_SKIP_UNDER_TSAN();
  const std::string path = fts_db();
  struct Case {
    const char *what;
    char open, close;
  };
  for (const Case &c : {Case{"arrays", '[', ']'}, Case{"objects", '{', '}'}}) {
    SCOPED_TRACE(c.what);
    int status = 0;
    const std::string got = fixture::in_child(
        [&] {
          const size_t depth = size_t{50} << 20;
          std::string text;
          if (c.open == '[') {
            text.assign(depth, '[');
            text.append(depth, ']');
          } else {
            text = "{\"a\":";
            for (size_t i = 0; text.size() < (size_t{100} << 20) - 8; ++i) text += "{\"a\":";
            text += "1";
          }
          const int32_t h = sqlr_open(path.c_str(), 0);
          if (h < 0) return std::string(sqlr_last_error());
          return take(sqlr_query_params(h, "SELECT ?1, ?2", text.c_str(), 0, 1, 0));
        },
        &status);
    EXPECT_EQ(got, "<null: out of memory reading parameters>");
    if (!SQLR_SANITIZED) {
      // The text itself (100 MiB, made twice over while built), the reader's
      // copy of it, and the rest of the process.
      EXPECT_LT(peak_kib_of_children(), (300 + 256) * 1024);
    }
  }
}

// Small texts keep every message they had.
TEST(ParamsMemory, MessagesOfSmallTextsKept) {
  const std::string path = fts_db();
  fixture::Handle h(path, 0);
  struct Case {
    const char *params, *want;
  };
  const Case cases[] = {
      {"[[1]]", "<null: unsupported value for parameter ?1>"},
      {"[1,2,3]", "<null: parameter count mismatch: statement has 1, got 3>"},
      {"[1] x", "<null: invalid parameters: unexpected content after document at byte 4>"},
      {"[1]  \n", R"({"columns":["?"],"rows":[{"?":1}],"offset":0,"limit":1,"returned":1})"},
      {"[1", "<null: invalid parameters: unexpected end of data at byte 2>"},
      {"7", "<null: parameters must be an array or an object>"},
      {"7 7", "<null: invalid parameters: unexpected content after document at byte 2>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(take(sqlr_query_params(h, "SELECT ?", c.params, 0, 1, 0)), c.want);
  }
  // A thousand values where the statement takes a thousand.
  std::string sql = "SELECT ?", params = "[";
  for (int i = 1; i <= 1000; ++i) {
    if (i > 1) sql += ",?";
    params += (i > 1 ? ",{\"base64\":\"AAAA\"}" : "{\"base64\":\"AAAA\"}");
  }
  params += "]";
  const std::string page = take(sqlr_query_params(h, sql.c_str(), params.c_str(), 0, 1, 0));
  EXPECT_NE(page[0], '<') << page;
}

}  // namespace
