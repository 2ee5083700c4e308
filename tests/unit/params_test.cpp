// Values from a params text bound to a statement: each JSON form, by index
// and by name, and every refusal with its message.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "catalogue.h"
#include "guarded_text.h"
#include "params.h"

namespace {

// An in-memory database of the tests' own SQLite.
class Db {
 public:
  Db() { sqlite3_open(":memory:", &db_); }
  ~Db() { sqlite3_close(db_); }
  sqlite3 *get() const { return db_; }

 private:
  sqlite3 *db_ = nullptr;
};

// One column of the first row as "type:value" (blobs in hex).
std::string render(sqlite3_stmt *stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
      return "int:" + std::to_string(sqlite3_column_int64(stmt, col));
    case SQLITE_FLOAT: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "real:%.17g", sqlite3_column_double(stmt, col));
      return buf;
    }
    case SQLITE_TEXT: {
      const char *p = reinterpret_cast<const char *>(sqlite3_column_text(stmt, col));
      return "text:" + std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
    }
    case SQLITE_BLOB: {
      const auto *p = static_cast<const unsigned char *>(sqlite3_column_blob(stmt, col));
      std::string out = "blob:";
      for (int i = 0; i < sqlite3_column_bytes(stmt, col); ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", p[i]);
        out += hex;
      }
      return out;
    }
    default:
      return "null";
  }
}

// Prepares sql, binds params and steps once: the row's columns joined by
// " | ", or "error: " and the message. Every message must be a catalogue one.
std::string run(sqlite3 *db, const char *sql, const char *params) {
  sqlr::ParamsDoc doc;  // before the statement: it must outlive the steps
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    return std::string("prepare: ") + sqlite3_errmsg(db);
  }
  sqlr::ParamsError error;
  std::string out;
  if (!sqlr::bind_params(stmt, params, doc, error)) {
    out = std::string("error: ") + error.text;
    EXPECT_TRUE(is_catalogue_message(error.text)) << error.text;
  } else if (sqlite3_step(stmt) != SQLITE_ROW) {
    out = std::string("step: ") + sqlite3_errmsg(db);
  } else {
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      if (c > 0) out += " | ";
      out += render(stmt, c);
    }
  }
  sqlite3_finalize(stmt);
  return out;
}

struct Case {
  const char *sql;
  const char *params;
  std::string want;
};

void run_cases(const Case *begin, const Case *end) {
  Db db;
  for (const Case *c = begin; c != end; ++c) {
    SCOPED_TRACE(std::string(c->sql) + "  <-  " + (c->params ? c->params : "NULL"));
    EXPECT_EQ(run(db.get(), c->sql, c->params), c->want);
  }
}

template <size_t N>
void run_cases(const Case (&cases)[N]) {
  run_cases(cases, cases + N);
}

TEST(Params, ValueKindsByIndex) {
  const Case cases[] = {
      {"SELECT ?", "[null]", "null"},
      {"SELECT ?, ?", "[true,false]", "int:1 | int:0"},
      {"SELECT ?, ?, ?", "[42,-7,-0]", "int:42 | int:-7 | int:0"},
      {"SELECT ?, ?", "[9223372036854775807,-9223372036854775808]",
       "int:9223372036854775807 | int:-9223372036854775808"},
      {"SELECT ?, ?, ?", "[1.5,1.0,-2e-3]", "real:1.5 | real:1 | real:-0.002"},
      {"SELECT ?, ?", "[1e30,1e308]", "real:1e+30 | real:1e+308"},
      {"SELECT ?", "[1e-400]", "real:0"},  // underflows like any decimal rounds
      {"SELECT ?, ?", "[\"x\",\"\"]", "text:x | text:"},  // "" is TEXT, not NULL
      {"SELECT ?, length(?1)", "[\"a\\u0000b\"]", std::string("text:a\0b", 8) + " | int:1"},
      {"SELECT ?", "[\"caf\\u00e9 \xe2\x82\xac\"]", "text:caf\xc3\xa9 \xe2\x82\xac"},
      {"SELECT ?, typeof(?1)", "[{\"base64\":\"\"}]", "blob: | text:blob"},  // empty, not NULL
      {"SELECT ?, ?, ?", "[{\"base64\":\"AP8=\"},{\"base64\":\"/w==\"},{\"base64\":\"Zm9vYmFy\"}]",
       "blob:00ff | blob:ff | blob:666f6f626172"},
      {"SELECT ?", "[\"{\\\"base64\\\":\\\"AA==\\\"}\"]", "text:{\"base64\":\"AA==\"}"},
  };
  run_cases(cases);
}

