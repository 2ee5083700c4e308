// sqlr_catalog: a fixture of every object kind against what the tests' own
// SQLite's pragmas say, counts exact, at least and estimated, the formats
// named by application_id, each warning from a small fixture, the options'
// rules, and a cancel, the time limit and the budget while counting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "catalog_floor.h"
#include "fixture.h"
#include "hostile.h"
#include "sqlite3.h"
#include "yyjson.h"

namespace {

// A parsed answer, freed with the scope.
class Json {
 public:
  explicit Json(const std::string &text) : doc_(yyjson_read(text.data(), text.size(), 0)) {}
  ~Json() { yyjson_doc_free(doc_); }
  Json(const Json &) = delete;
  Json &operator=(const Json &) = delete;
  yyjson_val *root() const { return yyjson_doc_get_root(doc_); }
  bool ok() const { return doc_ != nullptr; }

 private:
  yyjson_doc *doc_;
};

yyjson_val *at(yyjson_val *v, const char *key) { return yyjson_obj_get(v, key); }
std::string str(yyjson_val *v) { return yyjson_is_str(v) ? yyjson_get_str(v) : "<not text>"; }

// The table object of name among tables (or a table's shadow tables).
yyjson_val *table(yyjson_val *tables, const std::string &name) {
  size_t i, n;
  yyjson_val *t;
  yyjson_arr_foreach(tables, i, n, t) {
    if (str(at(t, "name")) == name) return t;
  }
  return nullptr;
}

std::string catalog(int32_t h, const char *options) {
  return fixture::take(sqlr_catalog(h, options));
}

// Every row of a statement on the tests' own SQLite, as text joined by "|".
std::vector<std::string> rows(const std::string &path, const std::string &sql) {
  sqlite3 *db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt *s = nullptr;
  std::vector<std::string> out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const char *t = reinterpret_cast<const char *>(sqlite3_column_text(s, i));
        if (i > 0) row += "|";
        row += t != nullptr ? t : "NULL";
      }
      out.push_back(row);
    }
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

std::string text_of(yyjson_val *v) {
  if (yyjson_is_null(v)) return "NULL";
  if (yyjson_is_str(v)) return yyjson_get_str(v);
  if (yyjson_is_bool(v)) return yyjson_get_bool(v) ? "1" : "0";
  return std::to_string(yyjson_get_sint(v));
}

// A table of every kind: rowid with an integer key, WITHOUT ROWID, STRICT,
// generated columns, a foreign key of two columns with actions, unique,
// partial and expression indexes, triggers of each timing, a view, an FTS5
// table with its shadow tables, and an R*Tree.
constexpr const char *kKinds =
    "CREATE TABLE parent(a INTEGER, b TEXT, PRIMARY KEY(a, b));"
    "CREATE TABLE child(id INTEGER PRIMARY KEY, pa INTEGER, pb TEXT, price REAL NOT NULL "
    "  DEFAULT 0, doubled AS (price * 2), stored INTEGER GENERATED ALWAYS AS (id + 1) STORED,"
    "  FOREIGN KEY(pa, pb) REFERENCES parent(a, b) ON DELETE CASCADE ON UPDATE SET NULL);"
    "CREATE UNIQUE INDEX child_pa ON child(pa DESC, pb COLLATE NOCASE);"
    "CREATE INDEX child_cheap ON child(price) WHERE price < 10;"
    "CREATE INDEX child_expr ON child(price * 3, id);"
    "CREATE TABLE pairs(k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID;"
    "CREATE TABLE typed(n INTEGER NOT NULL, t TEXT) STRICT;"
    "CREATE TABLE log(msg TEXT);"
    "CREATE TRIGGER child_in AFTER INSERT ON child BEGIN INSERT INTO log VALUES('in'); END;"
    "CREATE TRIGGER child_up BEFORE UPDATE OF price ON child BEGIN SELECT 1; END;"
    "CREATE VIEW cheap AS SELECT id, price FROM child WHERE price < 10;"
    "CREATE TRIGGER cheap_del INSTEAD OF DELETE ON cheap BEGIN DELETE FROM child; END;"
    "CREATE VIRTUAL TABLE docs USING fts5(title, body);"
    "CREATE VIRTUAL TABLE boxes USING rtree(id, x0, x1);"
    "INSERT INTO parent VALUES (1,'x'),(2,'y');"
    "INSERT INTO child(pa, pb, price) VALUES (1,'x',5),(2,'y',50),(NULL,NULL,1);"
    "INSERT INTO pairs VALUES ('a',x'00'),('b',NULL);"
    "INSERT INTO docs VALUES ('one','first text'),('two','second');"
    "INSERT INTO boxes VALUES (1, 0, 1);";

