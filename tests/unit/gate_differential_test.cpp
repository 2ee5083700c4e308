// The two admission gates of sqlr_query (and sqlr_query_params) and sqlr_exec
// against an oracle built on the tests' own SQLite copy. Seeded texts are put
// together from keywords, bracketed and quoted names, comments, semicolons and
// parentheses, then run through the library on a writable handle. The oracle
// compiles each text on a reference copy of the same database with an
// authorizer of its own and, when the text should run, runs it there inside a
// transaction that is rolled back (queries run on a read-only connection to
// the copy, which is what a query on a writable handle must behave like). The
// oracle also watches what a running statement asks for: an exec that would
// run a writing pragma, change the schema or open a savepoint while it runs
// must be refused. Both sides run in defensive mode. Contents are compared
// through a checksum query read on each side's own connection.
//
// sqlr_describe runs on the same texts and must answer what a straightforward
// description on the reference copy answers, byte for byte, without changing
// anything; sqlr_exec_params without values must answer as sqlr_exec did.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "catalogue.h"
#include "describe_floor.h"
#include "fixture.h"
#include "sqlite3.h"
#include "yyjson.h"

namespace {

constexpr int kTexts = 4000;
constexpr const char *kQueryRejected = "query rejected: only SELECT/EXPLAIN/WITH-SELECT allowed";
constexpr const char *kExecRejected = "exec rejected: only UPDATE/DELETE allowed";
constexpr const char *kDescribeRejected =
    "describe rejected: only SELECT/EXPLAIN/WITH-SELECT/UPDATE/DELETE allowed";

const char *kScript =
    "CREATE TABLE parent(id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
    "CREATE TABLE child(id INTEGER PRIMARY KEY,"
    "  parent_id INTEGER REFERENCES parent(id) ON DELETE CASCADE, v INTEGER);"
    "CREATE TABLE log(id INTEGER PRIMARY KEY, msg TEXT);"
    "CREATE TABLE [update](x INTEGER);"
    "CREATE TABLE [select](y TEXT);"
    "CREATE TABLE [delete](z INTEGER);"
    "CREATE VIEW pv AS SELECT id, name FROM parent;"
    "CREATE TRIGGER parent_upd AFTER UPDATE ON parent"
    "  BEGIN INSERT INTO log(msg) VALUES ('upd ' || new.id); END;"
    "CREATE TRIGGER child_del AFTER DELETE ON child"
    "  BEGIN INSERT INTO log(msg) VALUES ('del ' || old.id); END;"
    "CREATE TRIGGER pv_upd INSTEAD OF UPDATE ON pv"
    "  BEGIN UPDATE parent SET name = new.name WHERE id = old.id; END;"
    "CREATE TRIGGER pv_ins INSTEAD OF INSERT ON pv"
    "  BEGIN INSERT INTO parent(id, name) VALUES (new.id, new.name); END;"
    "INSERT INTO parent VALUES (1, 'p1'), (2, 'p2'), (3, 'p3');"
    "INSERT INTO child VALUES (1, 1, 10), (2, 1, 20), (3, 2, 30), (4, 3, 40);"
    "INSERT INTO log(msg) VALUES ('start');"
    "INSERT INTO [update] VALUES (1), (2);"
    "INSERT INTO [select] VALUES ('s');"
    "INSERT INTO [delete] VALUES (7), (8);"
    "CREATE INDEX child_v ON child(v);"
    "CREATE VIRTUAL TABLE notes USING fts4(body);"
    "CREATE VIRTUAL TABLE docs USING fts5(body);"
    "CREATE VIRTUAL TABLE boxes USING rtree(id, x0, x1);"
    "INSERT INTO notes VALUES ('n1 red');"
    "INSERT INTO notes VALUES ('n2 blue');"
    "INSERT INTO notes VALUES ('n3 red');"
    "INSERT INTO docs VALUES ('d1 red'), ('d2 blue');"
    "INSERT INTO boxes VALUES (1, 0, 5), (2, 3, 9);";

// Every table and the schema itself, as one text.
const char *kChecksum =
    "SELECT (SELECT group_concat(type || ':' || name || ':' || coalesce(sql, ''), '|')"
    "   FROM (SELECT * FROM sqlite_master ORDER BY name))"
    " || '#' || coalesce((SELECT group_concat(id || ',' || name, '|')"
    "   FROM (SELECT * FROM parent ORDER BY id)), '')"
    " || '#' || coalesce((SELECT group_concat(id || ',' || quote(parent_id) || ',' || quote(v), "
    "'|')"
    "   FROM (SELECT * FROM child ORDER BY id)), '')"
    " || '#' || coalesce((SELECT group_concat(id || ',' || quote(msg), '|')"
    "   FROM (SELECT * FROM log ORDER BY id)), '')"
    " || '#' || coalesce((SELECT group_concat(quote(x), '|') FROM (SELECT x FROM [update] ORDER BY "
    "rowid)), '')"
    " || '#' || coalesce((SELECT group_concat(quote(y), '|') FROM (SELECT y FROM [select] ORDER BY "
    "rowid)), '')"
    " || '#' || coalesce((SELECT group_concat(quote(z), '|') FROM (SELECT z FROM [delete] ORDER BY "
    "rowid)), '')"
    // The virtual tables: every row, what their indexes find, and the level
    // of the FTS4 segments, which optimize() raises.
    " || '#' || coalesce((SELECT group_concat(rowid || body, '|') FROM notes), '')"
    " || '#' || coalesce((SELECT group_concat(rowid, '|') FROM notes WHERE notes MATCH 'red'), '')"
    " || ':' || (SELECT max(level) FROM notes_segdir)"
    " || '#' || coalesce((SELECT group_concat(rowid || body, '|') FROM docs), '')"
    " || '#' || coalesce((SELECT group_concat(rowid, '|') FROM docs WHERE docs MATCH 'red'), '')"
    " || '#' || coalesce((SELECT group_concat(id || ',' || x0 || ',' || x1, '|') FROM boxes), '')"
    " || '#' || coalesce((SELECT group_concat(id, '|') FROM boxes WHERE x0 < 4), '')"
    " AS sum";

// --- text generator ---

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string next() {
    std::string s = pick({"", "", "", "", " ", "\n", "/* c */ ", "-- note\n", "  /**/"});
    if (chance(12)) s += pick({"EXPLAIN ", "EXPLAIN QUERY PLAN ", "explain query ", "EXPLAIN/**/"});
    if (chance(45)) s += with_clause();
    s += main_statement();
    if (chance(30)) {
      s += pick({";", " ; ", ";;", "; SELECT 1", "; DELETE FROM log", " -- end", " /* open",
                 "; /* c */", ")", " /* ; DELETE FROM log */", "\n-- ; DELETE FROM log",
                 "; -- done"});
    }
    if (chance(15)) mutate(s);
    return s;
  }

