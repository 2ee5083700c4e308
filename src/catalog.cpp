// Table listing and table description.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

// Names beginning "sqlite_" in any case are SQLite's own; the escaped
// underscore keeps "sqlitex" or "SQLiteData" listed.
constexpr const char *kListSql =
    "SELECT name FROM sqlite_master WHERE type IN ('table','view') "
    "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name";

constexpr const char *kKindSql =
    "SELECT type FROM sqlite_master WHERE name=?1 AND type IN ('table','view')";

// The pragma takes the name bare, so only names made of these bytes, not
// starting with a digit, may reach its text.
bool valid_table_name(const char *name) {
  if (name == nullptr || name[0] == '\0') return false;
  const size_t n = std::strlen(name);
  if (n > SQLR_MAX_TABLE_NAME) return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '$';
    if (!ok) return false;
  }
  return !(name[0] >= '0' && name[0] <= '9');
}

const char *column_text(sqlite3_stmt *stmt, int i) {
  return reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
}

// Adds a copied string member, or null for a NULL text when null_ok.
bool add_text(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key, const char *text,
              bool null_ok) {
  if (text == nullptr && null_ok) return yyjson_mut_obj_add_null(doc, obj, key);
  return yyjson_mut_obj_add_strcpy(doc, obj, key, text != nullptr ? text : "");
}

bool add_column(yyjson_mut_doc *doc, yyjson_mut_val *columns, sqlite3_stmt *stmt) {
  yyjson_mut_val *col = yyjson_mut_obj(doc);
  return col != nullptr &&
         yyjson_mut_obj_add_int(doc, col, "cid", sqlite3_column_int(stmt, 0)) &&
         add_text(doc, col, "name", column_text(stmt, 1), false) &&
         add_text(doc, col, "type", column_text(stmt, 2), false) &&
         yyjson_mut_obj_add_int(doc, col, "notnull", sqlite3_column_int(stmt, 3)) &&
         add_text(doc, col, "dflt_value", column_text(stmt, 4), true) &&
         yyjson_mut_obj_add_int(doc, col, "pk", sqlite3_column_int(stmt, 5)) &&
         yyjson_mut_arr_append(columns, col);
}

int compare_names(const void *a, const void *b) {
  return std::strcmp(yyjson_mut_get_str(*static_cast<yyjson_mut_val *const *>(a)),
                     yyjson_mut_get_str(*static_cast<yyjson_mut_val *const *>(b)));
}

// SQLite orders by the bytes it stores, which in a UTF-16 file are not the
// UTF-8 bytes handed out; this puts the copied names in the order of those.
bool sort_names(yyjson_mut_val *names) {
  const size_t n = yyjson_mut_arr_size(names);
  auto **vals = static_cast<yyjson_mut_val **>(std::malloc(n * sizeof(yyjson_mut_val *)));
  if (vals == nullptr) return false;
  yyjson_mut_arr_iter it = yyjson_mut_arr_iter_with(names);
  for (size_t i = 0; i < n; ++i) vals[i] = yyjson_mut_arr_iter_next(&it);
  std::qsort(vals, n, sizeof *vals, compare_names);
  yyjson_mut_arr_clear(names);
  for (size_t i = 0; i < n; ++i) yyjson_mut_arr_append(names, vals[i]);
  std::free(vals);
  return true;
}

// Finishes an operation whose result statement stopped with rc (the statement
// finalized and the watchdog disarmed by the caller): text on success, NULL
// with the matching message otherwise.
char *finish(sqlr::Doc &doc, int rc, bool built, sqlr_conn *slot, const char *step_fmt) {
  if (rc == SQLITE_DONE) {
    if (built) return doc.to_text();
    doc.free();
    sqlr_set_error("failed to serialize JSON");
    return nullptr;
  }
  doc.free();
  sqlr::report_step_failure(slot, rc, step_fmt);
  return nullptr;
}

}  // namespace