TEST(Catalog, EveryKindAsThePragmasSayIt) {
  const std::string path = fixture::make_db("catalog_kinds.db", kKinds);
  fixture::Handle h(path, 0);
  const std::string text = catalog(h, "{\"budget_ms\":30000}");
  Json j(text);
  ASSERT_TRUE(j.ok()) << text;
  yyjson_val *tables = at(j.root(), "tables");
  // The order of sqlr_tables, less the shadow tables, which go under theirs.
  std::vector<std::string> names;
  size_t i, n;
  yyjson_val *t;
  yyjson_arr_foreach(tables, i, n, t) names.push_back(str(at(t, "name")));
  EXPECT_EQ(names, (std::vector<std::string>{"boxes", "cheap", "child", "docs", "log", "pairs",
                                             "parent", "typed"}));

  struct Kind {
    const char *name, *type, *module;
    bool without_rowid, strict;
    const char *primary_key;
    int64_t rows;  // -1: null
  };
  const Kind kinds[] = {
      {"boxes", "virtual", "rtree", false, false, "", -1},
      {"cheap", "view", nullptr, false, false, "", -1},
      {"child", "table", nullptr, false, false, "id", 3},
      {"docs", "virtual", "fts5", false, false, "", -1},
      {"log", "table", nullptr, false, false, "", 3},
      {"pairs", "table", nullptr, true, false, "k", 2},
      {"parent", "table", nullptr, false, false, "a,b", 2},
      {"typed", "table", nullptr, false, true, "", 0},
  };
  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.name);
    yyjson_val *o = table(tables, k.name);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(str(at(o, "type")), k.type);
    if (k.module != nullptr) {
      EXPECT_EQ(str(at(o, "module")), k.module);
    }
    EXPECT_EQ(yyjson_get_bool(at(o, "without_rowid")), k.without_rowid);
    EXPECT_EQ(yyjson_get_bool(at(o, "strict")), k.strict);
    std::string pk;
    yyjson_arr_foreach(at(o, "primary_key"), i, n, t) {
      if (i > 0) pk += ",";
      pk += str(t);
    }
    EXPECT_EQ(pk, k.primary_key);
    yyjson_val *r = at(o, "rows");
    if (k.rows < 0) {
      EXPECT_TRUE(yyjson_is_null(r));
    } else {
      EXPECT_EQ(yyjson_get_sint(at(r, "count")), k.rows);
      EXPECT_TRUE(yyjson_get_bool(at(r, "exact")));
    }

    // Columns, foreign keys and indexes, member by member, as the pragmas list them.
    std::vector<std::string> got;
    yyjson_arr_foreach(at(o, "columns"), i, n, t) {
      got.push_back(text_of(at(t, "cid")) + "|" + text_of(at(t, "name")) + "|" +
                    text_of(at(t, "type")) + "|" + text_of(at(t, "notnull")) + "|" +
                    text_of(at(t, "dflt_value")) + "|" + text_of(at(t, "pk")) + "|" +
                    text_of(at(t, "hidden")));
    }
    std::string quoted = "'";
    quoted += k.name;
    quoted += "'";
    EXPECT_EQ(got, rows(path, "SELECT * FROM pragma_table_xinfo(" + quoted + ")"));
    got.clear();
    yyjson_val *fk;
    yyjson_arr_foreach(at(o, "foreign_keys"), i, n, fk) {
      size_t c, cn;
      yyjson_val *col;
      yyjson_arr_foreach(at(fk, "columns"), c, cn, col) {
        got.push_back(text_of(at(fk, "id")) + "|" + std::to_string(c) + "|" +
                      text_of(at(fk, "table")) + "|" + text_of(col) + "|" +
                      text_of(yyjson_arr_get(at(fk, "to"), c)) + "|" + text_of(at(fk, "on_update")) +
                      "|" + text_of(at(fk, "on_delete")) + "|" + text_of(at(fk, "match")));
      }
    }
    EXPECT_EQ(got, rows(path, "SELECT * FROM pragma_foreign_key_list(" + quoted + ")"));
    got.clear();
    std::vector<std::string> index_columns, want_columns;
    yyjson_val *idx;
    yyjson_arr_foreach(at(o, "indexes"), i, n, idx) {
      got.push_back(text_of(at(idx, "name")) + "|" + text_of(at(idx, "unique")) + "|" +
                    text_of(at(idx, "origin")) + "|" + text_of(at(idx, "partial")));
      size_t c, cn;
      yyjson_val *col;
      yyjson_arr_foreach(at(idx, "columns"), c, cn, col) {
        index_columns.push_back(text_of(at(idx, "name")) + "|" + text_of(at(col, "cid")) + "|" +
                                text_of(at(col, "name")) + "|" + text_of(at(col, "desc")) + "|" +
                                text_of(at(col, "coll")));
      }
      for (const std::string &row :
           rows(path, "SELECT '" + text_of(at(idx, "name")) +
                          "', cid, name, \"desc\", coll FROM pragma_index_xinfo('" +
                          text_of(at(idx, "name")) + "') WHERE key")) {
        want_columns.push_back(row);
      }
    }
    EXPECT_EQ(got, rows(path, "SELECT name, \"unique\", origin, partial FROM pragma_index_list(" +
                                  quoted + ")"));
    EXPECT_EQ(index_columns, want_columns);
  }

  // Triggers with their timing and event; shadow tables under their own.
  yyjson_val *child = table(tables, "child");
  std::vector<std::string> triggers;
  yyjson_arr_foreach(at(child, "triggers"), i, n, t) {
    triggers.push_back(str(at(t, "name")) + " " + str(at(t, "timing")) + " " + str(at(t, "event")));
  }
  EXPECT_EQ(triggers, (std::vector<std::string>{"child_in after insert", "child_up before update"}));
  yyjson_val *view_trigger = yyjson_arr_get(at(table(tables, "cheap"), "triggers"), 0);
  EXPECT_EQ(str(at(view_trigger, "timing")), "instead of");
  EXPECT_EQ(str(at(view_trigger, "event")), "delete");
  std::vector<std::string> shadows;
  yyjson_arr_foreach(at(table(tables, "docs"), "shadow_tables"), i, n, t) {
    shadows.push_back(str(at(t, "name")) + ":" + str(at(t, "type")));
  }
  EXPECT_EQ(shadows, (std::vector<std::string>{"docs_config:shadow", "docs_content:shadow",
                                               "docs_data:shadow", "docs_docsize:shadow",
                                               "docs_idx:shadow"}));
  EXPECT_EQ(yyjson_get_sint(at(at(table(at(table(tables, "docs"), "shadow_tables"), "docs_content"),
                                  "rows"),
                               "count")),
            2);
  EXPECT_TRUE(yyjson_get_bool(at(j.root(), "complete")));
  EXPECT_EQ(yyjson_get_sint(at(j.root(), "budget_ms")), 30000);
}

