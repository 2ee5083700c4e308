// sqlr_browse: pages of a table by filters and sorts, held to a
// straightforward reference (the whole result in the tests' own SQLite,
// sorted by the same terms and the key, cut into pages), and each page to
// sqlr_query_params of the SQL it reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "sqlite3.h"
#include "yyjson.h"

namespace {

// A failed call comes back as text too, "<null: " with the error message and ">", which the time
// limit test compares. That text is not JSON, so an Answer built from it has a null doc.
std::string take(char *text) { return fixture::take(text); }

// Quotes a name as an SQL identifier by doubling the quotes inside it: a"b becomes "a""b".
std::string quote_ident(const std::string &name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// Lets yyjson do the escaping, so that names with quotes or accents are written correctly. The
// length is passed along, so a zero byte does not end the text. s must be valid UTF-8, since
// yyjson's writer refuses other bytes by default. The written text has its own allocation and is
// freed apart from the document.
std::string json_str(const std::string &s) {
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *v = yyjson_mut_strncpy(doc, s.data(), s.size());
  size_t n = 0;
  char *text = yyjson_mut_val_write(v, 0, &n);
  std::string out(text, n);
  free(text);
  yyjson_mut_doc_free(doc);
  return out;
}

// A parsed answer.
struct Answer {
  // Null when the text is not JSON. The getters below still work then, because yyjson's lookups
  // take a null document or value and give null back.
  yyjson_doc *doc = nullptr;
  std::string text;
  // yyjson_read copies its input unless told to parse in place, so the document does not point
  // into text, which stays as received for byte comparisons and failure messages.
  explicit Answer(std::string t) : text(std::move(t)) {
    doc = yyjson_read(text.data(), text.size(), 0);
  }
  ~Answer() { yyjson_doc_free(doc); }
  // A copy would free the same document a second time.
  Answer(const Answer &) = delete;
  yyjson_val *get(const char *key) const { return yyjson_obj_get(yyjson_doc_get_root(doc), key); }
  // Gives "" for a JSON null, a missing member and a value of another type alike. The loops that
  // read backwards rely on this: a null "prev" becomes an empty token and ends them.
  std::string str(const char *key) const {
    yyjson_val *v = get(key);
    return yyjson_is_str(v) ? yyjson_get_str(v) : "";
  }
  // True for a member that is present and null. A missing one gives false, so a test for the last
  // page fails on an answer that has no "next" at all.
  bool null(const char *key) const { return yyjson_is_null(get(key)); }
};

// A value as text that tells its type: the library's array rows with BLOB
// objects, and the reference's sqlite3_value, alike.
std::string cell_json(yyjson_val *v) {
  char buf[64];
  switch (yyjson_get_type(v)) {
    case YYJSON_TYPE_NULL:
      return "n";
    case YYJSON_TYPE_NUM:
      // Reals and integers get different prefixes, so 1.0 ("r:1") does not pass for 1 ("i:1").
      // Seventeen significant digits are enough to keep two different doubles apart.
      if (yyjson_is_real(v)) {
        std::snprintf(buf, sizeof buf, "r:%.17g", yyjson_get_real(v));
        return buf;
      }
      std::snprintf(buf, sizeof buf, "i:%lld", static_cast<long long>(yyjson_get_sint(v)));
      return buf;
    case YYJSON_TYPE_STR:
      return "t:" + std::string(yyjson_get_str(v), yyjson_get_len(v));
    // The one object form expected here is that of a BLOB: the pool holds no text with invalid
    // UTF-8 and no infinite real.
    case YYJSON_TYPE_OBJ:
      return "b:" + std::string(yyjson_get_str(yyjson_obj_get(v, "base64")));
    default:
      return "?";
  }
}

// Must write each type exactly as cell_json does, prefix and number format included, since rows
// are compared as plain strings.
std::string cell_sqlite(sqlite3_stmt *s, int i) {
  char buf[64];
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_NULL:
      return "n";
    case SQLITE_INTEGER:
      std::snprintf(buf, sizeof buf, "i:%lld", static_cast<long long>(sqlite3_column_int64(s, i)));
      return buf;
    case SQLITE_FLOAT:
      std::snprintf(buf, sizeof buf, "r:%.17g", sqlite3_column_double(s, i));
      return buf;
    case SQLITE_TEXT:
      return "t:" + std::string(reinterpret_cast<const char *>(sqlite3_column_text(s, i)),
                                static_cast<size_t>(sqlite3_column_bytes(s, i)));
    default: {
      // A zero-length BLOB comes from SQLite as a null pointer with length 0, which the encoder
      // turns into "". Using the library's own encoder means this compares values; the encoding
      // itself is held to fixed vectors in the base64 tests.
      char *b = sqlr_b64_encode(static_cast<const unsigned char *>(sqlite3_column_blob(s, i)),
                                sqlite3_column_bytes(s, i));
      std::string out = "b:" + std::string(b != nullptr ? b : "");
      sqlr_free_string(b);
      return out;
    }
  }
}

using Rows = std::vector<std::string>;  // each row's cells joined

// Joins the cells of each row with a closing bar: [1,"a"] becomes "i:1|t:a|". The page must have
// been asked for with rows as arrays, since the inner loop finds no elements in an object.
Rows page_rows(const Answer &a) {
  Rows out;
  size_t i, n;
  yyjson_val *row;
  yyjson_arr_foreach(a.get("rows"), i, n, row) {
    std::string r;
    size_t k, m;
    yyjson_val *v;
    yyjson_arr_foreach(row, k, m, v) r += cell_json(v) + "|";
    out.push_back(r);
  }
  return out;
}

// A value for a where clause, as JSON text, and bound the same way in the
// reference.
struct Val {
  // Must denote the same value as the fields below: the library is sent this text, while the
  // reference binds the fields.
  std::string json;
  int type;  // SQLITE_*
  long long i;
  double r;
  // Holds the bytes of a TEXT or a BLOB. bind_val reads the one field that goes with type, so the
  // others stay zero or empty.
  std::string t;
};

// Lengths are passed explicitly, so an empty text stays a text and the BLOB 00 01 keeps its
// leading zero byte. SQLITE_TRANSIENT has SQLite copy the bytes, so v need not outlive the
// statement.
void bind_val(sqlite3_stmt *s, int index, const Val &v) {
  switch (v.type) {
    case SQLITE_INTEGER:
      sqlite3_bind_int64(s, index, v.i);
      break;
    case SQLITE_FLOAT:
      sqlite3_bind_double(s, index, v.r);
      break;
    case SQLITE_TEXT:
      sqlite3_bind_text(s, index, v.t.data(), static_cast<int>(v.t.size()), SQLITE_TRANSIENT);
      break;
    case SQLITE_BLOB:
      sqlite3_bind_blob(s, index, v.t.data(), static_cast<int>(v.t.size()), SQLITE_TRANSIENT);
      break;
    default:
      sqlite3_bind_null(s, index);
  }
}

// One pool feeds both the stored cells and the filter operands, so filters often hit and sorts
// have many ties. 9007199254740993 is 2^53 + 1, which a double cannot hold, so an integer sent
// through a double would show. "a", "B" and "b" sort differently under BINARY and NOCASE, and the
// texts with %, * and brackets serve as LIKE and GLOB patterns.
const std::vector<Val> &value_pool() {
  static const std::vector<Val> pool = {
      {"null", SQLITE_NULL, 0, 0, ""},
      {"0", SQLITE_INTEGER, 0, 0, ""},
      {"1", SQLITE_INTEGER, 1, 0, ""},
      {"3", SQLITE_INTEGER, 3, 0, ""},
      {"-2", SQLITE_INTEGER, -2, 0, ""},
      {"9007199254740993", SQLITE_INTEGER, 9007199254740993LL, 0, ""},
      {"2.5", SQLITE_FLOAT, 0, 2.5, ""},
      {"true", SQLITE_INTEGER, 1, 0, ""},
      {"\"a\"", SQLITE_TEXT, 0, 0, "a"},
      {"\"B\"", SQLITE_TEXT, 0, 0, "B"},
      {"\"b\"", SQLITE_TEXT, 0, 0, "b"},
      {"\"\xc3\xa9t\xc3\xa9\"", SQLITE_TEXT, 0, 0, "\xc3\xa9t\xc3\xa9"},
      {"\"\"", SQLITE_TEXT, 0, 0, ""},
      {"\"a%\"", SQLITE_TEXT, 0, 0, "a%"},
      {"\"%b%\"", SQLITE_TEXT, 0, 0, "%b%"},
      {"\"[ab]*\"", SQLITE_TEXT, 0, 0, "[ab]*"},
      {"\"2\"", SQLITE_TEXT, 0, 0, "2"},
      {"{\"base64\":\"AAE=\"}", SQLITE_BLOB, 0, 0, std::string("\x00\x01", 2)},
  };
  return pool;
}

struct TableDef {
  std::string name;
  // In the order the table declares them, because a request without "columns" is compared with a
  // reference that selects exactly this list.
  std::vector<std::string> columns;
  // Goes into the ORDER BY as it stands, so it must already be quoted and carry its collation.
  std::string key;  // the reference's tie-breaker, as ORDER BY terms
  // Whether the answer must report "keyset" or "offset" as its paging.
  bool keyset;
  std::string unique;  // for paging by position: a unique column ending every order
};

// Tables whose names need quoting, a rowid shadowed by a column, a WITHOUT
// ROWID table whose key has a collation of its own, a table whose rowid
// cannot be read, and a view; values of every type, with many ties and NULLs.
const std::vector<TableDef> &tables() {
  // "order" has a column called rowid, so its key is reached as _rowid_. In "w r", k1 is declared
  // NOCASE but keyed BINARY; without the COLLATE in the key, 'a' and 'A' would tie in the
  // reference although the key tells them apart. "shadow" uses up all three names of the rowid, so
  // nothing is left to read it by.
  static const std::vector<TableDef> defs = {
      {"order", {"rowid", "a\"b", "sp ace", "\xc3\xa9t\xc3\xa9", "n"}, "_rowid_", true, ""},
      {"w r", {"k1", "k2", "v", "w"}, "\"k1\" COLLATE BINARY, \"k2\"", true, ""},
      {"ids", {"id", "v", "w"}, "\"id\"", true, ""},
      {"shadow", {"rowid", "oid", "_rowid_", "v"}, "", false, "rowid"},
      {"view", {"rowid", "a\"b", "sp ace", "n"}, "", false, "n"},
  };
  return defs;
}

// Some sort columns have an index, one of them descending, and others have none, so the generated
// orders meet both cases. Column affinities change what is stored: the integer 1 becomes the text
// '1' in "a""b" and a real in "été". Both sides read the same file, so they see the same result.
const char *kScript = R"(
CREATE TABLE "order"("rowid" INT, "a""b" TEXT, "sp ace", "été" REAL, n INT NOT NULL);
CREATE INDEX order_sp ON "order"("sp ace");
CREATE INDEX order_ab ON "order"("a""b" DESC);
CREATE TABLE "w r"(k1 TEXT COLLATE NOCASE, k2 INT, v, w, PRIMARY KEY (k1 COLLATE BINARY, k2)) WITHOUT ROWID;
CREATE INDEX wr_v ON "w r"(v);
CREATE TABLE ids(id INTEGER PRIMARY KEY, v, w);
CREATE TABLE shadow("rowid", oid, _rowid_, v);
CREATE VIEW "view" AS SELECT "rowid", "a""b", "sp ace", n FROM "order";
)";

