// Statement description: what a statement would answer and which values it
// takes, from its compile alone.
//
// The statement is never stepped, so nothing it would do happens: no row is
// read or changed, no trigger fires. Its compile runs as a query's does, with
// query_only on for a writable handle: a virtual table that connects while
// the text compiles may run statements of its own, and those must not write.
// The description reports what SQLite compiled and passes no judgement of
// sqlr_exec's on it: "readonly" is SQLite's own word.
#include <cstring>

#include "json_text.h"
#include "frame.h"
#include "messages.h"

namespace {

// A copied string member, or null for a NULL text.
bool add_text_or_null(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key, const char *text) {
  if (text == nullptr) return yyjson_mut_obj_add_null(doc, obj, key);
  return yyjson_mut_obj_add_strcpy(doc, obj, key, text);
}

bool add_columns(yyjson_mut_doc *doc, yyjson_mut_val *columns, sqlite3_stmt *stmt) {
  const int n = sqlite3_column_count(stmt);
  for (int i = 0; i < n; ++i) {
    // Only a failed allocation leaves a column without a name.
    const char *name = sqlite3_column_name(stmt, i);
    yyjson_mut_val *col = yyjson_mut_obj(doc);
    const bool ok = name != nullptr && col != nullptr &&
                    yyjson_mut_obj_add_strcpy(doc, col, "name", name) &&
                    add_text_or_null(doc, col, "decltype", sqlite3_column_decltype(stmt, i)) &&
                    add_text_or_null(doc, col, "database", sqlite3_column_database_name(stmt, i)) &&
                    add_text_or_null(doc, col, "table", sqlite3_column_table_name(stmt, i)) &&
                    add_text_or_null(doc, col, "column", sqlite3_column_origin_name(stmt, i)) &&
                    yyjson_mut_arr_append(columns, col);
    if (!ok) return false;
  }
  return true;
}

// Parameters by index: "?NNN" numbering leaves indexes that no parameter
// uses, and those, like an anonymous "?", have no name.
bool add_params(yyjson_mut_doc *doc, yyjson_mut_val *params, sqlite3_stmt *stmt) {
  const int n = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= n; ++i) {
    const char *name = sqlite3_bind_parameter_name(stmt, i);
    yyjson_mut_val *v = name != nullptr ? yyjson_mut_strcpy(doc, name) : yyjson_mut_null(doc);
    if (!yyjson_mut_arr_append(params, v)) return false;
  }
  return true;
}

// The whole description into doc; false when a part could not be added.
bool describe(yyjson_mut_doc *doc, int32_t cls, sqlite3_stmt *stmt) {
  yyjson_mut_val *root = yyjson_mut_obj(doc);
  if (root == nullptr) return false;
  yyjson_mut_doc_set_root(doc, root);
  yyjson_mut_val *columns = yyjson_mut_arr(doc);
  yyjson_mut_val *params = yyjson_mut_arr(doc);
  return columns != nullptr && params != nullptr &&
         yyjson_mut_obj_add_int(doc, root, "class", cls) &&
         yyjson_mut_obj_add_bool(doc, root, "readonly", sqlite3_stmt_readonly(stmt) != 0) &&
         yyjson_mut_obj_add_val(doc, root, "columns", columns) &&
         yyjson_mut_obj_add_val(doc, root, "params", params) &&
         add_columns(doc, columns, stmt) && add_params(doc, params, stmt);
}

// SQLite compiles against the schema it read last, and sees that another
// connection changed it only when a statement runs. A description is never
// run, so a statement that reads the schema's table runs first: it finds a
// change, and SQLite reads the schema again. Its own failure is left to the
// compile that follows, which meets the same cause.
void catch_up_with_schema(sqlite3 *db) {
  sqlite3_stmt *probe = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_schema LIMIT 1", -1, &probe, nullptr) ==
      SQLITE_OK) {
    (void)sqlite3_step(probe);
  }
  sqlite3_finalize(probe);
}

}  // namespace

extern "C" char *sqlr_describe(int32_t handle, const char *sql) {
  sqlr_clear_error();
  sqlr::Frame frame(handle, "describe");
  if (!frame.admit(sql, sqlr::kReads | sqlr::kWrites, MSG_DESCRIBE_REJECTED)) return nullptr;

  if (!frame.enter()) return nullptr;
  catch_up_with_schema(frame.db());
  if (!frame.prepare_guarded(sql, MSG_PREPARE_FAILED, sqlr::Keep::described)) return nullptr;
  // The classifier found a keyword, so SQLite finds a statement; a guard
  // should the two ever disagree.
  if (frame.stmt() == nullptr) return frame.fail(MSG_DESCRIBE_REJECTED);

  // Names are copied: SQLite's go with the statement, before the text is written.
  sqlr::Doc doc;
  const bool lost = doc.get() != nullptr && !describe(doc.get(), frame.class_of_sql(), frame.stmt());
  frame.end();
  if (lost) return frame.fail(MSG_SERIALIZE_FAILED);
  char *text = doc.to_text();
  if (text != nullptr) frame.note_bytes(static_cast<int64_t>(std::strlen(text)));
  return text;
}