// The answer is byte for byte the straightforward build's
// (support/catalog_floor.h) for files whose schema runs no code: names that
// need escaping, in both encodings, keys and indexes of every shape.
TEST(Catalog, SameBytesAsTheStraightforwardBuild) {
  constexpr const char *kNames =
      "CREATE TABLE \"q\"\"uote\"(\"a\\b\" INTEGER PRIMARY KEY, \"caf\xc3\xa9\" TEXT DEFAULT 'x''y',"
      "  \"tab\there\" BLOB NOT NULL DEFAULT x'00');"
      "CREATE TABLE kids(k INTEGER, q INTEGER REFERENCES \"q\"\"uote\" ON DELETE CASCADE,"
      "  PRIMARY KEY(q, k)) WITHOUT ROWID;"
      "CREATE INDEX \"\xe2\x98\x83\" ON kids(k DESC, q) WHERE k > 0;"
      "CREATE TABLE s(n INTEGER, t TEXT UNIQUE) STRICT;"
      "CREATE VIEW \"v\"\"\" AS SELECT k FROM kids;"
      "INSERT INTO \"q\"\"uote\"(\"a\\b\") VALUES (1),(2),(3);"
      "INSERT INTO kids VALUES (1,1),(2,1),(-1,3);";
  for (const char *encoding : {"", "PRAGMA encoding='UTF-16le';"}) {
    SCOPED_TRACE(encoding);
    const std::string path = fixture::make_db(
        std::string("catalog_floor") + (encoding[0] != '\0' ? "16" : "8") + ".db",
        std::string(encoding) + kNames);
    fixture::Handle h(path, 0);
    const std::string text = catalog(h, "{\"budget_ms\":30000}");
    Json j(text);
    ASSERT_TRUE(j.ok()) << text;
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    char *floor =
        baseline::catalog(db, path.c_str(), 30000, yyjson_get_sint(at(j.root(), "elapsed_ms")));
    sqlite3_close(db);
    ASSERT_NE(floor, nullptr);
    EXPECT_EQ(text, floor);
    std::free(floor);
  }
}

