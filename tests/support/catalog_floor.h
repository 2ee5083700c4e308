// The catalog made the straightforward way on the caller's own SQLite: one
// yyjson document, every name copied, a pragma statement per question with
// the name bound, rows by count(*), written by yyjson. The byte-identity test
// holds sqlr_catalog to it for files whose schema runs no code (so that no
// warning but the file's own facts is due) and with a budget every count
// fits in. Header-only, like floor.h.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sqlite3.h"
#include "yyjson.h"

namespace baseline {

// Builds the parts of one catalog as values inside doc, from queries on db. It owns neither:
// catalog() creates and frees doc, and the caller keeps db. file() and table() return values that
// the caller still has to attach. Members are written in the order they're added, so moving an
// add() call changes the output text.
struct CatalogFloor {
  sqlite3 *db;
  yyjson_mut_doc *doc;

  // Copies the text because SQLite's column memory lasts only until the next step or finalize,
  // while doc is written much later. SQL NULL becomes JSON null, distinct from an empty string.
  yyjson_mut_val *text(const unsigned char *t) {
    return t != nullptr ? yyjson_mut_strcpy(doc, reinterpret_cast<const char *>(t))
                        : yyjson_mut_null(doc);
  }
  // The key is kept by pointer, not copied, so it must outlive doc; string literals do. Adding a
  // key twice would write it twice.
  void add(yyjson_mut_val *obj, const char *key, yyjson_mut_val *v) {
    yyjson_mut_obj_add(obj, yyjson_mut_str(doc, key), v);
  }
  // Runs sql with name bound to ?1 and calls row(stmt) for each row.
  template <typename Row>
  void each(const char *sql, const char *name, Row row) {
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    // A null name is for statements without a parameter. Each call has its own statement, so row
    // may call each() again, as the index columns in table() do.
    if (name != nullptr) sqlite3_bind_text(s, 1, name, -1, SQLITE_TRANSIENT);
    while (sqlite3_step(s) == SQLITE_ROW) row(s);
    sqlite3_finalize(s);
  }
  // Gives the first column of the last row. No row and a NULL value both come back as empty text.
  std::string one(const char *sql) {
    std::string out;
    each(sql, nullptr, [&](sqlite3_stmt *s) {
      const unsigned char *t = sqlite3_column_text(s, 0);
      out = t != nullptr ? reinterpret_cast<const char *>(t) : "";
    });
    return out;
  }
  // Throws when the text doesn't start with a number, which includes the empty text one() gives
  // for no row.
  int64_t number(const char *sql) { return std::stoll(one(sql)); }

  // path must name the file db has open: the size and schema format are read from disk, the rest
  // through SQLite.
  yyjson_mut_val *file(const char *path) {
    yyjson_mut_val *f = yyjson_mut_obj(doc);
    add(f, "page_size", yyjson_mut_sint(doc, number("PRAGMA page_size")));
    add(f, "page_count", yyjson_mut_sint(doc, number("PRAGMA page_count")));
    add(f, "freelist_pages", yyjson_mut_sint(doc, number("PRAGMA freelist_count")));
    struct stat st;
    stat(path, &st);
    add(f, "file_bytes", yyjson_mut_sint(doc, st.st_size));
    add(f, "encoding", yyjson_mut_strcpy(doc, one("PRAGMA encoding").c_str()));
    add(f, "journal_mode", yyjson_mut_strcpy(doc, one("PRAGMA journal_mode").c_str()));
    const char *vacuum[] = {"none", "full", "incremental"};
    add(f, "auto_vacuum", yyjson_mut_str(doc, vacuum[number("PRAGMA auto_vacuum")]));
    add(f, "user_version", yyjson_mut_sint(doc, number("PRAGMA user_version")));
    add(f, "application_id", yyjson_mut_sint(doc, number("PRAGMA application_id")));
    // Null in every result, like wal and journal below, but still written so that the set of keys
    // stays complete.
    add(f, "format", yyjson_mut_null(doc));
    // The header's byte 44, read as SQLite stores it (big-endian).
    unsigned char header[48] = {0};
    if (FILE *in = std::fopen(path, "rb")) {
      // Only byte 47, the lowest of the four, is used. That is enough because SQLite's schema
      // formats run from 1 to 4: 00 00 00 04 gives 4. A file shorter than 48 bytes gives 0.
      if (std::fread(header, 1, sizeof header, in) != sizeof header) header[47] = 0;
      std::fclose(in);
    }
    add(f, "schema_format", yyjson_mut_sint(doc, header[47]));
    add(f, "wal", yyjson_mut_null(doc));
    add(f, "journal", yyjson_mut_null(doc));
    return f;
  }