 private:
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }

  template <size_t N>
  std::string pick(const char *const (&options)[N]) {
    return options[std::uniform_int_distribution<size_t>(0, N - 1)(rng_)];
  }

  std::string with_clause() {
    std::string s = chance(30) ? "WITH RECURSIVE " : "WITH ";
    // The first one is a name the main statements use, most of the time.
    s += chance(70) ? pick({"a(x) AS (SELECT 1)", "a(x) AS (VALUES (2), (3))",
                            "c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3)",
                            "a(x) AS MATERIALIZED (SELECT id FROM parent)"})
                    : cte();
    if (chance(50)) s += ", " + cte();
    return s + pick({" ", "\n", "/**/", ""});
  }

  std::string cte() {
    return pick({"[update]", "[select]", "[delete]", "\"insert\"", "`values`", "'update'",
                 "cte_update", "xselect", "[insert]", "a", "b"}) +
           pick({"(x)", "", "(x)"}) + " AS " +
           pick({"", "", "MATERIALIZED ", "NOT MATERIALIZED "}) + "(" +
           pick({"SELECT 1", "VALUES (2)", "SELECT id FROM parent", "SELECT ')'", "SELECT ';'",
                 "SELECT 1 /* ) */", "SELECT 1 -- )\n", "SELECT 'it''s'", "DELETE FROM log",
                 "UPDATE parent SET name = 'w'", "SELECT x FROM [update]",
                 "INSERT INTO log VALUES (9, 'x')", "SELECT * FROM pragma_optimize",
                 "SELECT count(*) FROM pragma_index_list('child')",
                 "SELECT optimize(notes) FROM notes",
                 "SELECT rowid FROM notes WHERE notes MATCH 'red'"}) +
           ")";
  }

  std::string returning() {
    if (!chance(25)) return "";
    return pick(
        {" RETURNING *", " RETURNING id", " RETURNING (SELECT count(*) FROM log)", " RETURNING 1"});
  }

  std::string main_statement() {
    // Weights out of 20: reads 5, updates 5, deletes 4, inserts 3, the rest 3.
    const int kind = std::uniform_int_distribution<int>(0, 19)(rng_);
    if (kind < 5) {
      return pick(
          {"SELECT * FROM parent",
           "SELECT id, name FROM parent WHERE id > 1",
           "SELECT count(*) FROM child",
           "SELECT * FROM [select]",
           "SELECT x FROM a",
           "SELECT x FROM c",
           "SELECT 1",
           "VALUES (1), (2)",
           "SELECT * FROM pv",
           "SELECT [update].x FROM [update]",
           "SELECT * FROM [delete] WHERE z > 7",
           "SELECT (SELECT count(*) FROM log), 'update'",
           "SELECT * FROM log ORDER BY id DESC",
           "SELECT name FROM pragma_table_info('parent')",
           "(SELECT 1)",
           "SELECT",
           "SELECT * FROM pragma_optimize",
           "SELECT * FROM pragma_optimize(2)",
           "SELECT * FROM parent JOIN pragma_optimize",
           "SELECT * FROM pragma_integrity_check",
           "SELECT optimize(notes) FROM notes LIMIT 1",
           "SELECT snippet(notes), offsets(notes) FROM notes WHERE notes MATCH 'red'",
           "SELECT bm25(docs), highlight(docs, 0, '[', ']') FROM docs WHERE docs MATCH 'd1'",
           "SELECT * FROM boxes WHERE x0 < 4",
           "SELECT rtreecheck('boxes')",
           "SELECT name, pageno FROM dbstat WHERE name = 'parent'"});
    }
    if (kind < 10) {
      return pick(
                 {"UPDATE parent SET name = name || 'x' WHERE id = 1",
                  "UPDATE parent SET name = 'z'",
                  "UPDATE child SET parent_id = 99 WHERE id = 1",
                  "UPDATE child SET v = v + 1",
                  "UPDATE [update] SET x = x + 1",
                  "UPDATE pv SET name = 'q' WHERE id = 2",
                  "UPDATE OR REPLACE parent SET id = 2 WHERE id = 1",
                  "UPDATE parent SET name = 'w' WHERE id IN (SELECT x FROM a)",
                  "UPDATE parent SET name = (SELECT msg FROM log LIMIT 1)",
                  "UPDATE parent SET id = id + 100 WHERE id = 3",
                  "UPDATE nosuch SET a = 1",
                  "UPDATE parent SET nosuchcol = 1",
                  "UPDATE parent SET name = 'n' WHERE 0",
                  "UPDATE child SET v = (SELECT x FROM c ORDER BY x DESC LIMIT 1)",
                  "UPDATE [delete] SET z = z * 2 WHERE z IN (SELECT z FROM [delete])",
                  "UPDATE parent SET name = p.name FROM (SELECT 'f' AS name) AS p WHERE id = 2",
                  "UPDATE parent SET name = (SELECT group_concat(name) FROM "
                  "pragma_table_info('log'))",
                  "UPDATE parent SET name = name WHERE id = (SELECT count(*) FROM pragma_optimize)",
                  "UPDATE parent SET name = o.optimize FROM pragma_optimize(2) AS o",
                  "UPDATE parent SET name = (SELECT optimize(notes) FROM notes LIMIT 1)",
                  "UPDATE parent SET name = (SELECT integrity_check FROM pragma_integrity_check)",
                  "UPDATE parent SET name = (SELECT rtreecheck('boxes')) WHERE id = 1",
                  "UPDATE notes SET body = 'n9 red' WHERE rowid = 2",
                  "UPDATE docs SET body = 'd3 red' WHERE rowid = 2",
                  "UPDATE boxes SET x1 = x1 + 1 WHERE id = 1",
                  "UPDATE notes_segdir SET level = 3",
                  "UPDATE docs_data SET block = x'00'"}) +
             returning();
    }
    if (kind < 14) {
      return pick({"DELETE FROM parent WHERE id = 2", "DELETE FROM child WHERE v > 15",
                   "DELETE FROM [delete]", "DELETE FROM log",
                   "DELETE FROM parent WHERE id IN (SELECT x FROM a)", "DELETE FROM pv",
                   "DELETE FROM [select] WHERE rowid = 1", "DELETE FROM parent",
                   "DELETE FROM child WHERE id IN (SELECT x FROM c)", "DELETE FROM nosuch",
                   "DELETE FROM [update] WHERE x = (SELECT max(x) FROM [update])",
                   "DELETE FROM log WHERE id IN (SELECT 1 FROM pragma_optimize)",
                   "DELETE FROM notes WHERE notes MATCH 'blue'", "DELETE FROM boxes WHERE id = 2",
                   "DELETE FROM docs WHERE rowid = 1", "DELETE FROM notes_segdir",
                   "DELETE FROM boxes_node"}) +
             returning();
    }
    if (kind < 17) {
      return pick(
                 {"INSERT INTO log(msg) VALUES ('i')", "INSERT INTO [update](x) SELECT 5",
                  "INSERT OR REPLACE INTO parent VALUES (1, 'r')",
                  "REPLACE INTO parent VALUES (1, 'r')", "INSERT INTO parent(name) SELECT x FROM a",
                  "INSERT INTO pv(id, name) VALUES (9, 'v')", "INSERT INTO [delete] DEFAULT VALUES",
                  "INSERT INTO log(msg) SELECT name FROM parent ON CONFLICT DO NOTHING"}) +
             returning();
    }
    return pick({"CREATE TABLE z(a)", "DROP TABLE log", "PRAGMA user_version = 7",
                 "ATTACH 'gx.db' AS y", "VACUUM", "BEGIN", "SAVEPOINT s", "ANALYZE", "REINDEX",
                 "ALTER TABLE log ADD COLUMN w", "CREATE INDEX ix ON parent(name)",
                 "DROP TRIGGER parent_upd", "CREATE VIEW vv AS SELECT 1"});
  }

  // Small damage: a space dropped or replaced by a comment or a line comment,
  // or the case of everything changed.
  void mutate(std::string &s) {
    std::vector<size_t> spaces;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == ' ') spaces.push_back(i);
    }
    const int how = std::uniform_int_distribution<int>(0, 4)(rng_);
    if (how == 3) {
      for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return;
    }
    if (how == 4) {
      for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return;
    }
    if (spaces.empty()) return;
    const size_t at = spaces[std::uniform_int_distribution<size_t>(0, spaces.size() - 1)(rng_)];
    if (how == 0) s.erase(at, 1);
    if (how == 1) s.replace(at, 1, "/**/");
    if (how == 2) s.replace(at, 1, "\n--x\n");
  }

  std::mt19937 rng_;
};

