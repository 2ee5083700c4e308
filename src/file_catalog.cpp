// The catalog: one call that describes a whole file. The facts of its header
// and of the files beside it, every table, view and virtual table with its
// columns, keys, indexes and triggers, what in the schema runs code, and
// row counts (and sizes, and a quick check) within a budget
// (catalog_counts.cpp), all read in one read transaction, so that the answer
// is of one moment of the file.
//
// Names are the file's, so none is ever spliced into SQL: the pragmas are
// table-valued functions with the name bound, and the few statements that
// must name a table quote it as an identifier ("%w").
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "codes.h"
#include "json_text.h"
#include "error.h"
#include "file_catalog.h"
#include "messages.h"
#include "sqlite_internals.h"
#include "stop.h"

namespace {

using sqlr::Answer;
using sqlr::Catalog;
using sqlr::Kind;
using sqlr::Object;

const char *column_text(sqlite3_stmt *stmt, int i) {
  return reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
}

// The read transaction the whole answer comes from. Ended with a COMMIT,
// which leaves a cursor of the handle reading where a ROLLBACK would abort
// it; after a failure the frame has set its message by then, so the COMMIT
// cannot touch it.
class Snapshot {
 public:
  Snapshot() = default;
  ~Snapshot() { end(); }
  Snapshot(const Snapshot &) = delete;
  Snapshot &operator=(const Snapshot &) = delete;

  bool begin(sqlr::Frame &frame) {
    // Autocommit is on between operations; nothing the library runs leaves
    // a transaction open, but a handle found inside one keeps it.
    if (sqlite3_get_autocommit(frame.db()) == 0) return true;
    if (sqlite3_exec(frame.db(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return sqlr::fail_compile(frame);
    }
    db_ = frame.db();
    return true;
  }
  void end() {
    if (db_ == nullptr) return;
    // A cancel that came as the call failed must not stop its COMMIT, which
    // would leave the handle inside the transaction.
    sqlr_sqlite_forget_interrupt(db_);
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    db_ = nullptr;
  }

 private:
  sqlite3 *db_ = nullptr;
};

// The statements the description reads with, compiled once for every table.
// Each is reset as soon as its rows are read, so that finalizing it never
// touches the connection's message: a failure's message stays the failing
// statement's until the frame reports it.
struct Statements {
  sqlr::Stmt objects, columns, index_list, index_columns, foreign_keys, triggers, file;

  sqlr::Stmt *all[7] = {&objects,      &columns,  &index_list, &index_columns,
                        &foreign_keys, &triggers, &file};
  void finalize_all() {
    for (sqlr::Stmt *s : all) s->finalize();
  }
};

// What kind each is, its root page and its flags come from the schema SQLite
// parsed (sqlr_sqlite_table_facts); its text only for its CHECK constraints.
constexpr const char *kObjectsSql =
    "SELECT name, sql FROM sqlite_schema WHERE type IN ('table','view') "
    "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'";
constexpr const char *kColumnsSql =
    "SELECT cid, name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?1)";
constexpr const char *kIndexListSql =
    "SELECT name, \"unique\", origin, partial FROM pragma_index_list(?1)";
constexpr const char *kIndexColumnsSql =
    "SELECT cid, name, \"desc\", coll FROM pragma_index_xinfo(?1) WHERE key = 1";
constexpr const char *kForeignKeysSql =
    "SELECT id, \"table\", \"from\", \"to\", on_update, on_delete, match "
    "FROM pragma_foreign_key_list(?1)";
constexpr const char *kTriggersSql = "SELECT name FROM sqlite_schema WHERE type = 'trigger'";
constexpr const char *kFileSql =
    "SELECT * FROM pragma_page_size, pragma_page_count, pragma_freelist_count, pragma_encoding, "
    "pragma_journal_mode, pragma_auto_vacuum, pragma_user_version, pragma_application_id";
// SQLite's statistics tables, which steer its planner.
constexpr const char *kStatsSql =
    "SELECT name FROM sqlite_schema WHERE type = 'table' AND name IN "
    "('sqlite_stat1','sqlite_stat2','sqlite_stat3','sqlite_stat4') ORDER BY name";

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c >= 0x80;
}

// The end of the quoted text (string or identifier) that starts at p.
const char *skip_quoted(const char *p) {
  const char close = *p == '[' ? ']' : *p;
  for (++p; *p != '\0'; ++p) {
    if (*p != close) continue;
    if (close != ']' && p[1] == close) {
      ++p;  // a doubled quote stands for itself
      continue;
    }
    return p + 1;
  }
  return p;
}

// The end of a comment starting at p, or p when none starts there.
const char *skip_comment(const char *p) {
  if (p[0] == '-' && p[1] == '-') {
    while (*p != '\0' && *p != '\n') ++p;
    return p;
  }
  if (p[0] == '/' && p[1] == '*') {
    const char *end = std::strstr(p + 2, "*/");
    return end != nullptr ? end + 2 : p + std::strlen(p);
  }
  return p;
}

bool word_is(const char *w, size_t n, const char *keyword) {
  return std::strlen(keyword) == n && sqlite3_strnicmp(w, keyword, static_cast<int>(n)) == 0;
}

// SQLite keeps a file's CHECK constraints only on a connection that may
// write it, so on a read-only handle no compile shows what they call: the
// names called inside CHECK(...) of a table's text are read from the text,
// every word followed by "(" there that is not one of the keywords that
// take a parenthesis. found(name, length) is told each; whether any CHECK
// was met.
template <typename Found>
bool scan_checks(const char *sql, Found found) {
  static constexpr const char *kNotCalls[] = {"in", "cast", "exists", "not", "and", "or"};
  bool any = false;
  int depth = -1;  // the parenthesis depth inside a CHECK, -1 outside
  int level = 0;
  const char *p = sql;
  while (p != nullptr && *p != '\0') {
    const char *after = skip_comment(p);
    if (after != p) {
      p = after;
      continue;
    }
    const char c = *p;
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      p = skip_quoted(p);
      continue;
    }
    if (c == '(') {
      ++level;
      ++p;
      continue;
    }
    if (c == ')') {
      if (depth >= 0 && level == depth) depth = -1;
      --level;
      ++p;
      continue;
    }
    if (!is_word_byte(static_cast<unsigned char>(c))) {
      ++p;
      continue;
    }
    const char *w = p;
    while (is_word_byte(static_cast<unsigned char>(*p))) ++p;
    const size_t n = static_cast<size_t>(p - w);
    const char *next = p;
    while (*next == ' ' || *next == '\t' || *next == '\n' || *next == '\r') ++next;
    if (*next != '(') continue;
    if (depth < 0) {
      if (word_is(w, n, "check")) {
        any = true;
        depth = level + 1;
      }
      continue;
    }
    bool call = !(w[0] >= '0' && w[0] <= '9');
    for (const char *k : kNotCalls) call = call && !word_is(w, n, k);
    if (call) found(w, n);
  }
  return any;
}

class Describer {
 public:
  explicit Describer(Catalog &c) : c_(c), a_(c.answer) {}