TEST(Params, ValueKindsByName) {
  const Case cases[] = {
      {"SELECT :n, :t, :f, :i, :r, :s, :b",
       R"({"b":{"base64":"YQ=="},"s":"txt","r":0.25,"i":-9223372036854775808,"f":false,)"
       R"("t":true,"n":null})",
       "null | int:1 | int:0 | int:-9223372036854775808 | real:0.25 | text:txt | blob:61"},
  };
  run_cases(cases);
}

TEST(Params, RefusedValues) {
  const Case cases[] = {
      // Integers beyond 64 bits, never rounded to a REAL.
      {"SELECT ?", "[9223372036854775808]", "error: number out of range for parameter ?1"},
      {"SELECT ?", "[18446744073709551615]", "error: number out of range for parameter ?1"},
      {"SELECT ?", "[18446744073709551616]", "error: number out of range for parameter ?1"},
      {"SELECT ?", "[-9223372036854775809]", "error: number out of range for parameter ?1"},
      {"SELECT ?", "[1000000000000000000000000000000]",
       "error: number out of range for parameter ?1"},
      // Beyond a finite double: JSON has no infinity to mean.
      {"SELECT ?, :x", "[1,1e400]", "error: number out of range for parameter :x"},
      {"SELECT ?", "[-1e400]", "error: number out of range for parameter ?1"},
      // Containers other than the one BLOB form.
      {"SELECT ?", "[[1]]", "error: unsupported value for parameter ?1"},
      {"SELECT ?", "[{}]", "error: unsupported value for parameter ?1"},
      {"SELECT ?", R"([{"base64":"AA==","x":1}])", "error: unsupported value for parameter ?1"},
      {"SELECT ?", R"([{"base64":1}])", "error: unsupported value for parameter ?1"},
      {"SELECT ?", R"([{"Base64":"AA=="}])", "error: unsupported value for parameter ?1"},
      {"SELECT ?", R"([{"base64\u0000":"AA=="}])", "error: unsupported value for parameter ?1"},
      {"SELECT :id", R"({"id":[1]})", "error: unsupported value for parameter :id"},
  };
  run_cases(cases);
}

TEST(Params, Base64IsStrict) {
  // Only the one canonical form of RFC 4648 with padding decodes.
  const char *bad[] = {
      "AA",        // no padding
      "AAA",       // no padding
      "A===",      // too much padding
      "====",      //
      "AA==AA==",  // padding inside
      "A=AA",      //
      "AA =",      // white space
      "AA==\\n",   // line break
      " AA=",      //
      "-_8=",      // URL-safe alphabet
      "AB==",      // bits under the padding
      "AAB=",      //
      "AA*A",      // outside the alphabet
      "\\u00c0AAA",  // non-ASCII
  };
  Db db;
  for (const char *text : bad) {
    SCOPED_TRACE(text);
    const std::string params = std::string("[1,{\"base64\":\"") + text + "\"}]";
    EXPECT_EQ(run(db.get(), "SELECT ?, @blob", params.c_str()),
              "error: invalid base64 for parameter @blob");
  }
}

TEST(Params, ByNameMatchesPrefixes) {
  const Case cases[] = {
      {"SELECT :id", R"({"id":5})", "int:5"},
      {"SELECT :id", R"({":id":5})", "int:5"},
      {"SELECT @id", R"({"id":5})", "int:5"},
      {"SELECT @id", R"({"@id":5})", "int:5"},
      {"SELECT $id", R"({"id":5})", "int:5"},
      {"SELECT $id", R"({"$id":5})", "int:5"},
      {"SELECT :id", R"({"@id":5})", "error: unknown parameter: @id"},
      {"SELECT :id", R"({"ID":5})", "error: unknown parameter: ID"},
      {"SELECT :a", "{\"a\\u0000\":5}", "error: unknown parameter: a\\u0000"},  // the whole key counts, and names it
      {"SELECT :\xc3\xa9", "{\"\xc3\xa9\":5}", "int:5"},
      // Names sharing a start, and one name under three prefixes.
      {"SELECT :ab, :a, @a, $a, :b2, @b", R"({"ab":1,":a":2,"$a":4,"@a":3,"b2":5,"b":6})",
       "int:1 | int:2 | int:3 | int:4 | int:5 | int:6"},
      {"SELECT :a, @a", R"({"a":1})", "error: ambiguous parameter: a"},
      {"SELECT :a, $a", R"({":a":1,"a":2})", "error: ambiguous parameter: a"},
      // The same parameter twice, written alike or not.
      {"SELECT :a", R"({"a":1,"a":2})", "error: duplicate parameter: a"},
      {"SELECT :a", R"({"a":1,":a":2})", "error: duplicate parameter: :a"},
      // Each named parameter exactly once; the lowest index missing is named.
      {"SELECT :a, :b, :c", R"({"b":1})", "error: missing parameter: :a"},
      {"SELECT :a, :b, :c", R"({"a":1,"b":2})", "error: missing parameter: :c"},
      {"SELECT :a", R"({"a":1,"b":2})", "error: unknown parameter: b"},
      {"SELECT 1", "{}", "int:1"},
      {"SELECT 1", R"({"a":1})", "error: unknown parameter: a"},
      {"SELECT :a", "{}", "error: missing parameter: :a"},
      // An object cannot place a positional value.
      {"SELECT ?", "{}", "error: positional parameter ?1 needs an array"},
      {"SELECT :a, ?", R"({"a":1})", "error: positional parameter ?2 needs an array"},
      {"SELECT ?2", R"({"?2":1})", "error: positional parameter ?1 needs an array"},
      {"SELECT :a, ?5", R"({"a":1,"?5":2})", "error: positional parameter ?2 needs an array"},
  };
  run_cases(cases);
}

