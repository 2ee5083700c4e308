// The library's page text must be byte for byte the text of the
// straightforward build (support/floor.h, yyjson writing every string itself),
// including where yyjson refuses a text that is not well-formed UTF-8.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue.h"
#include "dataset.h"
#include "fixture.h"
#include "floor.h"

namespace {

constexpr const char *kRefused = "<refused>";

class FloorIdentity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    path_ = new std::string(fixture::temp_dir() + "/floor_identity.db");
    std::remove(path_->c_str());
    sqlite3 *db = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2(path_->c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        SQLITE_OK);
    sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    ASSERT_EQ(dataset::generate(db, 300, 7), SQLITE_OK);
    // Every ASCII byte at every offset within a 16-byte block, and runs of
    // escapes longer than a block.
    sqlite3_exec(db, "BEGIN; CREATE TABLE ascii(t TEXT)", nullptr, nullptr, nullptr);
    sqlite3_stmt *ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO ascii VALUES(?1)", -1, &ins, nullptr);
    std::vector<std::string> texts;
    for (int c = 1; c < 0x80; ++c) {
      for (int before = 0; before < 18; ++before) {
        for (int after : {0, 1, 15, 16, 17}) {
          texts.push_back(std::string(before, 'a') + static_cast<char>(c) +
                          std::string(after, 'b'));
        }
      }
    }
    for (int n : {15, 16, 17, 33, 40}) {
      texts.push_back(std::string(n, '"'));
      texts.push_back(std::string(n, '\x01'));
      texts.push_back(std::string(n, '\\') + "x\n");
    }
    texts.push_back("");
    for (const std::string &t : texts) {
      sqlite3_bind_text(ins, 1, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  static void TearDownTestSuite() {
    delete path_;
    path_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(sqlite3_open_v2(path_->c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    handle_ = sqlr_open(path_->c_str(), 0);
    ASSERT_GE(handle_, 0) << sqlr_last_error();
  }
  void TearDown() override {
    sqlr_close(handle_);
    sqlite3_close(db_);
  }

  std::string library(const std::string &sql, int32_t offset, int32_t limit) {
    return kept(sqlr_query(handle_, sql.c_str(), offset, limit), sql);
  }
  std::string library(const std::string &sql, int32_t offset, int32_t limit, uint32_t flags) {
    return kept(sqlr_query_params(handle_, sql.c_str(), nullptr, offset, limit, flags), sql);
  }
  // A refused page names its first refused value or name, after the text
  // every earlier version gave alone.
  static std::string kept(char *text, const std::string &sql) {
    if (text == nullptr) {
      const std::string message = sqlr_last_error();
      EXPECT_TRUE(catalogue::matches(MSG_UNWRITABLE_VALUE, message) ||
                  catalogue::matches(MSG_UNWRITABLE_NAME, message))
          << sql.substr(0, 80) << ": " << message;
      return kRefused;
    }
    std::string s(text);
    sqlr_free_string(text);
    return s;
  }
  std::string floor(const std::string &sql, int32_t offset, int32_t limit, uint32_t flags = 0) {
    size_t len = 0;
    char *text = baseline::page(db_, sql.c_str(), offset, limit, &len, flags);
    if (text == nullptr) return kRefused;
    std::string s(text, len);
    std::free(text);
    return s;
  }

  static std::string *path_;
  sqlite3 *db_ = nullptr;
  int32_t handle_ = -1;
};

std::string *FloorIdentity::path_ = nullptr;

TEST_F(FloorIdentity, DatasetPages) {
  struct Case {
    const char *sql;
    int32_t offset, limit;
  };
  const Case cases[] = {
      {"SELECT * FROM wide", 0, -1},
      {"SELECT * FROM wide", 7, 50},
      {"SELECT * FROM wide", 299, 10},
      {"SELECT * FROM wide", 400, 5},
      {"SELECT * FROM wide", 0, 0},
      {"SELECT * FROM narrow", -3, 100001},
      {"SELECT id AS a, big AS a, note AS \"q\"\"\xc3\xa9\", name AS \"x\"\"y\", 1 AS \"p\\q\","
       " 2 AS \"\t\" FROM wide",
       0, 20},
      {"SELECT CASE id % 5 WHEN 0 THEN name WHEN 1 THEN data WHEN 2 THEN ratio"
       " WHEN 3 THEN NULL ELSE big END AS mixed FROM wide",
       0, -1},
      {"SELECT CAST(x'610062' AS TEXT), '', x'', x'ff', x'0001', -0.0, 1e300", 0, 1},
  };
  for (const Case &c : cases) {
    const std::string expected = floor(c.sql, c.offset, c.limit);
    ASSERT_NE(expected, kRefused) << c.sql;
    EXPECT_EQ(library(c.sql, c.offset, c.limit), expected) << c.sql;
    const std::string arrays = floor(c.sql, c.offset, c.limit, SQLR_PAGE_ROWS_AS_ARRAYS);
    EXPECT_EQ(library(c.sql, c.offset, c.limit, SQLR_PAGE_ROWS_AS_ARRAYS), arrays) << c.sql;
  }
}

TEST_F(FloorIdentity, EveryAsciiByteAtEveryBlockOffset) {
  const std::string expected = floor("SELECT t FROM ascii", 0, -1);
  ASSERT_NE(expected, kRefused);
  EXPECT_EQ(library("SELECT t FROM ascii", 0, -1), expected);
}

// Leads, continuations and their neighbours across 16-byte block edges, as
// texts of their own: the writer refuses any that is not well-formed, and the
// library must agree on each.
TEST_F(FloorIdentity, Utf8AcceptedAndRefusedAlike) {
  const unsigned follow[] = {0x01, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                             0xC0, 0xC2, 0xDF, 0xE0, 0xED, 0xF0, 0xF4, 0xFF};
  const unsigned tail[] = {0x41, 0x80, 0xBF, 0xC0};
  std::vector<std::vector<unsigned>> seqs;
  for (unsigned lead = 0x80; lead <= 0xFF; ++lead) {
    seqs.push_back({lead});
    if (lead >= 0xC0) {
      for (unsigned f : follow) seqs.push_back({lead, f});
    }
  }
  std::vector<unsigned> leads3 = {0x80, 0xC2, 0xF0, 0xF4};
  for (unsigned lead = 0xE0; lead <= 0xEF; ++lead) leads3.push_back(lead);
  for (unsigned lead : leads3) {
    for (unsigned f : follow) {
      for (unsigned t : tail) seqs.push_back({lead, f, t});
    }
  }
  for (unsigned lead = 0xF0; lead <= 0xF7; ++lead) {
    for (unsigned f : follow) {
      for (unsigned t : tail) {
        for (unsigned u : tail) seqs.push_back({lead, f, t, u});
      }
    }
  }
  int accepted = 0, refused = 0;
  for (const std::vector<unsigned> &seq : seqs) {
    std::string hex;
    for (unsigned byte : seq) {
      char buf[3];
      std::snprintf(buf, sizeof buf, "%02X", byte);
      hex += buf;
    }
    for (int before : {0, 13, 14, 15}) {
      // Nothing, one byte, or a whole ASCII block after the sequence.
      for (int after : {0, 1, 17}) {
        std::string sql = "SELECT CAST(x'" + std::string(2 * before, '6') + hex;
        for (int k = 0; k < after; ++k) sql += "7A";
        sql += "' AS TEXT) AS t";
        const std::string expected = floor(sql, 0, -1);
        ASSERT_EQ(library(sql, 0, -1), expected) << sql;
        ++(expected == kRefused ? refused : accepted);
      }
    }
  }
  // Both outcomes were exercised in quantity.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 1000);
}

// Rows mixing members the library writes with members the writer renders:
// reals, a text and a column name too long for the library to quote, and more
// columns than fit its fixed-size column table.
TEST_F(FloorIdentity, RowsMixingRawTextAndWriterValues) {
  const std::string long_text = "replace(hex(zeroblob(400000)), '00', '\xc3\xa9\"\t')";
  const std::string long_name = std::string((1 << 20) + 1, 'n');
  std::string wide = "SELECT ";
  for (int i = 0; i < 40; ++i) {
    static const char *kinds[] = {"id", "ratio", "name", "data", "maybe", "NULL", "-0.5"};
    wide += (i > 0 ? ", " : "") + std::string(kinds[i % 7]) + " AS c" + std::to_string(i);
  }
  wide += " FROM wide";
  const std::string cases[] = {
      "SELECT " + long_text + " AS t",
      "SELECT 1 AS a, " + long_text + " AS t, x'00ff' AS b, 2.5 AS r, 'z' AS c",
      "SELECT 1 AS a, 2 AS " + long_name + ", 3 AS c",
      wide,
      // Rows written whole ahead of the first row the writer must render.
      "SELECT id, CASE WHEN id % 7 = 3 THEN " + long_text + " ELSE name END AS t FROM wide",
  };
  for (const std::string &sql : cases) {
    const std::string expected = floor(sql, 0, 20);
    ASSERT_NE(expected, kRefused) << sql.substr(0, 80);
    EXPECT_EQ(library(sql, 0, 20), expected) << sql.substr(0, 80);
    // As arrays: a run of raw values between two the writer renders.
    const std::string arrays = floor(sql, 0, 20, SQLR_PAGE_ROWS_AS_ARRAYS);
    ASSERT_NE(arrays, kRefused) << sql.substr(0, 80);
    EXPECT_EQ(library(sql, 0, 20, SQLR_PAGE_ROWS_AS_ARRAYS), arrays) << sql.substr(0, 80);
  }
}

// REALs are written by the writer's own number writer, one at a time: the same
// digits as when it writes the whole page, for edge values and for random bit
// patterns; a page holding one that is not finite is refused alike.
TEST_F(FloorIdentity, RealsAsTheWriterWritesThem) {
  std::vector<std::string> reals = {
      "0.0", "-0.0", "0.1", "-0.1", "3.0", "-3.0", "0.5", "1e16", "1e15", "1e17", "1e21", "1e22",
      "1e-6", "1e-7", "1e308", "-1e308", "1.7976931348623157e308", "2.2250738585072014e-308",
      "2.225073858507201e-308", "5e-324", "-5e-324", "4.9406564584124654e-324",
      "9007199254740993.0", "9007199254740992.0", "123456789.125", "1.5e300", "2.5e-8",
      "0.30000000000000004", "100.0", "1234567890123456789.0", "-9.223372036854775808e18"};
  dataset::Rng rng(11);
  while (reals.size() < 3000) {
    const uint64_t bits = rng.next();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    std::string text = buf;
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    reals.push_back(text);
  }
  // Three to a row, so that each comes first, in the middle and last.
  std::string values = "VALUES";
  for (size_t i = 0; i + 3 <= reals.size(); i += 3) {
    values += (i > 0 ? ",(" : "(") + reals[i] + "," + reals[i + 1] + "," + reals[i + 2] + ")";
  }
  const std::string expected = floor(values, 0, -1);
  ASSERT_NE(expected, kRefused);
  EXPECT_EQ(library(values, 0, -1), expected);
  const std::string derived = "SELECT column1/7.0, -column2/3.0 FROM (" + values + ")";
  EXPECT_EQ(library(derived, 0, -1), floor(derived, 0, -1));

  for (const char *sql : {"VALUES(1.5, 1e999)", "VALUES(1.5, 2.5),(3.5, -1e999)",
                          "SELECT 1e999 AS a, 'x' AS b, x'00' AS c", "VALUES(2.5),(1e999),(3.5)"}) {
    ASSERT_EQ(floor(sql, 0, -1), kRefused) << sql;
    EXPECT_EQ(library(sql, 0, -1), kRefused) << sql;
  }
}

// Texts too long for the library to quote itself go to the writer, after the
// library has judged them as the writer does (their escapes count towards the
// cap): a defect or an escape anywhere in them, at every position within an
// 8-byte word, is judged alike.
TEST_F(FloorIdentity, LongTextsAcceptedAndRefusedAlike) {
  SQLR_SKIP_UNDER_TSAN();
  const char *pieces[] = {"C3A9",     "E697A5",   "F09F9880", "F48FBFBF", "22",     "5C",
                          "01",       "1F",       "7F",       "C080",     "E08080", "EDA080",
                          "F4908080", "F8888080", "80",       "FF",       "E697",   "F09F98"};
  int accepted = 0, refused = 0;
  for (const char *hex : pieces) {
    for (int shift = 0; shift < 9; ++shift) {
      const std::string pad = "printf('%.*c', " + std::to_string((1 << 20) + shift) + ", 'a')";
      const std::string piece = std::string("CAST(x'") + hex + "' AS TEXT)";
      for (const std::string &text :
           {pad + " || " + piece, piece + " || " + pad, pad + " || " + piece + " || 'bc'"}) {
        const std::string sql = "SELECT " + text + " AS t, 1.5 AS r";
        const std::string expected = floor(sql, 0, -1);
        ASSERT_EQ(library(sql, 0, -1), expected) << hex << " " << text.substr(0, 60);
        ++(expected == kRefused ? refused : accepted);
      }
    }
  }
  EXPECT_GT(accepted, 100);
  EXPECT_GT(refused, 100);
}

// Every combination of the page options against the floor built with the
// same options: values each option changes (integers at the edges of the
// exact range, BLOBs, REALs that are not finite, texts with bad bytes, long
// texts left to the writer), mixed with the dataset's rows.
TEST_F(FloorIdentity, EveryPageOptionCombination) {
  const std::string bad_texts =
      "CAST(x'61FF62' AS TEXT), CAST(x'E282' AS TEXT), CAST(x'C0AF' AS TEXT),"
      " CAST(x'EDA080' AS TEXT), CAST(x'F4908080F09F98' AS TEXT), CAST(x'80E282AC01' AS TEXT)";
  const std::string long_bad =
      "printf('%.*c', 1048580, 'a') || CAST(x'FF22' AS TEXT) || printf('%.*c', 7, char(1))";
  struct Case {
    std::string sql;
    int32_t offset, limit;
    bool lenient_writes = true;  // with SQLR_PAGE_LENIENT the page is written
  };
  const Case cases[] = {
      {"SELECT * FROM wide", 0, -1},
      {"SELECT * FROM wide", 290, 5},
      {"SELECT * FROM wide", 295, 5},
      {"SELECT * FROM wide", 0, 0},
      {"SELECT * FROM wide", 400, 0},
      {"VALUES(9007199254740991, 9007199254740992, -9007199254740991, -9007199254740992,"
       " 9223372036854775807, -9223372036854775808, 0)",
       0, -1},
      {"VALUES(x'', x'00', x'0001', x'0001FF', 1e999, -1e999, 2.5, NULL)", 0, -1},
      {"VALUES(" + bad_texts + ")", 0, -1},
      {"SELECT " + long_bad + " AS t, x'FF' AS b, 1e999 AS r", 0, -1},
      {"SELECT CASE id % 6 WHEN 0 THEN name WHEN 1 THEN data WHEN 2 THEN 1e999"
       " WHEN 3 THEN CAST(data AS TEXT) WHEN 4 THEN big * 1000000 ELSE big END AS mixed,"
       " " + bad_texts + " FROM wide",
       3, 200},
      {"SELECT 1 AS \"" + std::string("\xff") + "\"", 0, -1, false},  // names stay as they are
  };
  for (uint32_t flags = 0; flags < 256; ++flags) {
    if ((flags & SQLR_PAGE_CSV) != 0 && (flags & SQLR_PAGE_JSON_LINES) != 0) continue;
    for (const Case &c : cases) {
      SCOPED_TRACE("flags " + std::to_string(flags) + ": " + c.sql.substr(0, 80));
      const std::string expected = floor(c.sql, c.offset, c.limit, flags);
      if ((flags & (SQLR_PAGE_LENIENT | SQLR_PAGE_EXACT_VALUES)) != 0 && c.lenient_writes) {
        ASSERT_NE(expected, kRefused);
      }
      EXPECT_EQ(library(c.sql, c.offset, c.limit, flags), expected);
    }
  }
}

// A cursor's pages in a text format join into the text of one page of all
// the rows: the names head the first CSV page only, and past the last row the
// pages are empty. Page sizes that cut through the long texts the writer
// renders, and the dataset's rows whole.
TEST_F(FloorIdentity, CursorTextPagesJoinIntoOnePage) {
  const std::string long_text = "replace(hex(zeroblob(300000)), '00', 'x\"')";
  const std::string sqls[] = {
      "SELECT * FROM wide",
      "SELECT id, CASE WHEN id % 50 = 3 THEN " + long_text + " ELSE name END AS t, 1e999 AS r,"
      " CAST(x'FF' AS TEXT) AS b FROM wide",
      "SELECT * FROM wide WHERE id < 0",
  };
  const uint32_t formats[] = {
      SQLR_PAGE_CSV | SQLR_PAGE_EXACT_VALUES,
      SQLR_PAGE_JSON_LINES | SQLR_PAGE_EXACT_VALUES,
      SQLR_PAGE_JSON_LINES | SQLR_PAGE_EXACT_VALUES | SQLR_PAGE_ROWS_AS_ARRAYS |
          SQLR_PAGE_BLOB_OBJECTS | SQLR_PAGE_BIG_INTS_AS_STRINGS,
  };
  for (const std::string &sql : sqls) {
    for (uint32_t flags : formats) {
      for (int32_t page_rows : {1, 7, 100000}) {
        SCOPED_TRACE(sql.substr(0, 60) + " flags " + std::to_string(flags) + " rows " +
                     std::to_string(page_rows));
        const std::string expected = floor(sql, 0, -1, flags);
        ASSERT_NE(expected, kRefused);
        const int32_t c = sqlr_cursor_open(handle_, sql.c_str(), nullptr);
        ASSERT_GE(c, 0) << sqlr_last_error();
        std::string joined;
        for (;;) {
          char *text = sqlr_cursor_next(c, page_rows, flags);
          ASSERT_NE(text, nullptr) << sqlr_last_error();
          const std::string page(text);
          sqlr_free_string(text);
          if (page.empty()) break;
          joined += page;
        }
        sqlr_cursor_close(c);
        EXPECT_EQ(joined, expected);
      }
    }
  }
}

// sqlr_query is sqlr_query_params without params or options: the same bytes
// and the same messages, failures included.
TEST_F(FloorIdentity, QueryIsQueryParamsWithoutParamsOrOptions) {
  const char *cases[] = {
      "SELECT * FROM wide",
      "SELECT 1e999",
      "SELECT CAST(x'FF' AS TEXT)",
      "SELECT * FROM missing",
      "DELETE FROM wide",
      "EXPLAIN WITH a AS (SELECT 1) DELETE FROM wide",
      "",
      "SELECT ?1, :a",
      "SELECT abs(-9223372036854775808)",
  };
  const std::string over_cap =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 120)"
      " SELECT printf('%.*c', 1000000, 'x') FROM c";
  std::vector<std::string> sqls(std::begin(cases), std::end(cases));
  sqls.push_back(over_cap);
  for (int32_t handle : {handle_, int32_t{-1}}) {
    for (const std::string &sql : sqls) {
      for (const char *params : {static_cast<const char *>(nullptr), ""}) {
        SCOPED_TRACE(sql.substr(0, 60) + (params == nullptr ? " (NULL)" : " (\"\")"));
        const std::string plain = fixture::take(sqlr_query(handle, sql.c_str(), 3, 40));
        const std::string plain_error = sqlr_last_error();
        const std::string with = fixture::take(sqlr_query_params(handle, sql.c_str(), params, 3, 40, 0));
        EXPECT_EQ(with, plain);
        EXPECT_EQ(sqlr_last_error(), plain_error);
      }
    }
  }
}

}  // namespace