  // The description, up to the counts. False with the frame ended and the
  // message set.
  bool run(yyjson_mut_val *file) {
    if (!prepare_all()) return false;
    if (!file_facts(file) || !list_objects() || !read_objects() || !read_triggers()) return false;
    st_.finalize_all();
    place_shadow_tables();
    return code_warnings() && statistics_warning();
  }

 private:
  bool prepare_all() {
    struct Text {
      sqlr::Stmt *stmt;
      const char *sql;
    };
    const Text texts[] = {{&st_.objects, kObjectsSql},           {&st_.columns, kColumnsSql},
                          {&st_.index_list, kIndexListSql},      {&st_.index_columns, kIndexColumnsSql},
                          {&st_.foreign_keys, kForeignKeysSql},
                          {&st_.triggers, kTriggersSql},         {&st_.file, kFileSql}};
    for (const Text &t : texts) {
      if (t.stmt->prepare(c_.frame.db(), t.sql) != SQLITE_OK) {
        st_.finalize_all();
        return sqlr::fail_compile(c_.frame);
      }
    }
    return true;
  }

  // A failed step of s: the others are finalized first (each is reset, so
  // the connection keeps s's message), then s goes to the frame, which ends
  // it and reports it.
  sqlr::Failure fail_step(sqlr::Stmt &s, int rc) {
    sqlite3_stmt *failed = s.release();
    st_.finalize_all();
    c_.frame.adopt_stmt(failed);
    return c_.frame.fail_step(rc, MSG_CATALOG_STEP);
  }

  // Whether a failed step of one object's pragma is SQLite refusing that
  // object (a view it cannot compile under the untrusted schema, a module it
  // lacks) rather than a failure of the call; the refusal becomes a warning.
  bool refused(sqlr::Stmt &s, int rc, Object &o) {
    if ((rc & 0xff) != SQLITE_ERROR || sqlr::operation_stopped()) return false;
    if (!o.code_refused) {
      yyjson_mut_val *w = c_.warn("refused", o.name);
      a_.add(w, "type", a_.text(kind_name(o.kind)));
      a_.add(w, "reason", a_.text(sqlite3_errmsg(c_.frame.db())));
      o.code_refused = true;
    }
    sqlite3_reset(s.get());
    return true;
  }

  static const char *kind_name(Kind k) {
    switch (k) {
      case Kind::view:
        return "view";
      case Kind::virtual_table:
        return "virtual";
      case Kind::shadow:
        return "shadow";
      case Kind::table:
        break;
    }
    return "table";
  }