// Sizes add up what dbstat counts for each b-tree; "exact" counts views and
// virtual tables by running them.
TEST(Catalog, SizesAsDbstatAndExactCountsOfViews) {
  const std::string path = fixture::make_db(
      "catalog_sizes.db",
      std::string(kKinds) + "INSERT INTO log SELECT printf('%.*c', 3000, 'x') FROM child;");
  fixture::Handle h(path, 0);
  const std::string text =
      catalog(h, "{\"budget_ms\":30000,\"sizes\":true,\"counts\":\"exact\",\"check\":\"quick\"}");
  Json j(text);
  ASSERT_TRUE(j.ok()) << text;
  yyjson_val *tables = at(j.root(), "tables");
  for (const char *name : {"child", "log", "pairs", "parent"}) {
    SCOPED_TRACE(name);
    yyjson_val *size = at(table(tables, name), "size");
    EXPECT_TRUE(yyjson_get_bool(at(size, "exact")));
    EXPECT_EQ(std::to_string(yyjson_get_sint(at(size, "bytes"))),
              rows(path, std::string("SELECT sum(pgsize) FROM dbstat WHERE name = '") + name + "'")
                  .at(0));
  }
  yyjson_val *child_pa = yyjson_arr_get(at(table(tables, "child"), "indexes"), 2);
  EXPECT_EQ(str(at(child_pa, "name")), "child_pa");
  EXPECT_EQ(std::to_string(yyjson_get_sint(at(at(child_pa, "size"), "bytes"))),
            rows(path, "SELECT sum(pgsize) FROM dbstat WHERE name = 'child_pa'").at(0));
  EXPECT_EQ(yyjson_get_sint(at(at(table(tables, "cheap"), "rows"), "count")), 2);
  EXPECT_EQ(yyjson_get_sint(at(at(table(tables, "docs"), "rows"), "count")), 2);
  EXPECT_EQ(yyjson_get_sint(at(at(table(tables, "boxes"), "rows"), "count")), 1);
  yyjson_val *check = at(j.root(), "check");
  EXPECT_TRUE(yyjson_get_bool(at(check, "finished")));
  EXPECT_TRUE(yyjson_get_bool(at(check, "ok")));
  EXPECT_TRUE(yyjson_get_bool(at(j.root(), "complete")));
}

