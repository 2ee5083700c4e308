// Table listing and table description.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "json_text.h"
#include "frame.h"
#include "messages.h"

namespace {

// Names beginning "sqlite_" in any case are SQLite's own; the escaped
// underscore keeps "sqlitex" or "SQLiteData" listed.
constexpr const char *kListSql =
    "SELECT name FROM sqlite_master WHERE type IN ('table','view') "
    "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name";

constexpr const char *kKindSql =
    "SELECT type FROM sqlite_master WHERE name=?1 AND type IN ('table','view')";

// The rule a name that the schema does not list is held to: these bytes,
// not starting with a digit, and at most SQLR_MAX_TABLE_NAME of them. A
// listed name is described whatever it holds, as its quoted identifier.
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

// Answers an operation whose result statement stopped with rc, once the
// frame has ended: the text on success, NULL with the message otherwise.
// lost: part of the answer could not be kept in the document. A document
// that could not be made at all is sqlr_strdup_json's to report.
char *answer(sqlr::Frame &frame, sqlr::Doc &doc, int rc, bool lost, sqlr::ReasonFormat step_fmt) {
  if (rc != SQLITE_DONE) return frame.fail_step(rc, step_fmt);
  if (lost) return frame.fail(MSG_SERIALIZE_FAILED);
  char *text = doc.to_text();
  if (text != nullptr) frame.note_bytes(static_cast<int64_t>(std::strlen(text)));
  return text;
}

// Whether the schema lists table, by its exact stored name, as a table or a
// view. The stored kind is always one of the two words the lookup asks for,
// so a constant stands in for a copy that would outlive the statement.
// False with the frame ended and the message set when the lookup fails;
// *kind stays NULL when nothing of that name is listed.
bool find_kind(sqlr::Frame &frame, const char *table, const char **kind) {
  *kind = nullptr;
  if (frame.prepare(kKindSql) != SQLITE_OK) return frame.fail_sqlite(MSG_SCHEMA_PREPARE);
  sqlite3_bind_text(frame.stmt(), 1, table, -1, SQLITE_STATIC);
  const int rc = sqlite3_step(frame.stmt());
  if (rc == SQLITE_ROW) {
    const char *stored = column_text(frame.stmt(), 0);
    if (stored != nullptr) *kind = std::strcmp(stored, "view") == 0 ? "view" : "table";
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return frame.fail_step(rc, MSG_SCHEMA_STEP);
  return true;
}

struct FreeText {
  void operator()(char *p) const { std::free(p); }
};

// PRAGMA table_info("name") with each '"' of the name doubled: the name is
// one quoted identifier whatever bytes it holds. Written into buf when it
// fits, else into memory *heap owns; NULL when that runs out.
const char *pragma_text(const char *table, char *buf, size_t cap,
                        std::unique_ptr<char, FreeText> *heap) {
  static constexpr char kOpen[] = "PRAGMA table_info(\"";
  static constexpr char kClose[] = "\")";
  const size_t len = std::strlen(table);
  const size_t need = sizeof kOpen - 1 + 2 * len + sizeof kClose;
  char *out = buf;
  if (need > cap) {
    heap->reset(static_cast<char *>(std::malloc(need)));
    if (*heap == nullptr) return nullptr;
    out = heap->get();
  }
  char *p = out;
  std::memcpy(p, kOpen, sizeof kOpen - 1);
  p += sizeof kOpen - 1;
  for (size_t i = 0; i < len; ++i) {
    if (table[i] == '"') *p++ = '"';
    *p++ = table[i];
  }
  std::memcpy(p, kClose, sizeof kClose);
  return out;
}

}  // namespace

extern "C" {

char *sqlr_tables(int32_t handle) {
  sqlr_clear_error();
  sqlr::Frame frame(handle, "tables");
  if (!frame.enter()) return nullptr;
  if (frame.prepare(kListSql) != SQLITE_OK) return frame.fail_sqlite(MSG_TABLES_PREPARE);

  sqlr::Doc doc;
  yyjson_mut_doc *d = doc.get();
  yyjson_mut_val *names = d != nullptr ? yyjson_mut_arr(d) : nullptr;
  bool lost = d != nullptr && names == nullptr;
  if (names != nullptr) yyjson_mut_doc_set_root(d, names);

  // Names come in byte order unless the file stores UTF-16; a name out of
  // order tells that the copies need sorting.
  const char *last = nullptr;
  bool in_order = true;
  int rc;
  while ((rc = sqlite3_step(frame.stmt())) == SQLITE_ROW) {
    const char *name = column_text(frame.stmt(), 0);
    if (name == nullptr || names == nullptr) continue;
    yyjson_mut_val *copy = yyjson_mut_strcpy(d, name);
    if (!yyjson_mut_arr_append(names, copy)) {
      lost = true;
      rc = SQLITE_DONE;
      break;
    }
    if (last != nullptr && std::strcmp(last, yyjson_mut_get_str(copy)) > 0) in_order = false;
    last = yyjson_mut_get_str(copy);
  }
  frame.end();
  if (rc == SQLITE_DONE && !lost && !in_order && !sort_names(names)) lost = true;
  return answer(frame, doc, rc, lost, MSG_TABLES_STEP);
}

char *sqlr_schema(int32_t handle, const char *table) {
  sqlr_clear_error();
  sqlr::Frame frame(handle, "schema");
  if (table == nullptr) return frame.fail(MSG_INVALID_TABLE_NAME);
  // A name outside the rule is looked up all the same; where it is not
  // listed (or there is no handle to look in) the rule answers, as it did
  // before any lookup.
  const bool by_rule = valid_table_name(table);
  if (!frame.enter()) {
    if (!by_rule) return frame.fail(MSG_INVALID_TABLE_NAME);
    return nullptr;
  }
  const char *kind = nullptr;
  if (!find_kind(frame, table, &kind)) return nullptr;
  if (kind == nullptr) {
    if (!by_rule) return frame.fail(MSG_INVALID_TABLE_NAME);
    return frame.fail(MSG_TABLE_NOT_FOUND, table);
  }

  char buf[256];
  std::unique_ptr<char, FreeText> heap;
  const char *pragma = pragma_text(table, buf, sizeof buf, &heap);
  if (pragma == nullptr) {
    frame.end();
    sqlr::set_sqlite_error(nullptr, SQLITE_NOMEM, MSG_SCHEMA_PREPARE, sqlite3_errstr(SQLITE_NOMEM));
    return nullptr;
  }
  if (frame.prepare(pragma) != SQLITE_OK) return frame.fail_sqlite(MSG_SCHEMA_PREPARE);

  sqlr::Doc doc;
  yyjson_mut_doc *d = doc.get();
  yyjson_mut_val *columns = nullptr;
  bool lost = false;
  if (d != nullptr) {
    yyjson_mut_val *root = yyjson_mut_obj(d);
    columns = root != nullptr ? yyjson_mut_arr(d) : nullptr;
    lost = columns == nullptr || !yyjson_mut_obj_add_strcpy(d, root, "name", table) ||
           !yyjson_mut_obj_add_str(d, root, "type", kind) ||
           !yyjson_mut_obj_add_val(d, root, "columns", columns);
    if (root != nullptr) yyjson_mut_doc_set_root(d, root);
  }

  int rc = SQLITE_DONE;
  while (!lost && (rc = sqlite3_step(frame.stmt())) == SQLITE_ROW) {
    if (d != nullptr && !add_column(d, columns, frame.stmt())) lost = true;
  }
  if (lost) rc = SQLITE_DONE;
  frame.end();
  return answer(frame, doc, rc, lost, MSG_SCHEMA_STEP);
}

}  // extern "C"