  // The formats whose own standards put an id in the header's
  // application_id: GeoPackage (OGC: "GPKG" since 1.2, with the version in
  // user_version, "GP10" and "GP11" before) and MBTiles ("MPBX", its 1.3).
  void add_format(yyjson_mut_val *file, int64_t application_id, int64_t user_version) {
    char version[32];
    const char *name = nullptr;
    version[0] = '\0';
    switch (static_cast<uint32_t>(application_id)) {
      case 0x47504B47u:  // "GPKG"
        name = "GeoPackage";
        if (user_version > 0) {
          std::snprintf(version, sizeof version, "%lld.%lld.%lld",
                        static_cast<long long>(user_version / 10000),
                        static_cast<long long>(user_version / 100 % 100),
                        static_cast<long long>(user_version % 100));
        }
        break;
      case 0x47503130u:  // "GP10"
        name = "GeoPackage";
        std::snprintf(version, sizeof version, "1.0");
        break;
      case 0x47503131u:  // "GP11"
        name = "GeoPackage";
        std::snprintf(version, sizeof version, "1.1");
        break;
      case 0x4D504258u:  // "MPBX"
        name = "MBTiles";
        break;
      default:
        break;
    }
    if (name == nullptr) {
      a_.add(file, "format", a_.null());
      return;
    }
    yyjson_mut_val *format = a_.object();
    a_.add(format, "name", a_.text(name));
    a_.add(format, "version", version[0] != '\0' ? a_.text(version) : a_.null());
    a_.add(file, "format", format);
  }