// A table of 40,000 rows of a kilobyte: some ten thousand pages, which no
// walk reads in a millisecond. What a budget of 1 ms cannot finish is
// labelled, within a quarter of the truth as an estimate, below it as a
// count of at least.
TEST(Catalog, CountsTheBudgetCannotFinishAreLabelled) {
  const std::string path = fixture::make_db(
      "catalog_big.db",
      "CREATE TABLE big(id INTEGER PRIMARY KEY, pad TEXT);"
      "CREATE TABLE small(x); INSERT INTO small VALUES (1),(2),(3);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
      "INSERT INTO big SELECT i, printf('%.*c', 1000, 'p') FROM n;");
  fixture::Handle h(path, 0);
  struct Case {
    const char *options;
    const char *kind;  // of big's count
  };
  const Case cases[] = {
      {"{\"budget_ms\":1}", "estimate"},
      {"{\"budget_ms\":1,\"counts\":\"exact\"}", "at_least"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    const std::string text = catalog(h, c.options);
    Json j(text);
    ASSERT_TRUE(j.ok()) << text;
    yyjson_val *tables = at(j.root(), "tables");
    yyjson_val *small = at(table(tables, "small"), "rows");
    EXPECT_TRUE(yyjson_get_bool(at(small, "exact")));
    EXPECT_EQ(yyjson_get_sint(at(small, "count")), 3);
    yyjson_val *big = at(table(tables, "big"), "rows");
    EXPECT_FALSE(yyjson_get_bool(at(big, "exact"))) << text;
    EXPECT_EQ(str(at(big, "kind")), c.kind);
    const int64_t count = yyjson_get_sint(at(big, "count"));
    if (std::string(c.kind) == "estimate") {
      EXPECT_EQ(str(at(big, "method")), "btree_sample");
      EXPECT_GE(count, 30000);
      EXPECT_LE(count, 50000);
    } else {
      EXPECT_LE(count, 40000);
    }
    EXPECT_FALSE(yyjson_get_bool(at(j.root(), "complete")));
  }
  // With room, the same table is counted to its end.
  Json whole(catalog(h, "{\"budget_ms\":30000}"));
  EXPECT_EQ(yyjson_get_sint(at(at(table(at(whole.root(), "tables"), "big"), "rows"), "count")),
            40000);
}

// application_id names the formats whose own standards put one there.
TEST(Catalog, FormatsNamedByTheirApplicationId) {
  struct Case {
    const char *pragmas;
    const char *format;  // "" for null
  };
  const Case cases[] = {
      {"PRAGMA application_id=1196444487; PRAGMA user_version=10300;", "GeoPackage 1.3.0"},
      {"PRAGMA application_id=1196437808;", "GeoPackage 1.0"},
      {"PRAGMA application_id=1196437809;", "GeoPackage 1.1"},
      {"PRAGMA application_id=1297105496;", "MBTiles NULL"},
      {"PRAGMA application_id=42;", ""},
      {"", ""},
  };
  int k = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pragmas);
    const std::string path = fixture::make_db("catalog_format_" + std::to_string(k++) + ".db",
                                              std::string("CREATE TABLE t(a);") + c.pragmas);
    fixture::Handle h(path, 0);
    Json j(catalog(h, nullptr));
    yyjson_val *format = at(at(j.root(), "file"), "format");
    const std::string got =
        yyjson_is_null(format) ? "" : str(at(format, "name")) + " " + text_of(at(format, "version"));
    EXPECT_EQ(got, c.format);
  }
}

std::string warnings_of(const std::string &text) {
  Json j(text);
  std::string out;
  size_t i, n;
  yyjson_val *w;
  yyjson_arr_foreach(at(j.root(), "warnings"), i, n, w) {
    out += str(at(w, "kind"));
    if (yyjson_is_str(at(w, "object"))) {
      out += ":";
      out += str(at(w, "object"));
    }
    yyjson_val *f = at(w, "functions");
    size_t a, an;
    yyjson_val *name;
    yyjson_arr_foreach(f, a, an, name) {
      out += a == 0 ? "(" : ",";
      out += str(name);
      if (a + 1 == an) out += ")";
    }
    if (yyjson_is_str(at(w, "reason"))) {
      out += "[";
      out += str(at(w, "reason"));
      out += "]";
    }
    out += ";";
  }
  return out;
}

// Each warning from a fixture of its own.
TEST(Catalog, EachWarningFromItsFixture) {
  struct Case {
    const char *what;
    const char *script;
    const char *warnings;
  };
  const Case cases[] = {
      {"nothing to say", "CREATE TABLE t(a); CREATE VIEW v AS SELECT a FROM t;", ""},
      {"a view that calls functions", "CREATE TABLE t(a); CREATE VIEW v AS SELECT lower(a) FROM t;",
       "functions:v(lower);"},
      {"a view SQLite refuses", "CREATE VIEW v AS SELECT 1;", "refused:v[no such function: nope];"},
      {"triggers, CHECK and generated columns that call functions",
       "CREATE TABLE log(m); CREATE TABLE t(a TEXT CHECK(length(a) < 9), g AS (upper(a)));"
       "CREATE TRIGGER tr AFTER DELETE ON t BEGIN INSERT INTO log VALUES(hex(old.a)); END;",
       "functions:t(length,upper,hex);"},
      {"statistics tables", "CREATE TABLE t(a); CREATE INDEX i ON t(a); INSERT INTO t VALUES(1);"
                            "ANALYZE;",
       "statistics;"},
      {"a freelist over half the file",
       "CREATE TABLE t(a); INSERT INTO t SELECT zeroblob(100000) FROM (SELECT 1 UNION SELECT 2);"
       "DELETE FROM t;",
       "freelist;"},
  };
  int k = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path =
        fixture::make_db("catalog_warn_" + std::to_string(k++) + ".db", c.script);
    if (std::string(c.what) == "a view SQLite refuses") {
      hostile::replace_schema_text(path, "v", "CREATE VIEW v AS SELECT nope(1)");
    }
    fixture::Handle h(path, 0);
    EXPECT_EQ(warnings_of(catalog(h, nullptr)), c.warnings);
  }
}