class Browse : public ::testing::Test {
 protected:
  // Fills one file for the whole suite. The tests that read it must leave it unchanged; those that
  // need other rows or change them make a file of their own.
  static void SetUpTestSuite() {
    path_ = new std::string(fixture::make_db("browse.db", kScript));
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path_->c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // One transaction for all the inserts, as otherwise each would be committed to disk on its
    // own.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    // A fixed seed with plain remainders: the standard fixes the output of mt19937 but not that of
    // its distributions, so this draws the same rows with each standard library.
    std::mt19937 rng(7);
    const std::vector<Val> &pool = value_pool();
    const auto pick = [&]() -> const Val & { return pool[rng() % pool.size()]; };
    sqlite3_stmt *ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO \"order\" VALUES(?,?,?,?,?)", -1, &ins, nullptr);
    for (int i = 0; i < 160; ++i) {
      for (int c = 1; c <= 4; ++c) bind_val(ins, c, pick());
      // n takes the values 0 to 159, once each, which makes it the unique column that ends the
      // orders of the view.
      sqlite3_bind_int(ins, 5, i);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    // Five keys times twelve numbers give at most 60 different primary keys, so at least 90 of the
    // 150 inserts repeat one and are ignored.
    sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO \"w r\" VALUES(?,?,?,?)", -1, &ins, nullptr);
    const char *keys[] = {"a", "A", "b", "B", "\xc3\xa9"};
    for (int i = 0; i < 150; ++i) {
      sqlite3_bind_text(ins, 1, keys[rng() % 5], -1, SQLITE_STATIC);
      sqlite3_bind_int(ins, 2, static_cast<int>(rng() % 12));
      bind_val(ins, 3, pick());
      bind_val(ins, 4, pick());
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_prepare_v2(db, "INSERT INTO ids(v, w) VALUES(?,?)", -1, &ins, nullptr);
    for (int i = 0; i < 120; ++i) {
      bind_val(ins, 1, pick());
      bind_val(ins, 2, pick());
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_prepare_v2(db, "INSERT INTO shadow VALUES(?,?,?,?)", -1, &ins, nullptr);
    for (int i = 0; i < 60; ++i) {
      // The column named rowid gets 0 to 59, once each: the unique column that paging "shadow" by
      // position needs.
      sqlite3_bind_int(ins, 1, i);
      for (int c = 2; c <= 4; ++c) bind_val(ins, c, pick());
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  static void TearDownTestSuite() { delete path_; }
  // Made before the first test of the suite and deleted after the last, so it is valid in each
  // test body.
  static std::string *path_;
};
std::string *Browse::path_ = nullptr;

// A generated request: its JSON members but the token and limit, and the
// reference's statement for all its rows.
struct Generated {
  // Has no braces around it, so that request() can add the limit, the flags and a token.
  std::string members;
  std::string ref_sql;
  // In the order of the ? marks in ref_sql, which are bound by position.
  std::vector<Val> ref_binds;
  int limit;
  uint32_t flags;
};

// The names as a request spells them. "match" is left out because it needs a full-text table; it
// has a test of its own.
const char *kOps[] = {"=", "!=", "<", "<=", ">", ">=", "like", "glob", "in", "is null", "is not null"};

// Builds the request and the reference statement side by side from the same draws, so a change to
// one half needs the same change in the other. For "ids" with the filter id >= 3 and the order v
// descending, the members hold "where":[["id",">=",3]] and "order":[["v","desc"]], and the
// reference ends in WHERE "id" >= ? ORDER BY "v" DESC, "id".
Generated generate(const TableDef &t, std::mt19937 &rng) {
  Generated g;
  const std::vector<Val> &pool = value_pool();
  std::vector<std::string> cols;
  // A third of the requests take all columns. Otherwise each column has an even chance, and an
  // empty choice is replaced by one column, since an empty list is refused.
  if (rng() % 3 == 0) {
    cols = t.columns;
  } else {
    for (const std::string &c : t.columns) {
      if (rng() % 2 == 0) cols.push_back(c);
    }
    if (cols.empty()) cols.push_back(t.columns[rng() % t.columns.size()]);
  }
  std::string select, col_json;
  for (const std::string &c : cols) {
    select += (select.empty() ? "" : ", ") + quote_ident(c);
    col_json += (col_json.empty() ? "" : ",") + json_str(c);
  }
  g.members = "\"table\":" + json_str(t.name);
  // The list may be left out when it equals the table's own, so both spellings of "all columns"
  // are tried.
  if (cols != t.columns || rng() % 2 == 0) g.members += ",\"columns\":[" + col_json + "]";
  std::string where, where_json;
  const int nf = static_cast<int>(rng() % 3);
  for (int f = 0; f < nf; ++f) {
    // Drawn from all the table's columns and not from those selected, so a page may be filtered by
    // a column it does not show. The sort terms below are drawn the same way.
    const std::string &c = t.columns[rng() % t.columns.size()];
    const std::string op = kOps[rng() % (sizeof kOps / sizeof kOps[0])];
    std::string sql = quote_ident(c), json = "[" + json_str(c) + "," + json_str(op);
    if (op == "is null" || op == "is not null") {
      sql += op == "is null" ? " IS NULL" : " IS NOT NULL";
    } else if (op == "in") {
      // Up to three values. With none, the SQL is "IN ()", which SQLite accepts and which matches
      // no row.
      const int n = static_cast<int>(rng() % 4);
      sql += " IN (";
      json += ",[";
      for (int k = 0; k < n; ++k) {
        const Val &v = pool[rng() % pool.size()];
        sql += k == 0 ? "?" : ",?";
        json += (k == 0 ? "" : ",") + v.json;
        g.ref_binds.push_back(v);
      }
      sql += ")";
      json += "]";
    } else {
      const Val &v = pool[rng() % pool.size()];
      std::string sql_op = op == "like" ? "LIKE" : op == "glob" ? "GLOB" : op;
      sql += " " + sql_op + " ?";
      json += "," + v.json;
      g.ref_binds.push_back(v);
    }
    where += (where.empty() ? "" : " AND ") + sql;
    where_json += (where_json.empty() ? "" : ",") + json + "]";
  }
  if (nf > 0) g.members += ",\"where\":[" + where_json + "]";
  std::string order, order_json;
  // Up to three terms, and a column may come twice, even in opposite directions. The first one
  // then decides, as it does in the reference.
  const int no = static_cast<int>(rng() % 4);
  for (int o = 0; o < no; ++o) {
    const std::string &c = t.columns[rng() % t.columns.size()];
    const bool desc = rng() % 2 == 0;
    order += (order.empty() ? "" : ", ") + quote_ident(c) + (desc ? " DESC" : "");
    order_json += std::string(order_json.empty() ? "" : ",") + "[" + json_str(c) + "," +
                  (desc ? "\"desc\"" : "\"asc\"") + "]";
  }
  // Paged by position, an order is total only with a unique column last.
  if (!t.keyset) {
    order += (order.empty() ? "" : ", ") + quote_ident(t.unique);
    // A term without a direction sorts upwards, like the bare column name in the reference, so the
    // short form is tried here too.
    order_json += std::string(order_json.empty() ? "" : ",") + "[" + json_str(t.unique) + "]";
  } else {
    // Goes into the reference alone: the request does not name the key, so the library has to add
    // the same tie-breaker by itself for the rows to agree.
    order += (order.empty() ? "" : ", ") + t.key;
  }
  if (!order_json.empty()) g.members += ",\"order\":[" + order_json + "]";
  g.ref_sql = "SELECT " + select + " FROM " + quote_ident(t.name) +
              (where.empty() ? "" : " WHERE " + where) + " ORDER BY " + order;
  // From one row a page, where each row is a boundary, to more rows than many filtered results
  // hold.
  const int limits[] = {1, 2, 3, 7, 20, 50, 100};
  g.limit = limits[rng() % 7];
  g.flags = SQLR_PAGE_ROWS_AS_ARRAYS | SQLR_PAGE_BLOB_OBJECTS | (rng() % 2 == 0 ? SQLR_PAGE_MORE : 0);
  return g;
}

Rows reference(sqlite3 *db, const Generated &g) {
  sqlite3_stmt *s = nullptr;
  // Not an ASSERT, because a fatal googletest assertion can be used only in a function that
  // returns void.
  EXPECT_EQ(sqlite3_prepare_v2(db, g.ref_sql.c_str(), -1, &s, nullptr), SQLITE_OK)
      << g.ref_sql << ": " << sqlite3_errmsg(db);
  for (size_t i = 0; i < g.ref_binds.size(); ++i) bind_val(s, static_cast<int>(i + 1), g.ref_binds[i]);
  Rows out;
  while (sqlite3_step(s) == SQLITE_ROW) {
    std::string r;
    for (int i = 0; i < sqlite3_column_count(s); ++i) r += cell_sqlite(s, i) + "|";
    out.push_back(r);
  }
  sqlite3_finalize(s);
  return out;
}

// An empty token_member asks for the first page; otherwise it is "after" or "before". The token
// goes through json_str like other text.
std::string request(const Generated &g, const std::string &token_member, const std::string &token) {
  std::string r = "{" + g.members + ",\"limit\":" + std::to_string(g.limit) +
                  ",\"flags\":" + std::to_string(g.flags);
  if (!token_member.empty()) r += ",\"" + token_member + "\":" + json_str(token);
  return r + "}";
}

// The answer's page part is the page sqlr_query_params gives for the SQL and
// params it reports, byte for byte.
void expect_page_identity(int32_t h, const Answer &a, const Generated &g) {
  size_t n = 0;
  char *params = yyjson_val_write(a.get("params"), 0, &n);
  // The offset is 0 because the reported SQL already does its own paging, while limit and flags
  // must be those of the browse for the bytes to agree.
  const std::string page =
      take(sqlr_query_params(h, a.str("sql").c_str(), params, 0, g.limit, g.flags));
  free(params);
  ASSERT_FALSE(page.empty());
  // The closing brace of the plain page is left out of the comparison, since the browse answer
  // goes on there: a page ending in "returned":2} must appear as "returned":2,"next":... in the
  // answer. The 8 characters checked below are ,"next": itself.
  ASSERT_EQ(a.text.compare(0, page.size() - 1, page, 0, page.size() - 1), 0)
      << a.text << "\n" << page;
  EXPECT_EQ(a.text.compare(page.size() - 1, 8, ",\"next\":"), 0) << a.text;
}

// Every generated request read page after page forwards to its end, then
// backwards from the last page to the first, against the reference's rows.
TEST_F(Browse, DifferentialAgainstTheWholeSortedResult) {
  fixture::Handle h(*path_, 0);
  sqlite3 *ref = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_->c_str(), &ref, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::mt19937 rng(2024);
  int calls = 0, requests = 0;
  // Counts calls, not requests, because a small limit makes one request take many calls. The
  // request under way when the count is reached is still read to its end in both directions.
  while (calls < 30000) {
    const TableDef &t = tables()[rng() % tables().size()];
    const Generated g = generate(t, rng);
    const Rows want = reference(ref, g);
    ++requests;
    Rows forward;
    std::string token;
    std::vector<size_t> page_starts;
    std::string last_prev;
    for (int page = 0;; ++page) {
      const std::string req = request(g, page == 0 ? "" : "after", token);
      const Answer a(take(sqlr_browse(h, req.c_str())));
      ++calls;
      ASSERT_NE(a.doc, nullptr) << req << "\n" << a.text;
      EXPECT_EQ(a.str("paging"), t.keyset ? "keyset" : "offset");
      expect_page_identity(h, a, g);
      const Rows rows = page_rows(a);
      page_starts.push_back(forward.size());
      forward.insert(forward.end(), rows.begin(), rows.end());
      // Checked on each page, so tokens that lead round in a circle fail as soon as there are more
      // rows than the whole result has.
      ASSERT_LE(forward.size(), want.size()) << req;
      if (page == 0) {
        EXPECT_TRUE(a.null("prev")) << req;
      }
      last_prev = a.str("prev");
      if (a.null("next")) break;
      // A page that promises another must be full; a short page can only be the last.
      ASSERT_EQ(static_cast<int>(rows.size()), g.limit) << req;
      ASSERT_LE(page, static_cast<int>(want.size())) << "pages without end: " << req;
      token = a.str("next");
    }
    ASSERT_EQ(forward, want) << g.ref_sql << "\n" << g.members;
    // Backwards: each page ends where the one after it began.
    size_t end = page_starts.back();
    token = last_prev;
    while (!token.empty()) {
      const std::string req = request(g, "before", token);
      const Answer a(take(sqlr_browse(h, req.c_str())));
      ++calls;
      ASSERT_NE(a.doc, nullptr) << req << "\n" << a.text;
      expect_page_identity(h, a, g);
      const Rows rows = page_rows(a);
      const size_t begin = end >= static_cast<size_t>(g.limit) ? end - g.limit : 0;
      ASSERT_EQ(rows, Rows(want.begin() + begin, want.begin() + end)) << req << "\n" << a.text;
      // A page reached backwards has at least the page it was reached from after it.
      EXPECT_FALSE(a.null("next")) << req;
      ASSERT_TRUE(begin > 0 || a.null("prev")) << "pages before the first: " << req;
      end = begin;
      token = a.str("prev");
    }
    // Fails if "prev" became null before the first row was reached.
    EXPECT_EQ(end, 0u) << g.members;
  }
  sqlite3_close(ref);
  // Keeps the 30,000 calls from being spent on a few long results: on average a request may take
  // at most about 50.
  EXPECT_GE(requests, 600);
}

// Makes a browse call and returns its error code, or SQLR_OK when a page came back. The text is
// freed first and afterwards compared only with null. The message means something only when the
// call failed.
int32_t error_code_of(const char *request, int32_t h, std::string *message) {
  char *text = sqlr_browse(h, request);
  sqlr_free_string(text);
  *message = sqlr_last_error();
  return text == nullptr ? sqlr_last_error_code() : SQLR_OK;
}

TEST_F(Browse, BadRequestsSayWhatIsWrong) {
  fixture::Handle h(*path_, 0);
  const std::string first = take(sqlr_browse(h, R"({"table":"ids","limit":2})"));
  const Answer a(first);
  // A genuine token, needed for the cases that cut its end off or send it both as "after" and as
  // "before".
  const std::string token = a.str("next");
  ASSERT_FALSE(token.empty()) << first;
  struct Case {
    std::string request;
    int32_t code;
    std::string message;
  };
  // Messages are compared whole, so a change of wording in the library has to be made here too.
  // Byte positions count from 0: in the request with trailing content the object takes bytes 0 to
  // 14, a space is byte 15 and the x is byte 16.
  const std::vector<Case> cases = {
      {"", SQLR_ERR_ARGUMENT, "browse request is required"},
      {"{", SQLR_ERR_ARGUMENT, "invalid browse request: unexpected end of data at byte 1"},
      {"[]", SQLR_ERR_ARGUMENT, "browse request must be a JSON object"},
      {R"({"table":"ids"} x)", SQLR_ERR_ARGUMENT,
       "invalid browse request: unexpected content after document at byte 16"},
      {R"({"tabel":"ids"})", SQLR_ERR_ARGUMENT, "unknown browse request member: tabel"},
      {R"({"limit":3})", SQLR_ERR_ARGUMENT, "browse request needs a table name"},
      {R"({"table":"nope"})", SQLR_ERR_NOT_FOUND, "table or view not found: nope"},
      {R"({"table":"ids","columns":["id","nope"]})", SQLR_ERR_ARGUMENT, "unknown column: nope"},
      {R"({"table":"ids","columns":[]})", SQLR_ERR_ARGUMENT,
       "browse columns must be a non-empty list of column names"},
      {R"({"table":"ids","where":[["ID","=",1]]})", SQLR_ERR_ARGUMENT, "unknown column: ID"},
      {R"({"table":"ids","order":[["w","up"]]})", SQLR_ERR_ARGUMENT,
       "browse order must be a list of [column, \"asc\" or \"desc\"]"},
      {R"({"table":"ids","order":[["x"]]})", SQLR_ERR_ARGUMENT, "unknown column: x"},
      {R"({"table":"ids","where":[["id","~",1]]})", SQLR_ERR_ARGUMENT, "unknown browse operator: ~"},
      {R"({"table":"ids","where":[["id","="]]})", SQLR_ERR_ARGUMENT, "browse operator = needs a value"},
      {R"({"table":"ids","where":[["id","is null",1]]})", SQLR_ERR_ARGUMENT,
       "browse operator is null takes no value"},
      {R"({"table":"ids","where":[["id","in",1]]})", SQLR_ERR_ARGUMENT,
       "browse operator in needs a list of values"},
      {R"({"table":"ids","where":[["id","=",[1]]]})", SQLR_ERR_ARGUMENT, "unsupported value for column id"},
      {R"({"table":"ids","where":[["id","=",1e999]]})", SQLR_ERR_ARGUMENT, "number out of range for column id"},
      {R"({"table":"ids","where":[["id","=",{"base64":"A"}]]})", SQLR_ERR_ARGUMENT,
       "invalid base64 for column id"},
      {R"({"table":"ids","where":["id"]})", SQLR_ERR_ARGUMENT,
       "browse where must be a list of [column, operator, value]"},
      {R"({"table":"ids","limit":0})", SQLR_ERR_ARGUMENT, "browse limit must be an integer from 1 to 100000"},
      {R"({"table":"ids","limit":100001})", SQLR_ERR_ARGUMENT,
       "browse limit must be an integer from 1 to 100000"},
      {R"({"table":"ids","limit":"5"})", SQLR_ERR_ARGUMENT, "browse limit must be an integer from 1 to 100000"},
      {R"({"table":"ids","flags":256})", SQLR_ERR_ARGUMENT, "unknown page flags: 256"},
      {R"({"table":"ids","flags":64})", SQLR_ERR_ARGUMENT,
       "browse answers JSON: the CSV and JSON Lines page options are not for it"},
      {R"({"table":"ids","flags":128})", SQLR_ERR_ARGUMENT,
       "browse answers JSON: the CSV and JSON Lines page options are not for it"},
      {R"({"table":"ids","count":1})", SQLR_ERR_ARGUMENT, "browse count must be true or false"},
      {R"({"table":"ids","budget_ms":0})", SQLR_ERR_ARGUMENT,
       "browse budget_ms must be an integer from 1 to 30000"},
      {R"({"table":"ids","after":"AQ"})", SQLR_ERR_ARGUMENT, "invalid browse token"},
      {R"({"table":"ids","after":"not a token!"})", SQLR_ERR_ARGUMENT, "invalid browse token"},
      {R"({"table":"ids","after":5})", SQLR_ERR_ARGUMENT, "invalid browse token"},
      {R"({"table":"ids","after":")" + token.substr(0, token.size() - 2) + "\"}", SQLR_ERR_ARGUMENT,
       "invalid browse token"},
      {R"({"table":"ids","after":")" + token + R"(","before":")" + token + "\"}", SQLR_ERR_ARGUMENT,
       "browse takes after or before, not both"},
  };
  for (const Case &c : cases) {
    std::string message;
    EXPECT_EQ(error_code_of(c.request.c_str(), h, &message), c.code) << c.request;
    EXPECT_EQ(message, c.message) << c.request;
  }
  std::string message;
  EXPECT_EQ(error_code_of(nullptr, h, &message), SQLR_ERR_ARGUMENT);
  // The request's own faults are found before the handle is looked up.
  EXPECT_EQ(error_code_of(R"({"table":"ids","limit":0})", 63, &message), SQLR_ERR_ARGUMENT);
  // The same number with a faultless request gets the handle error, which shows that the call
  // above did fail on its limit and not on its handle.
  EXPECT_EQ(error_code_of(R"({"table":"ids"})", 63, &message), SQLR_ERR_HANDLE);
}

// A token answers only the request it was made for: the same table, columns,
// filters and order (the limit may change), and only its own bytes.
TEST_F(Browse, TokensOfAnotherRequestAreRefused) {
  fixture::Handle h(*path_, 0);
  // Without braces, so that the limit and the token can vary around the parts the token is tied
  // to.
  const std::string base = R"("table":"ids","where":[["id",">",3]],"order":[["v","desc"]])";
  const Answer a(take(sqlr_browse(h, ("{" + base + ",\"limit\":5}").c_str())));
  const std::string token = a.str("next");
  ASSERT_FALSE(token.empty()) << a.text;
  const std::string refused =
      "browse token belongs to another request: table, columns, where and order must be the same";
  // These vary the table, a filter's operand and operator, the presence of filters or order, the
  // direction and the columns. The request on the view names columns it does not have and must
  // still get the token's message, so the token has to be compared before those names are looked
  // up.
  const std::vector<std::string> others = {
      R"("table":"shadow","where":[["v",">",3]],"order":[["v","desc"]])",
      R"("table":"ids","where":[["id",">",4]],"order":[["v","desc"]])",
      R"("table":"ids","where":[["id",">=",3]],"order":[["v","desc"]])",
      R"("table":"ids","order":[["v","desc"]])",
      R"("table":"ids","where":[["id",">",3]],"order":[["v","asc"]])",
      R"("table":"ids","where":[["id",">",3]])",
      R"("table":"ids","columns":["id"],"where":[["id",">",3]],"order":[["v","desc"]])",
      R"("table":"view","where":[["id",">",3]],"order":[["v","desc"]])",
  };
  for (const std::string &other : others) {
    std::string message;
    const std::string req = "{" + other + ",\"after\":\"" + token + "\"}";
    const int32_t code = error_code_of(req.c_str(), h, &message);
    EXPECT_EQ(code, SQLR_ERR_ARGUMENT) << other;
    EXPECT_EQ(message, refused) << other;
  }
  for (const char *limit : {"1", "100"}) {
    const std::string req = "{" + base + ",\"limit\":" + limit + ",\"after\":\"" + token + "\"}";
    EXPECT_NE(take(sqlr_browse(h, req.c_str())).find("\"rows\":["), std::string::npos) << req;
  }
  // Every single character changed: refused, never a page of other rows.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (size_t i = 0; i < token.size(); ++i) {
    std::string bad = token;
    // Moving 17 places on in an alphabet of 64 gives a different character each time, and one that
    // may still stand in a token, so the refusal cannot rest on a foreign character.
    bad[i] = alphabet[(alphabet.find(bad[i]) + 17) % alphabet.size()];
    const std::string req = "{" + base + ",\"limit\":5,\"after\":\"" + bad + "\"}";
    std::string message;
    const int32_t code = error_code_of(req.c_str(), h, &message);
    // The bytes of the boundary's values may change to values of the same
    // shape, which page from elsewhere: all else is refused.
    if (code != SQLR_OK) {
      EXPECT_EQ(code, SQLR_ERR_ARGUMENT) << bad;
      EXPECT_TRUE(message == refused || message == "invalid browse token") << message;
    } else {
      // Sixteen base64 characters carry 12 bytes, so a change in any of the first 12 bytes has to
      // be noticed.
      EXPECT_GE(i, 16u) << "a header byte changed and still paged: " << bad;
    }
  }
}