  // A file beside the database: its size, or -1 when there is none.
  static int64_t sidecar_bytes(const char *path, const char *suffix) {
    char name[4096];
    const int n = std::snprintf(name, sizeof name, "%s%s", path, suffix);
    struct stat st;
    if (n < 0 || static_cast<size_t>(n) >= sizeof name || stat(name, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
  }

  // Whether a rollback journal begins with the header of one a write left
  // behind: SQLite zeroes or truncates it when the write ends.
  static bool journal_live(const char *path) {
    static constexpr unsigned char kMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
    char name[4096];
    const int n = std::snprintf(name, sizeof name, "%s-journal", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof name) return false;
    FILE *f = std::fopen(name, "rb");
    if (f == nullptr) return false;
    unsigned char head[8];
    const bool live = std::fread(head, 1, sizeof head, f) == sizeof head &&
                      std::memcmp(head, kMagic, sizeof kMagic) == 0;
    std::fclose(f);
    return live;
  }

  bool file_facts(yyjson_mut_val *file) {
    sqlite3_stmt *s = st_.file.get();
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW) return fail_step(st_.file, rc);
    const int64_t page_size = sqlite3_column_int64(s, 0);
    const int64_t page_count = sqlite3_column_int64(s, 1);
    const int64_t freelist = sqlite3_column_int64(s, 2);
    const int64_t auto_vacuum = sqlite3_column_int64(s, 5);
    const int64_t user_version = sqlite3_column_int64(s, 6);
    const int64_t application_id = sqlite3_column_int64(s, 7);
    c_.page_size = page_size;
    const char *path = sqlite3_db_filename(c_.frame.db(), "main");
    struct stat st;
    const int64_t file_bytes =
        path != nullptr && stat(path, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    a_.add(file, "page_size", a_.integer(page_size));
    a_.add(file, "page_count", a_.integer(page_count));
    a_.add(file, "freelist_pages", a_.integer(freelist));
    a_.add(file, "file_bytes", file_bytes >= 0 ? a_.integer(file_bytes) : a_.null());
    a_.add(file, "encoding", a_.text_or_null(column_text(s, 3)));
    a_.add(file, "journal_mode", a_.text_or_null(column_text(s, 4)));
    const char *const kVacuum[] = {"none", "full", "incremental"};
    a_.add(file, "auto_vacuum",
           auto_vacuum >= 0 && auto_vacuum <= 2 ? a_.text(kVacuum[auto_vacuum]) : a_.null());
    a_.add(file, "user_version", a_.integer(user_version));
    a_.add(file, "application_id", a_.integer(application_id));
    add_format(file, application_id, user_version);
    a_.add(file, "schema_format", a_.integer(sqlr_sqlite_schema_format(c_.frame.db())));
    sqlite3_reset(s);

    // The files beside it, which a read-only or immutable handle leaves as
    // they are.
    const int64_t wal = path != nullptr ? sidecar_bytes(path, "-wal") : -1;
    const int64_t journal = path != nullptr ? sidecar_bytes(path, "-journal") : -1;
    const bool live = journal > 0 && journal_live(path);
    yyjson_mut_val *w = wal >= 0 ? a_.object() : a_.null();
    if (wal >= 0) a_.add(w, "bytes", a_.integer(wal));
    a_.add(file, "wal", w);
    yyjson_mut_val *j = journal >= 0 ? a_.object() : a_.null();
    if (journal >= 0) {
      a_.add(j, "bytes", a_.integer(journal));
      a_.add(j, "hot", a_.boolean(live));
    }
    a_.add(file, "journal", j);

    if (wal > 0) {
      yyjson_mut_val *warning = c_.warn("wal", nullptr);
      a_.add(warning, "bytes", a_.integer(wal));
    }
    if (live) {
      yyjson_mut_val *warning = c_.warn("hot_journal", nullptr);
      a_.add(warning, "bytes", a_.integer(journal));
    }
    if (page_count > 0 && freelist * 2 > page_count) {
      yyjson_mut_val *warning = c_.warn("freelist", nullptr);
      a_.add(warning, "freelist_pages", a_.integer(freelist));
      a_.add(warning, "page_count", a_.integer(page_count));
    }
    return true;
  }

  bool list_objects() {
    sqlite3_stmt *s = st_.objects.get();
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const char *name = column_text(s, 0);
      sqlr_table_facts facts;
      if (name == nullptr || !sqlr_sqlite_table_facts(c_.frame.db(), name, &facts)) continue;
      Object o;
      yyjson_mut_val *copy = a_.text(name);
      if (copy == nullptr) break;
      o.name = yyjson_mut_get_str(copy);
      o.kind = facts.view            ? Kind::view
               : facts.virtual_table ? Kind::virtual_table
               : facts.shadow        ? Kind::shadow
                                     : Kind::table;
      o.without_rowid = facts.without_rowid != 0;
      o.strict = facts.strict != 0;
      o.root = facts.root;
      o.checks = facts.checks != 0;
      if (o.kind == Kind::virtual_table) {
        yyjson_mut_val *module = a_.text(facts.module);
        if (module == nullptr) break;
        o.module = yyjson_mut_get_str(module);
      }
      const char *create = column_text(s, 1);
      if (create != nullptr && o.kind == Kind::table) {
        o.calls = a_.array();
        o.checks = scan_checks(create, [&](const char *w, size_t n) { add_name(o, w, n); }) || o.checks;
      }
      if (!c_.objects.push(o)) break;
      if (a_.over_cap()) break;
    }
    if (rc == SQLITE_ROW) {
      sqlite3_reset(s);
      return a_.over_cap() ? c_.frame.fail(MSG_JSON_TOO_LARGE) : fail_memory();
    }
    if (rc != SQLITE_DONE) return fail_step(st_.objects, rc);
    sqlite3_reset(s);
    // The order of sqlr_tables: by the bytes of the UTF-8 names, which in a
    // UTF-16 file are not the order SQLite stores.
    std::sort(c_.objects.begin(), c_.objects.end(),
              [](const Object &x, const Object &y) { return std::strcmp(x.name, y.name) < 0; });
    return true;
  }

  sqlr::Failure fail_memory() {
    st_.finalize_all();
    char text[SQLR_ERR_CAP];
    std::snprintf(text, sizeof text, MSG_CATALOG_STEP, sqlite3_errstr(SQLITE_NOMEM));
    return c_.frame.fail_coded(SQLR_ERR_NOMEM, text);
  }

  int32_t find(const char *name) {
    Object *end = c_.objects.end();
    Object *at = std::lower_bound(c_.objects.begin(), end, name, [](const Object &o, const char *n) {
      return std::strcmp(o.name, n) < 0;
    });
    return at != end && std::strcmp(at->name, name) == 0
               ? static_cast<int32_t>(at - c_.objects.begin())
               : -1;
  }

  bool read_objects() {
    for (size_t i = 0; i < c_.objects.size(); ++i) {
      Object &o = c_.objects[i];
      o.columns = a_.array();
      o.primary_key = a_.array();
      o.foreign_keys = a_.array();
      o.indexes = a_.array();
      o.triggers = a_.array();
      if (o.kind != Kind::view && o.kind != Kind::virtual_table) {
        sqlr::Tree own;
        own.object = static_cast<int32_t>(i);
        own.root = o.root;
        own.index = o.without_rowid;
        own.full = true;
        own.own = true;
        o.first_tree = static_cast<int32_t>(c_.trees.size());
        if (!c_.trees.push(own)) return fail_memory();
        o.trees = 1;
      }
      if (!read_columns(o) || !read_indexes(o, static_cast<int32_t>(i)) || !read_foreign_keys(o)) {
        return false;
      }
      if (a_.lost) return fail_memory();
      if (a_.over_cap()) {
        st_.finalize_all();
        return c_.frame.fail(MSG_JSON_TOO_LARGE);
      }
    }
    return true;
  }

  struct Key {
    int64_t pk;
    const char *name;
  };

  bool read_columns(Object &o) {
    sqlite3_stmt *s = st_.columns.get();
    sqlite3_bind_text(s, 1, o.name, -1, SQLITE_STATIC);
    sqlr::Grow<Key> keys;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      yyjson_mut_val *col = a_.object();
      yyjson_mut_val *name = a_.text_or_null(column_text(s, 1));
      const char *dflt = column_text(s, 4);
      const int64_t pk = sqlite3_column_int64(s, 5);
      const int64_t hidden = sqlite3_column_int64(s, 6);
      a_.add(col, "cid", a_.integer(sqlite3_column_int64(s, 0)));
      a_.add(col, "name", name);
      a_.add(col, "type", a_.text(column_text(s, 2) != nullptr ? column_text(s, 2) : ""));
      a_.add(col, "notnull", a_.integer(sqlite3_column_int64(s, 3)));
      a_.add(col, "dflt_value", a_.text_or_null(dflt));
      a_.add(col, "pk", a_.integer(pk));
      a_.add(col, "hidden", a_.integer(hidden));
      a_.append(o.columns, col);
      if (hidden == 2 || hidden == 3) o.generated = true;
      // A default in parentheses is an expression, evaluated by every insert.
      if (dflt != nullptr && std::strchr(dflt, '(') != nullptr) o.checks = true;
      if (pk > 0 && name != nullptr && !keys.push(Key{pk, yyjson_mut_get_str(name)})) {
        sqlite3_reset(s);
        return fail_memory();
      }
    }
    if (rc != SQLITE_DONE && !refused(st_.columns, rc, o)) return fail_step(st_.columns, rc);
    sqlite3_reset(s);
    std::sort(keys.begin(), keys.end(), [](const Key &x, const Key &y) { return x.pk < y.pk; });
    for (const Key &k : keys) a_.append(o.primary_key, a_.text(k.name));
    return true;
  }