TEST(Params, ByIndexFollowsStatementNumbering) {
  const Case cases[] = {
      {"SELECT ?3", "[1,2,3]", "int:3"},  // 1 and 2 are bound but unused
      {"SELECT ?3", "[3]", "error: parameter count mismatch: statement has 3, got 1"},
      {"SELECT ?2, ?1", "[\"a\",\"b\"]", "text:b | text:a"},
      {"SELECT ?1, ?1, ?", "[7,8]", "int:7 | int:7 | int:8"},
      {"SELECT :a, ?, @b", "[1,2,3]", "int:1 | int:2 | int:3"},  // named ones too
      {"SELECT :a, :a", "[1]", "int:1 | int:1"},
      {"SELECT 1", "[]", "int:1"},
      {"SELECT 1", "[1]", "error: parameter count mismatch: statement has 0, got 1"},
      {"SELECT ?, ?", "[1]", "error: parameter count mismatch: statement has 2, got 1"},
      {"SELECT ?, ?", "[1,2,3]", "error: parameter count mismatch: statement has 2, got 3"},
      {"SELECT ?", "[]", "error: parameter count mismatch: statement has 1, got 0"},
      {"SELECT ?, ?, ?", "[1,[],3]", "error: unsupported value for parameter ?2"},
  };
  run_cases(cases);
}

TEST(Params, TextsThatAreNotParameterValues) {
  const Case cases[] = {
      // Nothing given: every parameter stays NULL.
      {"SELECT ?, :a", nullptr, "null | null"},
      {"SELECT ?, :a", "", "null | null"},
      {"SELECT ?", "5", "error: parameters must be an array or an object"},
      {"SELECT ?", "\"x\"", "error: parameters must be an array or an object"},
      {"SELECT ?", "null", "error: parameters must be an array or an object"},
      // The reader's message and the byte where it stopped.
      {"SELECT ?", "[1,", "error: invalid parameters: unexpected end of data at byte 3"},
      {"SELECT ?", "[1 2]",
       "error: invalid parameters: unexpected character, expected a comma or a closing bracket "
       "at byte 3"},
      {"SELECT ?", "   ", "error: invalid parameters: input data is empty at byte 0"},
      {"SELECT ?", "[1] x", "error: invalid parameters: unexpected content after document at byte 4"},
      {"SELECT ?", "[\"\xff\"]",
       "error: invalid parameters: invalid UTF-8 encoding in string at byte 2"},
      {"SELECT ?", "[\"\\ud800\"]", "error: invalid parameters: no low surrogate in string at byte 8"},
      {"SELECT ?", "[1,]", "error: invalid parameters: trailing comma is not allowed at byte 2"},
      {"SELECT ?", "[NaN]",
       "error: invalid parameters: unexpected character, expected a valid JSON value at byte 1"},
      {"SELECT ?", "[1]//", "error: invalid parameters: unexpected content after document at byte 3"},
  };
  run_cases(cases);
}

