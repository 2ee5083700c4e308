// Every value exactly (SQLR_PAGE_EXACT_VALUES), the message of a page that
// cannot hold one without it, and the pages as CSV and as JSON Lines: their
// shape, their joins across a cursor's pages, their length against the cap,
// and their text against the JSON page of the same rows, decoded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "catalogue.h"
#include "dataset.h"
#include "fixture.h"
#include "page_decode.h"
#include "sqlite3.h"
#include "yyjson.h"

namespace {

using fixture::take;

constexpr uint32_t kExact = SQLR_PAGE_EXACT_VALUES;
constexpr uint32_t kCsv = SQLR_PAGE_CSV | SQLR_PAGE_EXACT_VALUES;
constexpr uint32_t kLines = SQLR_PAGE_JSON_LINES | SQLR_PAGE_EXACT_VALUES;

// The values no JSON number or string holds, and their neighbours, written
// through the C API of the tests' own SQLite: a NaN bound as a REAL (which
// SQLite stores as NULL), texts whose bytes are not UTF-8, integers past
// 2^53 and at the ends of the 64-bit range, empty texts and BLOBs.
std::string values_db() {
  static const std::string path = [] {
    const std::string p = fixture::make_db(
        "exact_values.db", "CREATE TABLE v(id INTEGER PRIMARY KEY, x, note TEXT);");
    sqlite3 *db = nullptr;
    sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt *ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO v(x, note) VALUES(?1, ?2)", -1, &ins, nullptr);
    const auto row = [&](const std::function<void()> &bind, const char *note) {
      bind();
      sqlite3_bind_text(ins, 2, note, -1, SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
      sqlite3_clear_bindings(ins);
    };
    const double inf = std::numeric_limits<double>::infinity();
    row([&] { sqlite3_bind_double(ins, 1, inf); }, "inf");
    row([&] { sqlite3_bind_double(ins, 1, -inf); }, "-inf");
    row([&] { sqlite3_bind_double(ins, 1, std::nan("")); }, "nan");
    row([&] { sqlite3_bind_text(ins, 1, "a\xff" "b", 3, SQLITE_STATIC); }, "bad byte");
    row([&] { sqlite3_bind_text(ins, 1, "\xed\xa0\x80,\"", 5, SQLITE_STATIC); }, "surrogate");
    row([&] { sqlite3_bind_text(ins, 1, "\xe2\x82", 2, SQLITE_STATIC); }, "cut short");
    row([&] { sqlite3_bind_int64(ins, 1, 9007199254740993); }, "2^53+1");
    row([&] { sqlite3_bind_int64(ins, 1, std::numeric_limits<int64_t>::max()); }, "max");
    row([&] { sqlite3_bind_int64(ins, 1, std::numeric_limits<int64_t>::min()); }, "min");
    row([&] { sqlite3_bind_text(ins, 1, "", 0, SQLITE_STATIC); }, "empty text");
    row([&] { sqlite3_bind_zeroblob(ins, 1, 0); }, "empty blob");
    row([&] { sqlite3_bind_null(ins, 1); }, "null");
    row([&] { sqlite3_bind_double(ins, 1, -0.0); }, "-0.0");
    row([&] { sqlite3_bind_text(ins, 1, "caf\xc3\xa9\n", -1, SQLITE_STATIC); }, "good");
    sqlite3_finalize(ins);
    sqlite3_close(db);
    return p;
  }();
  return path;
}

std::string page(int32_t h, const std::string &sql, uint32_t flags, int32_t offset = 0,
                 int32_t limit = -1) {
  return take(sqlr_query_params(h, sql.c_str(), nullptr, offset, limit, flags));
}

// Every value a page under SQLR_PAGE_EXACT_VALUES writes, in the three
// formats, and the bytes of each kept text read back from its base64.
TEST(ExactValues, EveryValueKeptInEveryFormat) {
  fixture::Handle h(values_db(), 0);
  const std::string sql = "SELECT x, note FROM v ORDER BY id";
  EXPECT_EQ(page(h, sql, kExact | SQLR_PAGE_ROWS_AS_ARRAYS | SQLR_PAGE_BLOB_OBJECTS, 0, 100),
            "{\"columns\":[\"x\",\"note\"],\"rows\":["
            "[{\"real\":\"Infinity\"},\"inf\"],[{\"real\":\"-Infinity\"},\"-inf\"],[null,\"nan\"],"
            "[{\"text_base64\":\"Yf9i\"},\"bad byte\"],[{\"text_base64\":\"7aCALCI=\"},\"surrogate\"],"
            "[{\"text_base64\":\"4oI=\"},\"cut short\"],[9007199254740993,\"2^53+1\"],"
            "[9223372036854775807,\"max\"],[-9223372036854775808,\"min\"],[\"\",\"empty text\"],"
            "[{\"base64\":\"\"},\"empty blob\"],[null,\"null\"],[-0.0,\"-0.0\"],"
            "[\"caf\xc3\xa9\\n\",\"good\"]],\"offset\":0,\"limit\":100,\"returned\":14}");
  EXPECT_EQ(page(h, sql, kCsv),
            "x,note\r\nInf,inf\r\n-Inf,-inf\r\n,nan\r\na\xff" "b,bad byte\r\n"
            "\"\xed\xa0\x80,\"\"\",surrogate\r\n\xe2\x82,cut short\r\n9007199254740993,2^53+1\r\n"
            "9223372036854775807,max\r\n-9223372036854775808,min\r\n\"\",empty text\r\n"
            "\"\",empty blob\r\n,null\r\n-0.0,-0.0\r\n\"caf\xc3\xa9\n\",good\r\n");
  EXPECT_EQ(page(h, "SELECT x FROM v WHERE id <= 4 ORDER BY id", kLines),
            "{\"x\":{\"real\":\"Infinity\"}}\n{\"x\":{\"real\":\"-Infinity\"}}\n{\"x\":null}\n"
            "{\"x\":{\"text_base64\":\"Yf9i\"}}\n");
  // The base64 of a kept text is its bytes, whatever they are.
  const std::string json = page(h, "SELECT x FROM v WHERE note = 'surrogate'", kExact);
  const size_t at = json.find("\"text_base64\":\"") + 15;
  std::string bytes;
  ASSERT_TRUE(page_decode::base64(json.data() + at, json.find('"', at) - at, &bytes)) << json;
  EXPECT_EQ(bytes, "\xed\xa0\x80,\"");
  // Over SQLR_PAGE_LENIENT, the exact forms win.
  EXPECT_EQ(page(h, "SELECT x FROM v WHERE id IN (1, 4)", kExact | SQLR_PAGE_LENIENT),
            page(h, "SELECT x FROM v WHERE id IN (1, 4)", kExact));
}

// Without the option a page that holds such a value fails as before, and the
// message now names the first one: its row (counted from 1, the offset and a
// cursor's earlier pages included), its column and what it is.
TEST(ExactValues, RefusedPageNamesRowAndColumn) {
  fixture::Handle h(values_db(), 0);
  const std::string real = "a REAL that is not finite (SQLR_PAGE_EXACT_VALUES keeps it)";
  const std::string text = "a TEXT that is not UTF-8 (SQLR_PAGE_EXACT_VALUES keeps it)";
  struct Case {
    const char *sql;
    int32_t offset;
    uint32_t flags;
    std::string message;
  };
  const Case cases[] = {
      {"SELECT note, x FROM v ORDER BY id", 0, 0, "row 1, column \"x\": " + real},
      {"SELECT note, x AS \"say \"\"x\"\"\" FROM v ORDER BY id", 3, 0,
       "row 4, column \"say \"x\"\": " + text},
      {"SELECT x FROM v WHERE id > 3 ORDER BY id", 0, SQLR_PAGE_ROWS_AS_ARRAYS,
       "row 1, column \"x\": " + text},
      {"SELECT id, x FROM v ORDER BY id", 2, SQLR_PAGE_CSV, "row 4, column \"x\": " + text},
      {"SELECT id, x FROM v ORDER BY id", 1, SQLR_PAGE_JSON_LINES, "row 2, column \"x\": " + real},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(sqlr_query_params(h, c.sql, nullptr, c.offset, -1, c.flags), nullptr);
    const std::string message = sqlr_last_error();
    EXPECT_EQ(sqlr_last_error_code(), SQLR_ERR_UNWRITABLE);
    EXPECT_EQ(message, "failed to serialize JSON: " + c.message);
    // Whoever matched the text of earlier versions still matches it.
    EXPECT_EQ(message.rfind(MSG_SERIALIZE_FAILED, 0), 0u);
  }
  // A name that is not UTF-8 fails every format, with or without the option.
  for (uint32_t flags : {0u, kExact, kCsv, kLines}) {
    EXPECT_EQ(sqlr_query_params(h, "SELECT 1 AS a, 2 AS \"b\xff\"", nullptr, 0, 1, flags), nullptr);
    EXPECT_STREQ(sqlr_last_error(), "failed to serialize JSON: the name of column 2 is not UTF-8");
  }
  // Through a cursor the row counts the pages handed out before.
  const int32_t c = sqlr_cursor_open(h, "SELECT x FROM v ORDER BY id DESC", nullptr);
  ASSERT_GE(c, 0);
  EXPECT_EQ(take(sqlr_cursor_next(c, 5, 0)).substr(0, 10), "{\"columns\"");
  EXPECT_EQ(sqlr_cursor_next(c, 5, 0), nullptr);
  EXPECT_EQ(sqlr_last_error(), "failed to serialize JSON: row 9, column \"x\": " + text);
  sqlr_cursor_close(c);
}

// The shape of the text pages: CSV's names head a query's page and a
// cursor's first CSV page only; an empty result is the names alone, then
// empty pages; JSON Lines has no names and nothing but rows; the options
// that frame JSON values change nothing in CSV; the two formats exclude
// each other.
TEST(TextPages, ShapeAndJoins) {
  const std::string path = fixture::make_db(
      "text_pages.db",
      "CREATE TABLE t(a INTEGER, b TEXT, c BLOB);"
      "INSERT INTO t VALUES (1, 'x', x'00ff'), (9007199254740993, 'y\r\nz', x''), (3, NULL, NULL);");
  fixture::Handle h(path, 0);
  const char *sql = "SELECT a, b, c FROM t";
  const std::string csv = "a,b,c\r\n1,x,00ff\r\n9007199254740993,\"y\r\nz\",\"\"\r\n3,,\r\n";
  EXPECT_EQ(page(h, sql, SQLR_PAGE_CSV), csv);
  for (uint32_t extra : {SQLR_PAGE_MORE, SQLR_PAGE_BLOB_OBJECTS, SQLR_PAGE_BIG_INTS_AS_STRINGS,
                         SQLR_PAGE_ROWS_AS_ARRAYS}) {
    EXPECT_EQ(page(h, sql, SQLR_PAGE_CSV | extra), csv) << extra;
  }
  EXPECT_EQ(page(h, sql, SQLR_PAGE_CSV, 1, 1), "a,b,c\r\n9007199254740993,\"y\r\nz\",\"\"\r\n");
  EXPECT_EQ(page(h, "SELECT * FROM t WHERE a < 0", SQLR_PAGE_CSV), "a,b,c\r\n");
  EXPECT_EQ(page(h, sql, SQLR_PAGE_JSON_LINES | SQLR_PAGE_MORE | SQLR_PAGE_BLOB_OBJECTS |
                             SQLR_PAGE_BIG_INTS_AS_STRINGS),
            "{\"a\":1,\"b\":\"x\",\"c\":{\"base64\":\"AP8=\"}}\n"
            "{\"a\":\"9007199254740993\",\"b\":\"y\\r\\nz\",\"c\":{\"base64\":\"\"}}\n"
            "{\"a\":3,\"b\":null,\"c\":null}\n");
  EXPECT_EQ(page(h, "SELECT * FROM t WHERE a < 0", SQLR_PAGE_JSON_LINES), "");

  // A cursor: a JSON page first takes nothing of the CSV text's names.
  int32_t c = sqlr_cursor_open(h, sql, nullptr);
  ASSERT_GE(c, 0);
  EXPECT_EQ(take(sqlr_cursor_next(c, 0, SQLR_PAGE_MORE)),
            "{\"columns\":[\"a\",\"b\",\"c\"],\"rows\":[],\"offset\":0,\"limit\":0,\"returned\":0,"
            "\"more\":true}");
  EXPECT_EQ(take(sqlr_cursor_next(c, 1, SQLR_PAGE_CSV)), "a,b,c\r\n1,x,00ff\r\n");
  EXPECT_EQ(take(sqlr_cursor_next(c, 1, SQLR_PAGE_JSON_LINES | SQLR_PAGE_ROWS_AS_ARRAYS)),
            "[9007199254740993,\"y\\r\\nz\",\"\"]\n");
  EXPECT_EQ(take(sqlr_cursor_next(c, 5, SQLR_PAGE_CSV)), "3,,\r\n");
  EXPECT_EQ(take(sqlr_cursor_next(c, 5, SQLR_PAGE_CSV)), "");
  sqlr_cursor_close(c);
  c = sqlr_cursor_open(h, "SELECT * FROM t WHERE a < 0", nullptr);
  EXPECT_EQ(take(sqlr_cursor_next(c, 5, SQLR_PAGE_CSV)), "a,b,c\r\n");
  EXPECT_EQ(take(sqlr_cursor_next(c, 5, SQLR_PAGE_CSV)), "");
  sqlr_cursor_close(c);

  EXPECT_EQ(sqlr_query_params(h, sql, nullptr, 0, 1, SQLR_PAGE_CSV | SQLR_PAGE_JSON_LINES), nullptr);
  EXPECT_STREQ(sqlr_last_error(), MSG_PAGE_FORMATS);
  EXPECT_EQ(sqlr_last_error_code(), SQLR_ERR_ARGUMENT);
  c = sqlr_cursor_open(h, sql, nullptr);
  EXPECT_EQ(sqlr_cursor_next(c, 1, SQLR_PAGE_CSV | SQLR_PAGE_JSON_LINES), nullptr);
  EXPECT_STREQ(sqlr_last_error(), MSG_PAGE_FORMATS);
  EXPECT_EQ(take(sqlr_cursor_next(c, 1, SQLR_PAGE_CSV)), "a,b,c\r\n1,x,00ff\r\n");  // unharmed
  sqlr_cursor_close(c);
}

class TextPagesOfTheDataset : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    path_ = new std::string(fixture::temp_dir() + "/text_pages_dataset.db");
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path_->c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              nullptr),
              SQLITE_OK);
    ASSERT_EQ(dataset::generate(db, 400, 5), SQLITE_OK);
    sqlite3_close(db);
  }
  static void TearDownTestSuite() { delete path_; }
  static std::string *path_;
};
std::string *TextPagesOfTheDataset::path_ = nullptr;