  bool read_indexes(Object &o, int32_t object) {
    sqlite3_stmt *s = st_.index_list.get();
    sqlite3_bind_text(s, 1, o.name, -1, SQLITE_STATIC);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      yyjson_mut_val *idx = a_.object();
      yyjson_mut_val *name = a_.text_or_null(column_text(s, 0));
      const bool partial = sqlite3_column_int(s, 3) != 0;
      a_.add(idx, "name", name);
      a_.add(idx, "unique", a_.boolean(sqlite3_column_int(s, 1) != 0));
      a_.add(idx, "origin", a_.text_or_null(column_text(s, 2)));
      a_.add(idx, "partial", a_.boolean(partial));
      yyjson_mut_val *columns = a_.array();
      a_.add(idx, "columns", columns);
      a_.append(o.indexes, idx);
      if (name == nullptr) continue;
      const char *index_name = yyjson_mut_get_str(name);
      bool expressions = false;
      if (!read_index_columns(index_name, columns, &expressions)) return false;
      if (expressions || partial) o.expr_index = true;
      const uint32_t root = sqlr_sqlite_index_root(c_.frame.db(), index_name);
      // A WITHOUT ROWID table's primary key is the table's own b-tree.
      if (o.without_rowid && root == o.root) {
        o.pk_index = idx;
        continue;
      }
      if (root == 0 || o.kind == Kind::view || o.kind == Kind::virtual_table) continue;
      sqlr::Tree t;
      t.object = object;
      t.root = root;
      t.index = true;
      t.full = !partial;
      t.json = idx;
      if (!c_.trees.push(t)) {
        sqlite3_reset(s);
        return fail_memory();
      }
      ++o.trees;
    }
    if (rc != SQLITE_DONE && !refused(st_.index_list, rc, o)) return fail_step(st_.index_list, rc);
    sqlite3_reset(s);
    return true;
  }