// The files beside the database: a WAL with frames, a journal of a write
// that did not end (seen through an immutable handle, which leaves it be),
// and a damaged b-tree, which leaves the rest of the answer standing.
TEST(Catalog, FilesBesideItAndDamage) {
  const std::string dir = fixture::temp_dir();
  {
    const std::string path = dir + "/catalog_wal.db";
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(a); INSERT INTO t VALUES(1);",
                 nullptr, nullptr, nullptr);
    // Copied while the connection holds them: the copy's WAL keeps its frames.
    std::filesystem::copy_file(path, dir + "/catalog_wal_copy.db");
    std::filesystem::copy_file(path + "-wal", dir + "/catalog_wal_copy.db-wal");
    sqlite3_close(db);
    fixture::Handle h(dir + "/catalog_wal_copy.db", 0);
    const std::string text = catalog(h, nullptr);
    EXPECT_EQ(warnings_of(text), "wal;");
    Json j(text);
    EXPECT_GT(yyjson_get_sint(at(at(at(j.root(), "file"), "wal"), "bytes")), 0) << text;
    EXPECT_EQ(str(at(at(j.root(), "file"), "journal_mode")), "wal");
  }
  {
    const std::string path = fixture::make_db("catalog_journal.db", "CREATE TABLE t(a);");
    std::string header = "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
    header.resize(512, '\0');
    std::ofstream(path + "-journal", std::ios::binary) << header;
    const int32_t h = sqlr_open_with(path.c_str(), SQLR_OPEN_IMMUTABLE);
    ASSERT_GE(h, 0) << sqlr_last_error();
    const std::string text = catalog(h, nullptr);
    sqlr_close(h);
    EXPECT_EQ(warnings_of(text), "hot_journal;");
    Json j(text);
    EXPECT_TRUE(yyjson_get_bool(at(at(at(j.root(), "file"), "journal"), "hot"))) << text;
  }
  {
    const std::string path = fixture::make_db(
        "catalog_damaged.db",
        "CREATE TABLE ok(a); INSERT INTO ok VALUES(1);"
        "CREATE TABLE bad(a); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
        "WHERE i < 2000) INSERT INTO bad SELECT printf('%.*c', 100, 'b') FROM n;");
    const int64_t root = std::stoll(fixture::scalar(path, "SELECT rootpage FROM sqlite_schema "
                                                          "WHERE name='bad'"));
    // The root's first child pointer sent past the end of the file.
    {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg((root - 1) * 4096 + 12);
      unsigned char ptr[2];
      f.read(reinterpret_cast<char *>(ptr), 2);
      const int64_t cell = (ptr[0] << 8) | ptr[1];
      f.seekp((root - 1) * 4096 + cell);
      const char past[4] = {0, 0, 0x7f, 0};
      f.write(past, 4);
    }
    fixture::Handle h(path, 0);
    const std::string text = catalog(h, "{\"budget_ms\":30000}");
    EXPECT_EQ(warnings_of(text), "unreadable:bad[database disk image is malformed];");
    Json j(text);
    EXPECT_TRUE(yyjson_is_null(at(table(at(j.root(), "tables"), "bad"), "rows"))) << text;
    EXPECT_EQ(yyjson_get_sint(at(at(table(at(j.root(), "tables"), "ok"), "rows"), "count")), 1);
    EXPECT_FALSE(yyjson_get_bool(at(j.root(), "complete")));
  }
}