// --- the oracle: the tests' own SQLite on a reference copy ---

// Top-level actions seen while compiling one statement. Work done inside a
// trigger or a view carries its name in `inner` and is not the statement's own.
struct Actions {
  bool active = false;
  bool update_or_delete = false;
  bool other_write = false;
  bool running = false;  // set for a run instead of a compile
  bool write_while_running = false;
};

int oracle_authorizer(void *arg, int action, const char *a1, const char *, const char *,
                      const char *inner) {
  auto *seen = static_cast<Actions *>(arg);
  if (!seen->active) return SQLITE_OK;
  if (seen->running) {
    // What virtual tables and pragmas compile while the statement runs: their
    // row changes are the statement's own, the rest is not.
    const bool writes =
        (action == SQLITE_PRAGMA && std::strcmp(a1, "optimize") == 0) ||
        (action != SQLITE_INSERT && action != SQLITE_UPDATE && action != SQLITE_DELETE &&
         action != SQLITE_PRAGMA && action != SQLITE_READ && action != SQLITE_SELECT &&
         action != SQLITE_FUNCTION && action != SQLITE_RECURSIVE);
    if (writes) seen->write_while_running = true;
    return SQLITE_OK;
  }
  if (inner != nullptr) return SQLITE_OK;
  switch (action) {
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      seen->update_or_delete = true;
      break;
    case SQLITE_INSERT:
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_DROP_VTABLE:
    case SQLITE_ALTER_TABLE:
    case SQLITE_ANALYZE:
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_REINDEX:
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      seen->other_write = true;
      break;
    default:
      break;
  }
  return SQLITE_OK;
}