// The length each page counts is the length of its text, and the page
// statistics say it; the cap holds for CSV as for JSON.
TEST_F(TextPagesOfTheDataset, LengthCountedExactly) {
  fixture::Handle h(*path_, 0);
  for (uint32_t flags : {kCsv, kLines, kLines | SQLR_PAGE_ROWS_AS_ARRAYS | SQLR_PAGE_BLOB_OBJECTS,
                         uint32_t{SQLR_PAGE_CSV | SQLR_PAGE_LENIENT}}) {
    for (const char *sql : {"SELECT * FROM wide", "SELECT * FROM narrow",
                            "SELECT id, CAST(data AS TEXT) AS t, 1e999 AS r FROM wide"}) {
      SCOPED_TRACE(std::string(sql) + " " + std::to_string(flags));
      const std::string text = page(h, sql, flags);
      ASSERT_EQ(text.rfind("<null", 0), std::string::npos) << text.substr(0, 200);
      const std::string stats = take(sqlr_last_stats(h));
      EXPECT_NE(stats.find("\"bytes\":" + std::to_string(text.size()) + ","), std::string::npos)
          << stats;
    }
  }
}

TEST_F(TextPagesOfTheDataset, OverTheCapRefused) {
  SQLR_SKIP_UNDER_TSAN();
  fixture::Handle h(*path_, 0);
  const auto rows = [](int n) {
    return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT " +
           std::to_string(n) + ") SELECT printf('%.*c', 1000000, 'x') AS t FROM c";
  };
  // 104 texts of a million bytes fit, each format with its few bytes a row.
  EXPECT_EQ(page(h, rows(104), SQLR_PAGE_CSV).size(), 3 + 104u * 1000002);
  EXPECT_EQ(page(h, rows(104), SQLR_PAGE_JSON_LINES | SQLR_PAGE_ROWS_AS_ARRAYS).size(),
            104u * 1000005);
  for (uint32_t flags : {uint32_t{SQLR_PAGE_CSV}, uint32_t{SQLR_PAGE_JSON_LINES}}) {
    EXPECT_EQ(sqlr_query_params(h, rows(105).c_str(), nullptr, 0, -1, flags), nullptr);
    EXPECT_STREQ(sqlr_last_error(), MSG_JSON_TOO_LARGE);
  }
}