  yyjson_mut_val *table(const std::string &name, const std::string &type, bool wr, bool strict) {
    yyjson_mut_val *t = yyjson_mut_obj(doc);
    add(t, "name", yyjson_mut_strcpy(doc, name.c_str()));
    add(t, "type", yyjson_mut_strcpy(doc, type.c_str()));
    add(t, "without_rowid", yyjson_mut_bool(doc, wr));
    add(t, "strict", yyjson_mut_bool(doc, strict));
    yyjson_mut_val *columns = yyjson_mut_arr(doc);
    std::vector<std::pair<int64_t, std::string>> keys;
    each("SELECT * FROM pragma_table_xinfo(?1)", name.c_str(), [&](sqlite3_stmt *s) {
      yyjson_mut_val *c = yyjson_mut_obj(doc);
      add(c, "cid", yyjson_mut_sint(doc, sqlite3_column_int64(s, 0)));
      add(c, "name", text(sqlite3_column_text(s, 1)));
      add(c, "type", text(sqlite3_column_text(s, 2)));
      add(c, "notnull", yyjson_mut_sint(doc, sqlite3_column_int64(s, 3)));
      add(c, "dflt_value", text(sqlite3_column_text(s, 4)));
      add(c, "pk", yyjson_mut_sint(doc, sqlite3_column_int64(s, 5)));
      add(c, "hidden", yyjson_mut_sint(doc, sqlite3_column_int64(s, 6)));
      yyjson_mut_arr_append(columns, c);
      // pk is 0 outside the key and otherwise counts from 1. For t(a, b) with PRIMARY KEY (b, a),
      // a has 2 and b has 1, so primary_key becomes ["b","a"].
      if (sqlite3_column_int64(s, 5) > 0) {
        keys.emplace_back(sqlite3_column_int64(s, 5),
                          reinterpret_cast<const char *>(sqlite3_column_text(s, 1)));
      }
    });
    add(t, "columns", columns);
    std::sort(keys.begin(), keys.end());
    yyjson_mut_val *pk = yyjson_mut_arr(doc);
    for (const auto &k : keys) yyjson_mut_arr_append(pk, yyjson_mut_strcpy(doc, k.second.c_str()));
    add(t, "primary_key", pk);
    yyjson_mut_val *fks = yyjson_mut_arr(doc);
    int64_t last = -1;
    yyjson_mut_val *from = nullptr, *to = nullptr;
    each("SELECT * FROM pragma_foreign_key_list(?1)", name.c_str(), [&](sqlite3_stmt *s) {
      if (from == nullptr || sqlite3_column_int64(s, 0) != last) {
        last = sqlite3_column_int64(s, 0);
        yyjson_mut_val *fk = yyjson_mut_obj(doc);
        from = yyjson_mut_arr(doc);
        to = yyjson_mut_arr(doc);
        add(fk, "id", yyjson_mut_sint(doc, last));
        add(fk, "columns", from);
        add(fk, "table", text(sqlite3_column_text(s, 2)));
        add(fk, "to", to);
        add(fk, "on_update", text(sqlite3_column_text(s, 5)));
        add(fk, "on_delete", text(sqlite3_column_text(s, 6)));
        add(fk, "match", text(sqlite3_column_text(s, 7)));
        yyjson_mut_arr_append(fks, fk);
      }
      yyjson_mut_arr_append(from, text(sqlite3_column_text(s, 3)));
      // Null when the key names no parent columns.
      yyjson_mut_arr_append(to, text(sqlite3_column_text(s, 4)));
    });
    add(t, "foreign_keys", fks);
    yyjson_mut_val *indexes = yyjson_mut_arr(doc);
    each("SELECT name, \"unique\", origin, partial FROM pragma_index_list(?1)", name.c_str(),
         [&](sqlite3_stmt *s) {
           yyjson_mut_val *i = yyjson_mut_obj(doc);
           const std::string index = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
           add(i, "name", yyjson_mut_strcpy(doc, index.c_str()));
           add(i, "unique", yyjson_mut_bool(doc, sqlite3_column_int(s, 1) != 0));
           add(i, "origin", text(sqlite3_column_text(s, 2)));
           add(i, "partial", yyjson_mut_bool(doc, sqlite3_column_int(s, 3) != 0));
           yyjson_mut_val *cols = yyjson_mut_arr(doc);
           // WHERE key drops the rowid or primary key columns that SQLite appends to an index. An
           // expression has no column name, so its name comes out as null.
           each("SELECT cid, name, \"desc\", coll FROM pragma_index_xinfo(?1) WHERE key",
                index.c_str(), [&](sqlite3_stmt *c) {
                  yyjson_mut_val *col = yyjson_mut_obj(doc);
                  add(col, "cid", yyjson_mut_sint(doc, sqlite3_column_int64(c, 0)));
                  add(col, "name", text(sqlite3_column_text(c, 1)));
                  add(col, "desc", yyjson_mut_bool(doc, sqlite3_column_int(c, 2) != 0));
                  add(col, "coll", text(sqlite3_column_text(c, 3)));
                  yyjson_mut_arr_append(cols, col);
                });
           add(i, "columns", cols);
           yyjson_mut_arr_append(indexes, i);
         });
    add(t, "indexes", indexes);
    add(t, "triggers", yyjson_mut_arr(doc));
    if (type == "view") {
      add(t, "rows", yyjson_mut_null(doc));
    } else {
      // A table name can't be bound as a parameter, so it's quoted into the text. %w doubles any
      // double quote inside it: a"b becomes "a""b".
      char *sql = sqlite3_mprintf("SELECT count(*) FROM \"%w\"", name.c_str());
      yyjson_mut_val *rows = yyjson_mut_obj(doc);
      add(rows, "count", yyjson_mut_sint(doc, number(sql)));
      add(rows, "exact", yyjson_mut_true(doc));
      add(t, "rows", rows);
      sqlite3_free(sql);
    }
    return t;
  }
};

// The catalog of the file at path (opened on db) as malloc'd JSON text, with
// the elapsed time given; NULL when the writer refuses it.
inline char *catalog(sqlite3 *db, const char *path, int64_t budget_ms, int64_t elapsed_ms) {
  CatalogFloor f{db, yyjson_mut_doc_new(nullptr)};
  yyjson_mut_val *root = yyjson_mut_obj(f.doc);
  yyjson_mut_doc_set_root(f.doc, root);
  f.add(root, "file", f.file(path));
  struct Row {
    std::string name, type;
    bool wr, strict;
  };
  // Collected first so that they can be sorted before any table is built.
  std::vector<Row> found;
  f.each("SELECT name, type, wr, strict FROM pragma_table_list WHERE schema = 'main' "
         "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",
         nullptr, [&](sqlite3_stmt *s) {
           found.push_back({reinterpret_cast<const char *>(sqlite3_column_text(s, 0)),
                            reinterpret_cast<const char *>(sqlite3_column_text(s, 1)),
                            sqlite3_column_int(s, 2) != 0, sqlite3_column_int(s, 3) != 0});
         });
  // Compares bytes, not a collation, so "B" comes before "a".
  std::sort(found.begin(), found.end(), [](const Row &a, const Row &b) { return a.name < b.name; });
  yyjson_mut_val *tables = yyjson_mut_arr(f.doc);
  for (const Row &r : found) yyjson_mut_arr_append(tables, f.table(r.name, r.type, r.wr, r.strict));
  f.add(root, "tables", tables);
  f.add(root, "warnings", yyjson_mut_arr(f.doc));
  f.add(root, "check", yyjson_mut_null(f.doc));
  // Both times are only copied into the output; the budget doesn't limit the work done here.
  f.add(root, "budget_ms", yyjson_mut_sint(f.doc, budget_ms));
  f.add(root, "elapsed_ms", yyjson_mut_sint(f.doc, elapsed_ms));
  f.add(root, "complete", yyjson_mut_true(f.doc));
  // The text is an allocation apart from doc, so it outlives the document freed next, and the
  // caller must free it.
  char *text = yyjson_mut_write(f.doc, 0, nullptr);
  yyjson_mut_doc_free(f.doc);
  return text;
}

}  // namespace baseline