TEST(Catalog, OptionsOutsideTheirRules) {
  const std::string path = fixture::make_db("catalog_options.db", "CREATE TABLE t(a);");
  fixture::Handle h(path, 0);
  struct Case {
    const char *options;
    const char *message;  // "" for an answer
  };
  const Case cases[] = {
      {nullptr, ""},
      {"", ""},
      {"{}", ""},
      {" {\"budget_ms\":30000,\"counts\":\"none\",\"sizes\":false,\"check\":\"none\"} ", ""},
      {"{\"budget_ms\":1}", ""},
      {"{\"budget_ms\":30001}", "catalog option budget_ms must be an integer from 1 to 30000"},
      {"{\"budget_ms\":-5}", "catalog option budget_ms must be an integer from 1 to 30000"},
      {"{\"budget_ms\":1.5}", "catalog option budget_ms must be an integer from 1 to 30000"},
      {"{\"budget_ms\":\"100\"}", "catalog option budget_ms must be an integer from 1 to 30000"},
      {"{\"budget_ms\":18446744073709551615}",
       "catalog option budget_ms must be an integer from 1 to 30000"},
      {"{\"counts\":true}", "catalog option counts must be \"auto\", \"exact\" or \"none\""},
      {"{\"sizes\":\"yes\"}", "catalog option sizes must be true or false"},
      {"{\"check\":null}", "catalog option check must be \"none\" or \"quick\""},
      {"{\"Budget_ms\":1}", "unknown catalog option: Budget_ms"},
      {"{\"counts\":\"none\",\"counts\":\"auto\"}", "duplicate catalog option: counts"},
      {"null", "catalog options must be a JSON object"},
      {"{\"budget_ms\":1} x", "invalid catalog options: unexpected content after document at byte 16"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options != nullptr ? c.options : "NULL");
    char *text = sqlr_catalog(h, c.options);
    if (c.message[0] == '\0') {
      EXPECT_NE(text, nullptr) << sqlr_last_error();
    } else {
      EXPECT_EQ(text, nullptr);
      EXPECT_STREQ(sqlr_last_error(), c.message);
      EXPECT_EQ(sqlr_last_error_code(), SQLR_ERR_ARGUMENT);
    }
    sqlr_free_string(text);
  }
  // Options are checked before the handle is looked up.
  EXPECT_EQ(sqlr_catalog(-1, "{\"x\":1}"), nullptr);
  EXPECT_STREQ(sqlr_last_error(), "unknown catalog option: x");
  EXPECT_EQ(sqlr_catalog(-1, nullptr), nullptr);
  EXPECT_STREQ(sqlr_last_error(), "invalid handle");
}

constexpr const char *kEndlessView =
    "CREATE VIEW endless AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) "
    "SELECT x FROM c; CREATE TABLE t(a); INSERT INTO t VALUES (1);";