extern "C" {

char *sqlr_tables(int32_t handle) {
  sqlr_clear_error();
  sqlr_conn *slot = sqlr::lookup_open(handle);
  if (slot == nullptr) return nullptr;
  sqlr::Armed armed(slot);

  sqlr::Stmt stmt;
  if (stmt.prepare(slot->db, kListSql) != SQLITE_OK) {
    armed.disarm();
    sqlr_set_error("tables: %s", sqlite3_errmsg(slot->db));
    return nullptr;
  }

  sqlr::Doc doc;
  yyjson_mut_doc *d = doc.get();
  yyjson_mut_val *names = d != nullptr ? yyjson_mut_arr(d) : nullptr;
  bool built = d == nullptr || names != nullptr;  // no document: reported at the end
  if (names != nullptr) yyjson_mut_doc_set_root(d, names);

  // Names come in byte order unless the file stores UTF-16; a name out of
  // order tells that the copies need sorting.
  const char *last = nullptr;
  bool in_order = true;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const char *name = column_text(stmt.get(), 0);
    if (name == nullptr || names == nullptr) continue;
    yyjson_mut_val *copy = yyjson_mut_strcpy(d, name);
    if (!yyjson_mut_arr_append(names, copy)) {
      built = false;
      rc = SQLITE_DONE;
      break;
    }
    if (last != nullptr && std::strcmp(last, yyjson_mut_get_str(copy)) > 0) in_order = false;
    last = yyjson_mut_get_str(copy);
  }
  stmt.finalize();
  armed.disarm();
  if (rc == SQLITE_DONE && built && !in_order && !sort_names(names)) built = false;
  return finish(doc, rc, built, slot, "tables step failed: %s");
}

char *sqlr_schema(int32_t handle, const char *table) {
  sqlr_clear_error();
  if (!valid_table_name(table)) {
    sqlr_set_error("invalid table name");
    return nullptr;
  }
  sqlr_conn *slot = sqlr::lookup_open(handle);
  if (slot == nullptr) return nullptr;
  sqlr::Armed armed(slot);

  // The stored kind is always one of the two words the lookup asks for, so a
  // constant stands in for a copy that would outlive the statement.
  const char *kind = nullptr;
  {
    sqlr::Stmt lookup;
    if (lookup.prepare(slot->db, kKindSql) != SQLITE_OK) {
      armed.disarm();
      sqlr_set_error("schema: %s", sqlite3_errmsg(slot->db));
      return nullptr;
    }
    sqlite3_bind_text(lookup.get(), 1, table, -1, SQLITE_STATIC);
    const int rc = sqlite3_step(lookup.get());
    if (rc == SQLITE_ROW) {
      const char *stored = column_text(lookup.get(), 0);
      if (stored != nullptr) kind = std::strcmp(stored, "view") == 0 ? "view" : "table";
    }
    lookup.finalize();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      armed.disarm();
      sqlr::report_step_failure(slot, rc, "schema step failed: %s");
      return nullptr;
    }
    if (kind == nullptr) {
      armed.disarm();
      sqlr_set_error("table or view not found: %s", table);
      return nullptr;
    }
  }

  char pragma[256];
  std::snprintf(pragma, sizeof pragma, "PRAGMA table_info(%s)", table);
  sqlr::Stmt stmt;
  if (stmt.prepare(slot->db, pragma) != SQLITE_OK) {
    armed.disarm();
    sqlr_set_error("schema: %s", sqlite3_errmsg(slot->db));
    return nullptr;
  }

  sqlr::Doc doc;
  yyjson_mut_doc *d = doc.get();
  yyjson_mut_val *root = nullptr;
  yyjson_mut_val *columns = nullptr;
  bool built = true;
  if (d != nullptr) {
    root = yyjson_mut_obj(d);
    columns = root != nullptr ? yyjson_mut_arr(d) : nullptr;
    built = columns != nullptr && yyjson_mut_obj_add_strcpy(d, root, "name", table) &&
            yyjson_mut_obj_add_str(d, root, "type", kind) &&
            yyjson_mut_obj_add_val(d, root, "columns", columns);
    if (root != nullptr) yyjson_mut_doc_set_root(d, root);
  }

  int rc = SQLITE_DONE;
  while (built && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    if (d != nullptr && !add_column(d, columns, stmt.get())) built = false;
  }
  if (!built) rc = SQLITE_DONE;
  stmt.finalize();
  armed.disarm();
  return finish(doc, rc, built, slot, "schema step failed: %s");
}

}  // extern "C"