// The differential: each text page is the JSON page of the same rows,
// decoded and written again, for the dataset's rows and for values each
// option changes.
TEST_F(TextPagesOfTheDataset, TextPagesAreTheJsonPageDecoded) {
  fixture::Handle h(*path_, 0);
  const std::string sqls[] = {
      "SELECT * FROM wide",
      "SELECT * FROM narrow",
      "SELECT CASE id % 6 WHEN 0 THEN name WHEN 1 THEN data WHEN 2 THEN 1e999 WHEN 3 THEN"
      " CAST(data AS TEXT) WHEN 4 THEN -1e999 ELSE big END AS mixed, '' AS e, x'' AS eb,"
      " 'a,\"b\"' || char(13) AS q FROM wide",
      "SELECT 1 AS \"na,me\", 2 AS \"\", 3 AS \"q\"\"\"",
  };
  for (const std::string &sql : sqls) {
    for (uint32_t lenient : {0u, uint32_t{SQLR_PAGE_LENIENT}}) {
      for (int32_t offset : {0, 7}) {
        SCOPED_TRACE(sql.substr(0, 60) + " lenient " + std::to_string(lenient) + " offset " +
                     std::to_string(offset));
        const std::string json = page(h, sql, page_decode::kJsonFlags | lenient, offset);
        ASSERT_EQ(json.rfind("<null", 0), std::string::npos) << json;
        std::string want;
        ASSERT_TRUE(page_decode::csv_of(json.c_str(), true, &want));
        EXPECT_EQ(page(h, sql, kCsv | lenient, offset), want);
        for (uint32_t shape : {0u, uint32_t{SQLR_PAGE_ROWS_AS_ARRAYS | SQLR_PAGE_BLOB_OBJECTS}}) {
          const std::string json_shaped = page(h, sql, kExact | lenient | shape, offset);
          ASSERT_TRUE(page_decode::lines_of(json_shaped.c_str(), &want));
          EXPECT_EQ(page(h, sql, kLines | lenient | shape, offset), want);
        }
      }
    }
  }
}

}  // namespace