// A view pages by position and says so; its tokens are positions.
TEST_F(Browse, ViewsAndUnreadableKeysPageByPosition) {
  fixture::Handle h(*path_, 0);
  for (const char *table : {"view", "shadow"}) {
    const std::string first = take(sqlr_browse(
        h, (std::string(R"({"table":")") + table + R"(","columns":["rowid"],"limit":7})").c_str()));
    const Answer a(first);
    EXPECT_EQ(a.str("paging"), "offset") << first;
    EXPECT_EQ(a.str("sql").find("OFFSET"), std::string::npos) << first;
    const std::string second = take(sqlr_browse(
        h, (std::string(R"({"table":")") + table + R"(","columns":["rowid"],"limit":7,"after":")" +
            a.str("next") + "\"}")
               .c_str()));
    const Answer b(second);
    // A limit of 7 is run as LIMIT 8, one row past the page, and the second page skips the 7 rows
    // of the first.
    EXPECT_NE(b.str("sql").find("LIMIT 8 OFFSET 7"), std::string::npos) << second;
    const std::string back = take(sqlr_browse(
        h, (std::string(R"({"table":")") + table + R"(","columns":["rowid"],"limit":7,"before":")" +
            b.str("prev") + "\"}")
               .c_str()));
    const Answer c(back);
    EXPECT_EQ(page_rows(c), page_rows(a));
    EXPECT_TRUE(c.null("prev")) << back;
  }
  // A table with a free rowid name pages by key, whatever its columns are called.
  const Answer k(take(sqlr_browse(h, R"({"table":"order","columns":["rowid"],"limit":1})")));
  EXPECT_EQ(k.str("paging"), "keyset");
  EXPECT_NE(k.str("sql").find("ORDER BY _rowid_"), std::string::npos) << k.text;
}

// NULLs sort first going up and last going down, and a page may begin or
// end on one: one row a page, both ways, against the reference order.
TEST_F(Browse, NullsAtPageBorders) {
  // Four of the ten rows have a NULL in a and four in b, one of them in both, next to numbers, a
  // text and a BLOB. NULLs therefore tie with each other and have neighbours of several types.
  const std::string path = fixture::make_db(
      "browse_nulls.db",
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b); CREATE INDEX ta ON t(a);"
      "INSERT INTO t(a, b) VALUES (NULL,1),(1,NULL),(NULL,NULL),(2,2),(1,1),(NULL,2),(2,NULL),"
      "(NULL,1),('x',NULL),(x'00',3);");
  fixture::Handle h(path, 0);
  sqlite3 *ref = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &ref, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  for (const char *order : {"[[\"a\",\"asc\"]]", "[[\"a\",\"desc\"]]", "[[\"a\",\"asc\"],[\"b\",\"desc\"]]",
                            "[[\"b\",\"desc\"],[\"a\",\"desc\"]]", "[[\"b\",\"asc\"],[\"a\",\"asc\"]]"}) {
    // Turns the JSON order into SQL so that the two cannot drift apart:
    // [["b","desc"],["a","desc"]] becomes "b DESC, a DESC, ", to which the reference adds "id",
    // the table's key.
    std::string sql_order;
    yyjson_doc *od = yyjson_read(order, std::strlen(order), 0);
    size_t i, n;
    yyjson_val *term;
    yyjson_arr_foreach(yyjson_doc_get_root(od), i, n, term) {
      sql_order += std::string(yyjson_get_str(yyjson_arr_get(term, 0))) +
                   (yyjson_equals_str(yyjson_arr_get(term, 1), "desc") ? " DESC, " : ", ");
    }
    yyjson_doc_free(od);
    // A limit of 1 makes each row in turn the boundary that a token has to carry.
    Generated g{"\"table\":\"t\",\"columns\":[\"id\"],\"order\":" + std::string(order),
                "SELECT id FROM t ORDER BY " + sql_order + "id", {}, 1, SQLR_PAGE_ROWS_AS_ARRAYS};
    const Rows want = reference(ref, g);
    Rows got;
    std::string token, member;
    std::string last;
    while (true) {
      const Answer a(take(sqlr_browse(h, request(g, member, token).c_str())));
      const Rows rows = page_rows(a);
      got.insert(got.end(), rows.begin(), rows.end());
      if (a.null("next")) {
        last = a.str("prev");
        break;
      }
      token = a.str("next");
      member = "after";
    }
    EXPECT_EQ(got, want) << order;
    Rows back;
    token = last;
    while (!token.empty()) {
      const Answer a(take(sqlr_browse(h, request(g, "before", token).c_str())));
      const Rows rows = page_rows(a);
      // Pages arrive from the last to the first, so each goes in front of those already read.
      back.insert(back.begin(), rows.begin(), rows.end());
      token = a.str("prev");
    }
    // The walk back starts from the "prev" of the last page and so does not return that page's own
    // row; adding it makes the list whole.
    back.push_back(want.back());
    EXPECT_EQ(back, want) << order;
  }
  sqlite3_close(ref);
}