// While counting: the budget ends the count of a view that never ends and
// the answer comes; a cancel or the time limit fails the call, and the
// handle answers again afterwards.
TEST(Catalog, BudgetCancelAndTimeLimitWhileCounting) {
  const std::string path = fixture::make_db("catalog_endless.db", kEndlessView);
  fixture::Handle h(path, 0);
  {
    Json j(catalog(h, "{\"budget_ms\":50,\"counts\":\"exact\"}"));
    yyjson_val *rows = at(table(at(j.root(), "tables"), "endless"), "rows");
    EXPECT_EQ(str(at(rows, "kind")), "at_least");
    EXPECT_GT(yyjson_get_sint(at(rows, "count")), 0);
    EXPECT_EQ(yyjson_get_sint(at(at(table(at(j.root(), "tables"), "t"), "rows"), "count")), 1);
    EXPECT_FALSE(yyjson_get_bool(at(j.root(), "complete")));
  }
  ASSERT_EQ(sqlr_set_time_limit(h, 50), 0);
  EXPECT_EQ(sqlr_catalog(h, "{\"budget_ms\":30000,\"counts\":\"exact\"}"), nullptr);
  EXPECT_STREQ(sqlr_last_error(), "operation timed out after 50 ms");
  EXPECT_EQ(sqlr_last_error_code(), SQLR_ERR_TIMEOUT);
  ASSERT_EQ(sqlr_set_time_limit(h, 30000), 0);

  std::atomic<bool> done{false};
  std::thread canceller([&] {
    while (!done) {
      sqlr_interrupt(h);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  char *text = sqlr_catalog(h, "{\"budget_ms\":30000,\"counts\":\"exact\"}");
  done = true;
  canceller.join();
  EXPECT_EQ(text, nullptr);
  EXPECT_STREQ(sqlr_last_error(), "operation cancelled");
  EXPECT_EQ(sqlr_last_error_code(), SQLR_ERR_CANCELLED);
  // The handle is out of the catalog's transaction: a writer on another
  // connection gets its lock, and the next catalog answers.
  fixture::Handle w(path, 1);
  EXPECT_EQ(sqlr_exec(w, "UPDATE t SET a = 2"), 1) << sqlr_last_error();
  EXPECT_NE(catalog(h, nullptr).find("\"complete\":true"), std::string::npos);
}

// One instruction that runs long (a LIKE of a 256-byte pattern over a text
// of 900,000 bytes, some 0.4 s each, ten of them for one row of a view) gives
// way to the budget as it gives way to a cancel: the answer comes, the
// view's count unfinished.
TEST(Catalog, BudgetStopsOneLongInstruction) {
  const std::string path = hostile::like_row_file("catalog_like.db");
  sqlite3 *db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // In the WHERE clause, which counting the view's rows must evaluate.
  std::string view = "CREATE VIEW v AS SELECT 1 AS one FROM t WHERE ";
  for (int i = 0; i < 10; ++i) view += "(a LIKE b)+";
  view += "0 >= 0";
  ASSERT_EQ(sqlite3_exec(db, view.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  fixture::Handle h(path, 0);
  const std::string text = catalog(h, "{\"budget_ms\":50,\"counts\":\"exact\"}");
  Json j(text);
  ASSERT_TRUE(j.ok()) << text;
  yyjson_val *rows = at(table(at(j.root(), "tables"), "v"), "rows");
  EXPECT_EQ(str(at(rows, "kind")), "at_least") << text;
  EXPECT_EQ(yyjson_get_sint(at(rows, "count")), 0);
  EXPECT_EQ(yyjson_get_sint(at(at(table(at(j.root(), "tables"), "t"), "rows"), "count")), 1);
}

// A crafted b-tree whose interior pages all name the page below 402 times:
// a walk visits 402^5 pages. The budget ends the walk; the descents put the
// estimate where the b-tree's shape says.
TEST(Catalog, BudgetEndsTheWalkOfACraftedBtree) {
  const std::string path = hostile::repeated_child_file("catalog_repeated.db");
  fixture::Handle h(path, 0);
  const std::string text = catalog(h, "{\"budget_ms\":50}");
  Json j(text);
  ASSERT_TRUE(j.ok()) << text;
  yyjson_val *rows = at(table(at(j.root(), "tables"), "t"), "rows");
  EXPECT_EQ(str(at(rows, "kind")), "estimate") << text;
  EXPECT_GT(yyjson_get_sint(at(rows, "count")), 1000000000000LL);
}

// Real files a Debian system ships, where the test machine has them: every
// table counted exactly, as count(*) counts it.
TEST(Catalog, ShippedFiles) {
  const char *const kFiles[] = {"/usr/share/proj/proj.db"};
  int seen = 0;
  for (const char *file : kFiles) {
    if (!std::filesystem::exists(file)) continue;
    ++seen;
    SCOPED_TRACE(file);
    fixture::Handle h(file, 0);
    const std::string text = catalog(h, "{\"budget_ms\":30000}");
    Json j(text);
    ASSERT_TRUE(j.ok()) << text.substr(0, 200);
    EXPECT_TRUE(yyjson_get_bool(at(j.root(), "complete")));
    size_t i, n;
    yyjson_val *t;
    yyjson_arr_foreach(at(j.root(), "tables"), i, n, t) {
      if (str(at(t, "type")) != "table") continue;
      EXPECT_EQ(text_of(at(at(t, "rows"), "count")),
                fixture::scalar(file, "SELECT count(*) FROM \"" + str(at(t, "name")) + "\""))
          << str(at(t, "name"));
    }
  }
  if (seen == 0) GTEST_SKIP() << "no shipped database file on this machine (proj-data)";
}

}  // namespace