struct Compiled {
  bool prepared = false;  // compiled without error
  bool empty = false;     // nothing but noise before the first statement's end
  bool readonly = false;
  Actions actions;
  std::string error;  // SQLite's message when it did not compile
};

class Reference {
 public:
  explicit Reference(const std::string &path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &ro_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(ro_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_set_authorizer(db_, oracle_authorizer, &actions_);
  }
  ~Reference() {
    sqlite3_close(ro_);
    sqlite3_close(db_);
  }
  Reference(const Reference &) = delete;
  Reference &operator=(const Reference &) = delete;

  Compiled compile(const std::string &sql) {
    Compiled c;
    sqlite3_stmt *stmt = nullptr;
    // Virtual tables compile statements of their own when they connect, at
    // the first compile that names them; only the second shows the text's own.
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
    sqlite3_finalize(stmt);
    stmt = nullptr;
    actions_ = Actions{true};
    const int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
    c.actions = actions_;
    actions_.active = false;
    c.prepared = rc == SQLITE_OK;
    if (!c.prepared) c.error = sqlite3_errmsg(db_);
    c.empty = c.prepared && stmt == nullptr;
    c.readonly = stmt != nullptr && sqlite3_stmt_readonly(stmt);
    sqlite3_finalize(stmt);
    return c;
  }

  // Runs a statement to its end, at most `cap` rows, on the writable
  // connection or (read_only) the read-only one. Returns SQLite's last result
  // code; rows, changes and message describe the run, and wrote_aside whether
  // it asked for more than row changes while it ran.
  int run(const std::string &sql, bool read_only, int cap, int &rows, int &changes,
          std::string &error, bool &wrote_aside) {
    sqlite3 *db = read_only ? ro_ : db_;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db);
      return SQLITE_ERROR;
    }
    rows = 0;
    actions_ = Actions{true};
    actions_.running = true;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW && ++rows < cap) {
    }
    wrote_aside = actions_.write_while_running;
    actions_.active = false;
    changes = sqlite3_changes(db);
    sqlite3_finalize(stmt);
    error = sqlite3_errmsg(db);
    return rc;
  }

  void exec(const char *sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

  // The straightforward description, as malloc'd text or NULL.
  char *describe(const std::string &sql, int32_t cls) {
    return baseline::describe(db_, sql.c_str(), cls);
  }

  std::string checksum() {
    sqlite3_stmt *stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, kChecksum, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char *t = sqlite3_column_text(stmt, 0);
      out = t != nullptr ? reinterpret_cast<const char *>(t) : "";
    } else {
      ADD_FAILURE() << "reference checksum: " << sqlite3_errmsg(db_);
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3 *db_ = nullptr;
  sqlite3 *ro_ = nullptr;
  Actions actions_;
};

// --- the library side ---

bool same_but_case(const std::string &a, const std::string &b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// A member of a page's first row, or of the page itself.
std::string page_member(const std::string &json, const char *key, bool in_first_row) {
  yyjson_doc *doc = yyjson_read(json.data(), json.size(), 0);
  yyjson_val *root = yyjson_doc_get_root(doc);
  yyjson_val *from = in_first_row ? yyjson_arr_get_first(yyjson_obj_get(root, "rows")) : root;
  yyjson_val *v = yyjson_obj_get(from, key);
  std::string out = yyjson_is_str(v)   ? yyjson_get_str(v)
                    : yyjson_is_int(v) ? std::to_string(yyjson_get_sint(v))
                                       : "<missing " + std::string(key) + ">";
  yyjson_doc_free(doc);
  return out;
}

class Library {
 public:
  Library(std::string base, std::string path) : base_(std::move(base)), path_(std::move(path)) {
    restore();
  }
  ~Library() { sqlr_close(h_); }
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;

  int32_t handle() const { return h_; }

  // Read through the library's own writable handle.
  std::string checksum() const {
    char *text = sqlr_query(h_, kChecksum, 0, -1);
    if (text == nullptr) {
      ADD_FAILURE() << "library checksum: " << sqlr_last_error();
      return "";
    }
    const std::string json = fixture::take(text);
    return page_member(json, "sum", true);
  }

  // Back to the base contents: a fresh copy, opened again.
  void restore() {
    sqlr_close(h_);
    std::filesystem::copy_file(base_, path_, std::filesystem::copy_options::overwrite_existing);
    reopen();
  }

 private:
  void reopen() {
    h_ = sqlr_open(path_.c_str(), 1);
    ASSERT_GE(h_, 0) << sqlr_last_error();
  }

  std::string base_, path_;
  int32_t h_ = -1;
};

struct Counts {
  int texts = 0;
  int by_class[4] = {};
  int query_admitted = 0;         // sqlr_query gave a page
  int query_second_gate = 0;      // class 1, compiled, refused as not read-only
  int exec_admitted = 0;          // sqlr_exec returned a count
  int exec_second_gate = 0;       // class 2 or 3, compiled, refused after compiling
  int exec_failed_in_sqlite = 0;  // admitted, but SQLite stopped it (constraints)
  int exec_refused_running = 0;   // admitted, but it asked for a write aside while it ran
  int changed = 0;                // the database differed afterwards
  int described = 0;              // sqlr_describe answered
};

TEST(GateDifferential, GatesAgreeWithOracle) {
  const std::string base = fixture::make_db("gate_base.db", kScript);
  const std::string ref_path = fixture::temp_dir() + "/gate_ref.db";
  std::filesystem::copy_file(base, ref_path, std::filesystem::copy_options::overwrite_existing);
  Reference ref(ref_path);
  Library lib(base, fixture::temp_dir() + "/gate_lib.db");
  const std::string base_sum = ref.checksum();
  ASSERT_EQ(lib.checksum(), base_sum);

  Generator gen(0x6a7e5eed);
  Counts n;
  int reported = 0;
  auto report = [&](const std::string &sql, const std::string &what) {
    if (reported++ < 25) ADD_FAILURE() << what << "\n  text: " << sql;
  };

  for (int i = 0; i < kTexts; ++i) {
    const std::string sql = gen.next();
    ++n.texts;
    const int32_t cls = sqlr_classify_sql(sql.c_str());
    ++n.by_class[cls & 3];
    const Compiled c = ref.compile(sql);

    // sqlr_describe: class 1 to 3 and compiled; the straightforward bytes;
    // and never a change.
    {
      char *text = sqlr_describe(lib.handle(), sql.c_str());
      const std::string msg = sqlr_last_error();
      const std::string got = text != nullptr ? fixture::take(text) : "<null: " + msg + ">";
      if (cls == SQLR_SQL_REJECT || (c.prepared && c.empty)) {
        if (msg != kDescribeRejected) report(sql, "describe should be refused, got: " + got);
      } else if (!c.prepared) {
        if (msg != "prepare failed: " + c.error) report(sql, "describe prepare message: " + got);
      } else {
        char *floor = ref.describe(sql, cls);
        const std::string want = floor != nullptr ? floor : "<null: failed to serialize JSON>";
        std::free(floor);
        // SQLite names a pragma's table as the connection first met it
        // ("PRAGMA_OPTIMIZE" or "pragma_optimize"), and the two connections
        // have different pasts: only letter case may differ.
        if (!same_but_case(got, want)) {
          report(sql, "describe: " + got + "\n  straightforward: " + want);
        }
        if (text != nullptr) ++n.described;
        if (lib.checksum() != base_sum) {
          report(sql, "sqlr_describe changed the database");
          lib.restore();
        }
      }
    }

    // sqlr_query: class 1, compiled, read-only; and never a change.
    {
      const bool admit = cls == SQLR_SQL_READ && c.prepared && !c.empty && c.readonly;
      char *text = sqlr_query(lib.handle(), sql.c_str(), 0, -1);
      const std::string msg = sqlr_last_error();
      const std::string page = text != nullptr ? fixture::take(text) : "";
      if (text == nullptr && !is_catalogue_message(msg)) report(sql, "query message: " + msg);
      if (admit) {
        int rows = 0, changes = 0;
        std::string error;
        bool aside = false;
        const int rc = ref.run(sql, true, SQLR_MAX_ROWS + 1, rows, changes, error, aside);
        if (rc == SQLITE_DONE || rc == SQLITE_ROW) {
          if (text == nullptr) {
            report(sql, "query refused a read the oracle admits: " + msg);
          } else if (page_member(page, "returned", false) !=
                     std::to_string(std::min(rows, SQLR_MAX_ROWS))) {
            report(sql, "query page differs from the reference run: " + page.substr(0, 200));
          }
        } else if (text != nullptr || msg != "query failed: " + error) {
          report(sql, "query should fail with \"query failed: " + error + "\", got: " + msg);
        }
        if (text != nullptr) ++n.query_admitted;
      } else if (text != nullptr) {
        report(sql, "query admitted a text the oracle refuses: " + page.substr(0, 200));
      } else if (cls == SQLR_SQL_READ && !c.prepared) {
        if (msg != "prepare failed: " + c.error) report(sql, "query prepare message: " + msg);
      } else if (msg != kQueryRejected) {
        report(sql, "query refusal message: " + msg);
      } else if (cls == SQLR_SQL_READ) {
        ++n.query_second_gate;
      }
      if (lib.checksum() != base_sum) {
        report(sql, "sqlr_query changed the database");
        lib.restore();
      }
      // sqlr_query_params passes the same gates in the same order, whatever
      // its options (it has no parameter values to bind here).
      char *with = sqlr_query_params(lib.handle(), sql.c_str(), "", 0, -1, 15);
      const std::string with_msg = sqlr_last_error();
      fixture::take(with);
      // Only a page the writer refuses may come out otherwise: the options mend it.
      if (msg.rfind("failed to serialize JSON", 0) != 0 &&
          ((with == nullptr) != (text == nullptr) || (with == nullptr && with_msg != msg))) {
        report(sql, "query_params answers otherwise than query: " + with_msg + " / " + msg);
      }
      if (lib.checksum() != base_sum) {
        report(sql, "sqlr_query_params changed the database");
        lib.restore();
      }
    }

    // sqlr_exec: class 2 or 3, compiled, not read-only, a top-level UPDATE or
    // DELETE and no other top-level write; then it does what SQLite does.
    int32_t exec_got;
    std::string exec_msg, exec_after;
    {
      const bool classified = cls == SQLR_SQL_UPDATE || cls == SQLR_SQL_DELETE;
      const bool admit = classified && c.prepared && !c.empty && !c.readonly &&
                         c.actions.update_or_delete && !c.actions.other_write;
      const int32_t got = sqlr_exec(lib.handle(), sql.c_str());
      const std::string msg = sqlr_last_error();
      if (got < 0 && !is_catalogue_message(msg)) report(sql, "exec message: " + msg);
      const std::string after = lib.checksum();
      exec_got = got;
      exec_msg = msg;
      exec_after = after;
      if (admit) {
        int rows = 0, changes = 0;
        std::string error;
        bool aside = false;
        ref.exec("BEGIN");
        const int rc = ref.run(sql, false, INT32_MAX, rows, changes, error, aside);
        const std::string ref_after = aside ? base_sum : ref.checksum();
        ref.exec("ROLLBACK");
        if (aside) {
          ++n.exec_refused_running;
          if (got != -1 || msg != kExecRejected) {
            report(sql, "exec should be refused for what it runs, got: " + msg);
          }
        } else if (rc == SQLITE_DONE) {
          if (got != changes)
            report(sql, "exec returned " + std::to_string(got) + ", SQLite changed " +
                            std::to_string(changes) + " (" + msg + ")");
        } else {
          ++n.exec_failed_in_sqlite;
          if (got != -1 || msg != "exec failed: " + error) {
            report(sql, "exec should fail with \"exec failed: " + error + "\", got: " + msg);
          }
        }
        if (after != ref_after) report(sql, "exec left other contents than SQLite run directly");
        if (got >= 0) ++n.exec_admitted;
      } else {
        if (got >= 0) report(sql, "exec admitted a text the oracle refuses");
        if (after != base_sum) report(sql, "a refused exec changed the database");
        if (classified && !c.prepared) {
          if (msg != "prepare failed: " + c.error) report(sql, "exec prepare message: " + msg);
        } else if (msg != kExecRejected) {
          report(sql, "exec refusal message: " + msg);
        } else if (classified) {
          ++n.exec_second_gate;
        }
      }
      if (after != base_sum) {
        ++n.changed;
        lib.restore();
      }
    }

    // sqlr_exec_params without values, from the same contents: sqlr_exec's
    // answer, message and change.
    {
      const int32_t got = sqlr_exec_params(lib.handle(), sql.c_str(), i % 2 == 0 ? nullptr : "");
      const std::string msg = sqlr_last_error();
      const std::string after = lib.checksum();
      if (got != exec_got || msg != exec_msg || after != exec_after) {
        report(sql, "exec_params without values answered " + std::to_string(got) + " (" + msg +
                        "), sqlr_exec " + std::to_string(exec_got) + " (" + exec_msg + ")" +
                        (after != exec_after ? ", and left other contents" : ""));
      }
      if (after != base_sum) lib.restore();
    }
  }

  std::cout << "differential: " << n.texts << " texts (class 0/1/2/3: " << n.by_class[0] << "/"
            << n.by_class[1] << "/" << n.by_class[2] << "/" << n.by_class[3] << "); query answered "
            << n.query_admitted << ", refused after compiling " << n.query_second_gate
            << "; exec counted " << n.exec_admitted << ", refused after compiling "
            << n.exec_second_gate << ", refused while running " << n.exec_refused_running
            << ", stopped by SQLite " << n.exec_failed_in_sqlite << "; database changed by "
            << n.changed << "; described " << n.described << "\n";
  // The generator reaches every road.
  EXPECT_GT(n.query_admitted, 100);
  EXPECT_GT(n.query_second_gate, 10);
  EXPECT_GT(n.exec_second_gate, 10);
  EXPECT_GT(n.changed, 100);
  EXPECT_GT(n.exec_failed_in_sqlite, 10);
  EXPECT_GT(n.exec_refused_running, 10);
  EXPECT_GT(n.described, 1000);
}

}  // namespace