  bool read_index_columns(const char *index, yyjson_mut_val *columns, bool *expressions) {
    sqlite3_stmt *s = st_.index_columns.get();
    sqlite3_bind_text(s, 1, index, -1, SQLITE_STATIC);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      yyjson_mut_val *col = a_.object();
      const int64_t cid = sqlite3_column_int64(s, 0);
      if (cid == -2) *expressions = true;
      a_.add(col, "cid", a_.integer(cid));
      a_.add(col, "name", a_.text_or_null(column_text(s, 1)));
      a_.add(col, "desc", a_.boolean(sqlite3_column_int(s, 2) != 0));
      a_.add(col, "coll", a_.text_or_null(column_text(s, 3)));
      a_.append(columns, col);
    }
    if (rc != SQLITE_DONE) return fail_step(st_.index_columns, rc);
    sqlite3_reset(s);
    return true;
  }

  bool read_foreign_keys(Object &o) {
    sqlite3_stmt *s = st_.foreign_keys.get();
    sqlite3_bind_text(s, 1, o.name, -1, SQLITE_STATIC);
    int rc;
    int64_t id = -1;
    yyjson_mut_val *from = nullptr, *to = nullptr;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      // One key's columns come in consecutive rows of the same id.
      if (from == nullptr || sqlite3_column_int64(s, 0) != id) {
        id = sqlite3_column_int64(s, 0);
        yyjson_mut_val *fk = a_.object();
        from = a_.array();
        to = a_.array();
        a_.add(fk, "id", a_.integer(id));
        a_.add(fk, "columns", from);
        a_.add(fk, "table", a_.text_or_null(column_text(s, 1)));
        a_.add(fk, "to", to);
        a_.add(fk, "on_update", a_.text_or_null(column_text(s, 4)));
        a_.add(fk, "on_delete", a_.text_or_null(column_text(s, 5)));
        a_.add(fk, "match", a_.text_or_null(column_text(s, 6)));
        a_.append(o.foreign_keys, fk);
      }
      a_.append(from, a_.text_or_null(column_text(s, 2)));
      a_.append(to, a_.text_or_null(column_text(s, 3)));
    }
    if (rc != SQLITE_DONE && !refused(st_.foreign_keys, rc, o)) {
      return fail_step(st_.foreign_keys, rc);
    }
    sqlite3_reset(s);
    return true;
  }

  bool read_triggers() {
    sqlite3_stmt *s = st_.triggers.get();
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const char *name = column_text(s, 0);
      char timing = 0, event = 0;
      const char *table = nullptr;
      if (name == nullptr ||
          !sqlr_sqlite_trigger_kind(c_.frame.db(), name, &timing, &event, &table) ||
          table == nullptr) {
        continue;
      }
      const int32_t at = find(table);
      if (at < 0) continue;
      Object &o = c_.objects[at];
      yyjson_mut_val *t = a_.object();
      a_.add(t, "name", a_.text(name));
      a_.add(t, "timing", a_.text(timing == 'A' ? "after" : timing == 'I' ? "instead of" : "before"));
      a_.add(t, "event", a_.text(event == 'I' ? "insert" : event == 'U' ? "update" : "delete"));
      a_.append(o.triggers, t);
      o.events |= event == 'I' ? sqlr::kInsert : event == 'U' ? sqlr::kUpdate : sqlr::kDelete;
    }
    if (rc != SQLITE_DONE) return fail_step(st_.triggers, rc);
    sqlite3_reset(s);
    return true;
  }

  // A shadow table belongs to the virtual table whose name is its own up to
  // its last "_", the rule SQLite itself uses.
  void place_shadow_tables() {
    for (Object &o : c_.objects) {
      if (o.kind != Kind::shadow) continue;
      const char *tail = std::strrchr(o.name, '_');
      if (tail == nullptr) continue;
      const size_t n = static_cast<size_t>(tail - o.name);
      char stack[256];
      char *prefix = n < sizeof stack ? stack : static_cast<char *>(std::malloc(n + 1));
      if (prefix == nullptr) continue;
      std::memcpy(prefix, o.name, n);
      prefix[n] = '\0';
      const int32_t at = find(prefix);
      if (prefix != stack) std::free(prefix);
      if (at >= 0 && c_.objects[at].kind == Kind::virtual_table) o.parent = at;
    }
  }

  // The statements whose compile holds what the schema makes SQLite run for
  // an object: reading a view (or a table with virtual generated columns),
  // and writing a table with triggers, CHECK constraints, expression
  // defaults, generated columns or expression indexes (or a view with
  // triggers). Nothing is run: EXPLAIN lists the compiled program, triggers
  // included.
  bool code_warnings() {
    for (Object &o : c_.objects) {
      if (o.code_refused || o.kind == Kind::virtual_table || o.kind == Kind::shadow) continue;
      const bool writes = o.kind == Kind::view
                              ? o.events != 0
                              : o.events != 0 || o.checks || o.generated || o.expr_index;
      if (o.kind != Kind::view && !writes) continue;
      if ((o.kind == Kind::view || o.generated) && !explain(o, "EXPLAIN SELECT * FROM \"%w\"")) {
        return false;
      }
      if (writes && !o.code_refused) {
        const bool view = o.kind == Kind::view;
        if ((!view || (o.events & sqlr::kInsert) != 0) &&
            !explain(o, "EXPLAIN INSERT INTO \"%w\" DEFAULT VALUES")) {
          return false;
        }
        if ((!view || (o.events & sqlr::kUpdate) != 0) && !explain_update(o)) return false;
        if ((o.events & sqlr::kDelete) != 0 && !explain(o, "EXPLAIN DELETE FROM \"%w\"")) {
          return false;
        }
      }
      if (o.called > 0 && !o.code_refused) {
        yyjson_mut_val *w = c_.warn("functions", o.name);
        a_.add(w, "type", a_.text(kind_name(o.kind)));
        a_.add(w, "functions", o.calls);
      }
      if (a_.lost) return fail_memory();
    }
    return true;
  }

  bool explain_update(Object &o) {
    sqlite3_str *sql = sqlite3_str_new(c_.frame.db());
    sqlite3_str_appendf(sql, "EXPLAIN UPDATE \"%w\" SET ", o.name);
    bool first = true;
    yyjson_mut_arr_iter it = yyjson_mut_arr_iter_with(o.columns);
    yyjson_mut_val *col;
    while ((col = yyjson_mut_arr_iter_next(&it)) != nullptr) {
      const char *name = yyjson_mut_get_str(yyjson_mut_obj_get(col, "name"));
      if (name == nullptr || yyjson_mut_get_sint(yyjson_mut_obj_get(col, "hidden")) != 0) continue;
      sqlite3_str_appendf(sql, "%s\"%w\"=\"%w\"", first ? "" : ",", name, name);
      first = false;
    }
    char *text = sqlite3_str_finish(sql);
    if (text == nullptr) return fail_memory();
    const bool ok = first || explain_text(o, text);
    sqlite3_free(text);
    return ok;
  }

  bool explain(Object &o, const char *fmt) {
    char *text = sqlite3_mprintf(fmt, o.name);
    if (text == nullptr) return fail_memory();
    const bool ok = explain_text(o, text);
    sqlite3_free(text);
    return ok;
  }

  // Compiles sql through the frame and adds the functions its program calls
  // to the object's.
  bool explain_text(Object &o, const char *sql) {
    if (c_.frame.prepare(sql) != SQLITE_OK) {
      const int rc = sqlite3_errcode(c_.frame.db());
      if ((rc & 0xff) == SQLITE_ERROR && !sqlr::operation_stopped()) {
        sqlr::Stmt none;
        refused(none, rc, o);
        return true;
      }
      return sqlr::fail_compile(c_.frame);
    }
    sqlite3_stmt *s = c_.frame.stmt();
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const char *op = column_text(s, 1);
      const char *p4 = column_text(s, 5);
      if (op == nullptr || p4 == nullptr || !calls_function(op)) continue;
      const char *paren = std::strchr(p4, '(');
      const size_t n = paren != nullptr ? static_cast<size_t>(paren - p4) : std::strlen(p4);
      add_name(o, p4, n);
    }
    if (rc != SQLITE_DONE) return c_.frame.fail_step(rc, MSG_CATALOG_STEP);
    sqlite3_reset(s);
    return true;
  }

  static constexpr size_t kMaxFunctions = 32;

  // Adds a function's name to what the object calls, once.
  void add_name(Object &o, const char *name, size_t n) {
    if (o.calls == nullptr) o.calls = a_.array();
    if (n == 0 || o.called >= kMaxFunctions || has_name(o.calls, name, n)) return;
    a_.append(o.calls, yyjson_mut_strncpy(a_.doc, name, n));
    a_.bytes += static_cast<int64_t>(n) + 8;
    ++o.called;
  }

  static bool calls_function(const char *op) {
    static constexpr const char *kOps[] = {"Function", "PureFunc", "AggStep",   "AggStep1",
                                           "AggValue", "AggFinal", "AggInverse"};
    for (const char *k : kOps) {
      if (std::strcmp(op, k) == 0) return true;
    }
    return false;
  }

  static bool has_name(yyjson_mut_val *names, const char *name, size_t n) {
    yyjson_mut_arr_iter it = yyjson_mut_arr_iter_with(names);
    yyjson_mut_val *v;
    while ((v = yyjson_mut_arr_iter_next(&it)) != nullptr) {
      if (yyjson_mut_get_len(v) == n && std::memcmp(yyjson_mut_get_str(v), name, n) == 0) {
        return true;
      }
    }
    return false;
  }

  bool statistics_warning() {
    if (c_.frame.prepare(kStatsSql) != SQLITE_OK) return sqlr::fail_compile(c_.frame);
    sqlite3_stmt *s = c_.frame.stmt();
    yyjson_mut_val *tables = nullptr;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      if (tables == nullptr) {
        yyjson_mut_val *w = c_.warn("statistics", nullptr);
        tables = a_.array();
        a_.add(w, "tables", tables);
      }
      a_.append(tables, a_.text_or_null(column_text(s, 0)));
    }
    if (rc != SQLITE_DONE) return c_.frame.fail_step(rc, MSG_CATALOG_STEP);
    sqlite3_reset(s);
    return true;
  }

  Catalog &c_;
  Answer &a_;
  Statements st_;
};