TEST(Params, SqlInAValueStaysText) {
  Db db;
  ASSERT_EQ(sqlite3_exec(db.get(),
                         "CREATE TABLE t(name TEXT); INSERT INTO t VALUES ('a'), "
                         "('''; DROP TABLE t; --')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(run(db.get(), "SELECT name, (SELECT count(*) FROM t) FROM t WHERE name = ?",
                R"(["'; DROP TABLE t; --"])"),
            "text:'; DROP TABLE t; -- | int:2");
  EXPECT_EQ(run(db.get(), "SELECT count(*) FROM t WHERE name = :n", R"({"n":"a' OR '1'='1"})"),
            "int:0");
  EXPECT_EQ(run(db.get(), "SELECT count(*) FROM t", nullptr), "int:2");
}

TEST(Params, OverCapTextIsRefusedUnread) {
  // Reading one byte past the cap, or looking for a terminator, faults.
  GuardedText text(size_t{SQLR_MAX_JSON_BYTES} + 1);
  ASSERT_NE(text.get(), nullptr);
  Db db;
  EXPECT_EQ(run(db.get(), "SELECT 1", text.get()), "error: parameters exceed 100MB limit");
}

TEST(Params, TextAtTheCapIsRead) {
  std::string params(SQLR_MAX_JSON_BYTES, 'x');
  params.front() = '[';
  params[1] = '"';
  params[params.size() - 2] = '"';
  params.back() = ']';
  Db db;
  EXPECT_EQ(run(db.get(), "SELECT length(?)", params.c_str()),
            "int:" + std::to_string(SQLR_MAX_JSON_BYTES - 4));
}

TEST(Params, RefusalLeavesOnlyItsOwnMessage) {
  // A success empties the record; a refusal fills it whatever it held.
  Db db;
  sqlite3_stmt *stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT ?", -1, &stmt, nullptr), SQLITE_OK);
  sqlr::ParamsError error;
  std::memset(error.text, 'z', sizeof error.text);
  {
    sqlr::ParamsDoc doc;
    EXPECT_TRUE(sqlr::bind_params(stmt, "[1]", doc, error));
    EXPECT_STREQ(error.text, "");
  }
  {
    sqlr::ParamsDoc doc;
    EXPECT_FALSE(sqlr::bind_params(stmt, "[1,2]", doc, error));
    EXPECT_STREQ(error.text, "parameter count mismatch: statement has 1, got 2");
  }
  sqlite3_finalize(stmt);
}

TEST(Params, LongNamesAndKeysAreEchoedWithinTheCap) {
  // A key far longer than the error text is cut, never overrun.
  const std::string key(5000, 'k');
  const std::string params = "{\"" + key + "\":1}";
  Db db;
  const std::string got = run(db.get(), "SELECT :a", params.c_str());
  EXPECT_EQ(got, "error: " + ("unknown parameter: " + key).substr(0, SQLR_ERR_CAP - 1));
}

}  // namespace

namespace {

// Each refusal of the binder carries its code for the caller to hand on
// with the text: the limit, a refused value, or SQLite's class for a bind.
TEST(Params, RefusalsCarryTheirCodes) {
  GuardedText over_cap(size_t{SQLR_MAX_JSON_BYTES} + 1);
  ASSERT_NE(over_cap.get(), nullptr);
  const std::string long_text = "[\"" + std::string(64, 'x') + "\"]";
  struct Case {
    const char *sql;
    const char *params;
    int32_t code;
  };
  const Case cases[] = {
      {"SELECT ?", "[1]", SQLR_OK},
      {"SELECT 1", over_cap.get(), SQLR_ERR_LIMIT},
      {"SELECT ?", "[1,", SQLR_ERR_ARGUMENT},
      {"SELECT ?", "1", SQLR_ERR_ARGUMENT},
      {"SELECT ?", "[1,2]", SQLR_ERR_ARGUMENT},
      {"SELECT ?", "{}", SQLR_ERR_ARGUMENT},
      {"SELECT :a", R"({"b":1})", SQLR_ERR_ARGUMENT},
      {"SELECT :a, @a", R"({"a":1})", SQLR_ERR_ARGUMENT},
      {"SELECT :a", R"({"a":1,"a":2})", SQLR_ERR_ARGUMENT},
      {"SELECT :a, :b", R"({"a":1})", SQLR_ERR_ARGUMENT},
      {"SELECT ?", "[[1]]", SQLR_ERR_ARGUMENT},
      {"SELECT ?", "[1e400]", SQLR_ERR_ARGUMENT},
      {"SELECT ?", R"([{"base64":"AA"}])", SQLR_ERR_ARGUMENT},
      // Longer than the connection's length limit, set to 16 below.
      {"SELECT ?", long_text.c_str(), SQLR_ERR_LIMIT},
  };
  Db db;
  sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, 16);
  for (const Case &c : cases) {
    // The over-cap text has no terminator to print up to.
    SCOPED_TRACE(std::string(c.sql) + "  <-  " +
                 (c.params == over_cap.get() ? "(over the cap)" : c.params));
    sqlr::ParamsDoc doc;
    sqlite3_stmt *stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), c.sql, -1, &stmt, nullptr), SQLITE_OK);
    sqlr::ParamsError error;
    error.code = -1;
    sqlr::bind_params(stmt, c.params, doc, error);
    sqlite3_finalize(stmt);
    EXPECT_EQ(error.code, c.code) << error.text;
  }
}

}  // namespace