// Another process inserts and deletes rows between pages: the next page
// goes on from the boundary row's values, so no row comes twice in one
// direction, rows inserted past the boundary are met, and deleted ones are not.
TEST_F(Browse, RowsChangedBetweenPagesByAnotherProcess) {
  // Each value of g is shared by 14 or 15 rows, more than the 9 of a page, so borders fall inside
  // ties and id has to settle them.
  const std::string path = fixture::make_db(
      "browse_changes.db",
      "CREATE TABLE t(id INTEGER PRIMARY KEY, g INT); CREATE INDEX tg ON t(g);"
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<100)"
      " INSERT INTO t SELECT x, x % 7 FROM c;");
  fixture::Handle h(path, 0);
  // Runs the SQL in a child process with a connection of its own and passes SQLite's result code
  // back as text, "0" being success. A failed ASSERT in here leaves the lambda but not the test.
  const auto change = [&](const std::string &sql) {
    int status = -1;
    const std::string rc = fixture::in_child(
        [&] {
          sqlite3 *db = nullptr;
          sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
          const int r = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
          sqlite3_close(db);
          return std::to_string(r);
        },
        &status);
    ASSERT_EQ(rc, "0") << sql;
  };
  for (const char *dir : {"asc", "desc"}) {
    const std::string base = std::string(R"({"table":"t","order":[["g",")") + dir +
                             R"("]],"limit":9,"flags":16)";
    std::vector<std::string> seen;
    std::string token;
    int page = 0;
    while (true) {
      const std::string req = base + (token.empty() ? "" : ",\"after\":\"" + token + "\"") + "}";
      const Answer a(take(sqlr_browse(h, req.c_str())));
      ASSERT_NE(a.doc, nullptr) << a.text;
      for (const std::string &r : page_rows(a)) seen.push_back(r);
      if (a.null("next")) break;
      // Taken before the change below, so the next page starts from a boundary row that may no
      // longer exist.
      token = a.str("next");
      // Rows on both sides of the boundary come and go.
      if (page == 1) change("INSERT INTO t(g) VALUES (0),(3),(6),(0); DELETE FROM t WHERE id IN (1, 50, 99)");
      // Going up, the fourth page ends at g 2, id 58, so this deletes the boundary row itself
      // along with its whole group. The new row 1000 with g 2 still lies ahead.
      if (page == 3) change("DELETE FROM t WHERE g = 2; INSERT INTO t(id, g) VALUES (1000, 2), (1001, 5)");
      ++page;
    }
    // Each text includes the id, so two equal texts are one row read twice, and sorting puts them
    // next to each other.
    std::vector<std::string> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a row came twice";
    // Every row that was there all along is met.
    for (int id = 1; id <= 100; ++id) {
      // Leaves out the rows the two changes delete: 1, 50 and 99, and the group with g 2. Whether
      // these were read depends on the direction.
      if (id == 1 || id == 50 || id == 99 || id % 7 == 2) continue;
      const std::string row = "i:" + std::to_string(id) + "|i:" + std::to_string(id % 7) + "|";
      EXPECT_NE(std::find(seen.begin(), seen.end(), row), seen.end()) << dir << " lost " << row;
    }
    // Put the file back for the other direction.
    change("DELETE FROM t; WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<100)"
           " INSERT INTO t SELECT x, x % 7 FROM c;");
  }
}