yyjson_mut_val *size_of(Catalog &c, const sqlr::Tree &t) {
  Answer &a = c.answer;
  if (c.objects[t.object].unreadable || (!t.sized && !t.probed)) return a.null();
  yyjson_mut_val *size = a.object();
  const int64_t pages = t.sized ? t.tally.pages + t.tally.overflow
                                : static_cast<int64_t>(t.shape.pages + 0.5);
  a.add(size, "bytes", a.integer(pages * c.page_size));
  a.add(size, "exact", a.boolean(t.sized));
  return size;
}

yyjson_mut_val *rows_of(Catalog &c, const Object &o) {
  Answer &a = c.answer;
  if (o.rows == sqlr::Rows::none) return a.null();
  yyjson_mut_val *rows = a.object();
  a.add(rows, "count", o.rows == sqlr::Rows::unknown ? a.null() : a.integer(o.count));
  a.add(rows, "exact", a.boolean(o.rows == sqlr::Rows::exact));
  switch (o.rows) {
    case sqlr::Rows::at_least:
      a.add(rows, "kind", a.text("at_least"));
      break;
    case sqlr::Rows::estimate:
      a.add(rows, "kind", a.text("estimate"));
      a.add(rows, "method", a.text("btree_sample"));
      break;
    case sqlr::Rows::unknown:
      a.add(rows, "kind", a.text("unknown"));
      break;
    default:
      break;
  }
  return rows;
}

