// The statement description made the straightforward way on the caller's own
// SQLite: one yyjson document, every name copied, written by yyjson. The
// byte-identity tests hold sqlr_describe to it. Header-only, like floor.h.
#pragma once

#include <cstdint>

#include "sqlite3.h"
#include "yyjson.h"

namespace baseline {

inline yyjson_mut_val *text_or_null(yyjson_mut_doc *doc, const char *text) {
  return text != nullptr ? yyjson_mut_strcpy(doc, text) : yyjson_mut_null(doc);
}

// The description of sql (of statement class cls) as malloc'd JSON text, or
// NULL when it does not compile or the writer refuses it. Never steps.
inline char *describe(sqlite3 *db, const char *sql, int32_t cls) {
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK || stmt == nullptr) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *root = yyjson_mut_obj(doc);
  yyjson_mut_doc_set_root(doc, root);
  yyjson_mut_obj_add_int(doc, root, "class", cls);
  yyjson_mut_obj_add_bool(doc, root, "readonly", sqlite3_stmt_readonly(stmt) != 0);
  yyjson_mut_val *columns = yyjson_mut_arr(doc);
  yyjson_mut_obj_add_val(doc, root, "columns", columns);
  for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
    yyjson_mut_val *col = yyjson_mut_obj(doc);
    yyjson_mut_obj_add(col, yyjson_mut_str(doc, "name"), text_or_null(doc, sqlite3_column_name(stmt, i)));
    yyjson_mut_obj_add(col, yyjson_mut_str(doc, "decltype"),
                       text_or_null(doc, sqlite3_column_decltype(stmt, i)));
    yyjson_mut_obj_add(col, yyjson_mut_str(doc, "database"),
                       text_or_null(doc, sqlite3_column_database_name(stmt, i)));
    yyjson_mut_obj_add(col, yyjson_mut_str(doc, "table"),
                       text_or_null(doc, sqlite3_column_table_name(stmt, i)));
    yyjson_mut_obj_add(col, yyjson_mut_str(doc, "column"),
                       text_or_null(doc, sqlite3_column_origin_name(stmt, i)));
    yyjson_mut_arr_append(columns, col);
  }
  yyjson_mut_val *params = yyjson_mut_arr(doc);
  yyjson_mut_obj_add_val(doc, root, "params", params);
  for (int i = 1; i <= sqlite3_bind_parameter_count(stmt); ++i) {
    yyjson_mut_arr_append(params, text_or_null(doc, sqlite3_bind_parameter_name(stmt, i)));
  }
  sqlite3_finalize(stmt);
  char *text = yyjson_mut_write(doc, 0, nullptr);
  yyjson_mut_doc_free(doc);
  return text;
}

}  // namespace baseline