// A large table: a sort without an index stops at the handle's time limit,
// a cancel stops a browse as any call, and a count past its budget is
// labelled as a lower bound.
TEST_F(Browse, TimeLimitCancelAndCountBudget) {
  SQLR_SKIP_UNDER_TSAN();
  // Neither v nor pad has an index, so a sort by them has to read all 1,500,000 rows before the
  // first page is known. The multiplication scatters v, so the rows are not already in order.
  const std::string path = fixture::make_db(
      "browse_big.db",
      "CREATE TABLE big(id INTEGER PRIMARY KEY, v INT, pad TEXT);"
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<1500000)"
      " INSERT INTO big SELECT x, (x * 7919) % 1000003, 'p' FROM c;");
  fixture::Handle h(path, 0);
  ASSERT_EQ(sqlr_set_time_limit(h, 30), 0);
  EXPECT_EQ(take(sqlr_browse(h, R"({"table":"big","order":[["v","desc"]]})")),
            "<null: operation timed out after 30 ms>");
  EXPECT_EQ(sqlr_last_error_code(), SQLR_ERR_TIMEOUT);
  // Raised again so that the next browse is ended by the cancel and not by the time limit.
  ASSERT_EQ(sqlr_set_time_limit(h, 30000), 0);

  std::atomic<bool> done{false};
  // A single interrupt could come before the browse has begun, so it is repeated every millisecond
  // until the call has returned.
  std::thread canceller([&] {
    while (!done.load()) {
      sqlr_interrupt(h);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const std::string cancelled = take(sqlr_browse(h, R"({"table":"big","order":[["pad"],["v"]]})"));
  done = true;
  // Joined before the next call on the handle, which a late interrupt could otherwise stop.
  canceller.join();
  EXPECT_EQ(cancelled, "<null: operation cancelled>");

  // One millisecond is far too short to count 1,500,000 rows, so the count must stop early, say
  // "at_least" and give less than the true number.
  const Answer counted(take(sqlr_browse(h, R"({"table":"big","limit":1,"count":true,"budget_ms":1})")));
  yyjson_val *c = counted.get("count");
  ASSERT_TRUE(yyjson_is_obj(c)) << counted.text;
  EXPECT_FALSE(yyjson_get_bool(yyjson_obj_get(c, "exact"))) << counted.text;
  EXPECT_TRUE(yyjson_equals_str(yyjson_obj_get(c, "kind"), "at_least")) << counted.text;
  EXPECT_LT(yyjson_get_sint(yyjson_obj_get(c, "count")), 1500000);
  // The filter on the primary key leaves 1000 rows to count, which fits the budget easily, so the
  // count has to be exact.
  const Answer exact(take(sqlr_browse(
      h, R"({"table":"big","limit":1,"count":true,"where":[["id","<=",1000]],"budget_ms":30000})")));
  EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(exact.get("count"), "count")), 1000) << exact.text;
  EXPECT_TRUE(yyjson_get_bool(yyjson_obj_get(exact.get("count"), "exact"))) << exact.text;
  // The handle is as it was: its next call runs under the library's own stop.
  EXPECT_EQ(take(sqlr_query(h, "SELECT count(*) AS n FROM big WHERE id < 10", 0, 1)),
            R"({"columns":["n"],"rows":[{"n":9}],"offset":0,"limit":1,"returned":1})");
}