// The object of one table, view or virtual table, with its shadow tables.
yyjson_mut_val *object_json(Catalog &c, int32_t i) {
  Answer &a = c.answer;
  const Object &o = c.objects[i];
  static constexpr const char *kTypes[] = {"table", "view", "virtual", "shadow"};
  yyjson_mut_val *obj = a.object();
  a.add(obj, "name", yyjson_mut_str(a.doc, o.name));
  a.add(obj, "type", a.text(kTypes[static_cast<int>(o.kind)]));
  if (o.kind == Kind::virtual_table) {
    a.add(obj, "module", o.module != nullptr ? yyjson_mut_str(a.doc, o.module) : a.null());
  }
  a.add(obj, "without_rowid", a.boolean(o.without_rowid));
  a.add(obj, "strict", a.boolean(o.strict));
  a.add(obj, "columns", o.columns);
  a.add(obj, "primary_key", o.primary_key);
  a.add(obj, "foreign_keys", o.foreign_keys);
  a.add(obj, "indexes", o.indexes);
  a.add(obj, "triggers", o.triggers);
  a.add(obj, "rows", rows_of(c, o));
  if (c.options.sizes) {
    for (int32_t t = o.first_tree + 1; t < o.first_tree + o.trees; ++t) {
      a.add(c.trees[t].json, "size", size_of(c, c.trees[t]));
    }
    a.add(obj, "size", o.trees > 0 ? size_of(c, c.trees[o.first_tree]) : a.null());
    if (o.pk_index != nullptr && o.trees > 0) a.add(o.pk_index, "size", size_of(c, c.trees[o.first_tree]));
  }
  if (o.kind == Kind::virtual_table) {
    yyjson_mut_val *shadows = a.array();
    for (size_t k = 0; k < c.objects.size(); ++k) {
      if (c.objects[k].parent == i) a.append(shadows, object_json(c, static_cast<int32_t>(k)));
    }
    a.add(obj, "shadow_tables", shadows);
  }
  return obj;
}

}  // namespace

extern "C" char *sqlr_catalog(int32_t handle, const char *options) {
  sqlr_clear_error();
  sqlr::Frame frame(handle, "catalog");
  sqlr::CatalogOptions opts;
  if (!sqlr::read_catalog_options(frame, options, &opts)) return nullptr;
  if (!frame.enter()) return nullptr;
  const int64_t started = sqlr::monotonic_ns();
  Snapshot snapshot;
  if (!snapshot.begin(frame)) return nullptr;

  sqlr::Doc doc;
  if (doc.get() == nullptr) {
    snapshot.end();
    frame.end();
    return doc.to_text();  // says the document could not be made
  }
  Answer answer;
  answer.doc = doc.get();
  yyjson_mut_val *root = answer.object();
  yyjson_mut_doc_set_root(doc.get(), root);
  yyjson_mut_val *file = answer.object();
  answer.warnings = answer.array();
  Catalog c(frame, opts, answer);
  {
    Describer describer(c);
    if (!describer.run(file)) return nullptr;
  }
  if (!sqlr::run_within_budget(c)) return nullptr;
  snapshot.end();
  frame.end();

  answer.add(root, "file", file);
  yyjson_mut_val *tables = answer.array();
  for (size_t i = 0; i < c.objects.size(); ++i) {
    if (c.objects[i].parent < 0) answer.append(tables, object_json(c, static_cast<int32_t>(i)));
  }
  answer.add(root, "tables", tables);
  answer.add(root, "warnings", answer.warnings);
  answer.add(root, "check", c.check != nullptr ? c.check : answer.null());
  answer.add(root, "budget_ms", answer.integer(opts.budget_ms));
  answer.add(root, "elapsed_ms", answer.integer((sqlr::monotonic_ns() - started) / 1'000'000));
  answer.add(root, "complete", answer.boolean(c.complete));
  if (answer.over_cap()) return frame.fail(MSG_JSON_TOO_LARGE);
  if (answer.lost) {
    char text[SQLR_ERR_CAP];
    std::snprintf(text, sizeof text, MSG_CATALOG_STEP, sqlite3_errstr(SQLITE_NOMEM));
    return frame.fail_coded(SQLR_ERR_NOMEM, text);
  }
  char *text = doc.to_text();
  if (text != nullptr) {
    frame.note_rows(static_cast<int64_t>(c.objects.size()));
    frame.note_bytes(static_cast<int64_t>(std::strlen(text)));
  }
  return text;
}