// Full-text tables take match, and page by their rowid.
TEST_F(Browse, FullTextMatch) {
  const std::string path = fixture::make_db(
      "browse_fts.db",
      "CREATE VIRTUAL TABLE docs USING fts5(title, body);"
      "INSERT INTO docs VALUES ('one', 'alpha beta'), ('two', 'beta gamma'), ('three', 'gamma'),"
      "('four', 'beta'), ('five', 'beta beta');");
  fixture::Handle h(path, 0);
  // For match, the column position holds the name of the table itself, as in SQLite's own
  // full-text syntax. Four of the five rows contain beta, which makes two pages of two.
  const Answer a(take(sqlr_browse(
      h, R"({"table":"docs","columns":["title"],"where":[["docs","match","beta"]],"limit":2})")));
  EXPECT_EQ(a.str("paging"), "keyset") << a.text;
  // Cut before "next", so the expected text does not depend on the bytes of the token.
  const std::string page = a.text.substr(0, a.text.find(",\"next\""));
  EXPECT_EQ(page, R"({"columns":["title"],"rows":[{"title":"one"},{"title":"two"}],"offset":0,"limit":2,"returned":2)");
  const Answer b(take(sqlr_browse(
      h, (R"({"table":"docs","columns":["title"],"where":[["docs","match","beta"]],"limit":2,"after":")" +
          a.str("next") + "\"}")
             .c_str())));
  // The offset stays 0 on the second page, because the page is found by key and not by skipping
  // rows.
  EXPECT_EQ(b.text.substr(0, b.text.find(",\"next\"")),
            R"({"columns":["title"],"rows":[{"title":"four"},{"title":"five"}],"offset":0,"limit":2,"returned":2)");
  // This page is full and still the last, so a full page alone must not produce a token.
  EXPECT_TRUE(b.null("next")) << b.text;
}

}  // namespace
