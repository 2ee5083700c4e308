// Read-only query paging.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "internal.h"

namespace {

// Outcome of stepping and building a page, past the checks and the prepare.
enum class Page { complete, step_failed, row_failed, over_cap, doc_failed };

struct ColumnName {
  const char *text;  // the copy held by the document
  size_t len;
};

// Digits (and sign) of v as the writer prints it: exact, so a lower bound.
size_t int_text_len(int64_t v) {
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  size_t n = v < 0 ? 2 : 1;
  while (u >= 10) {
    u /= 10;
    ++n;
  }
  return n;
}

// A growable scratch buffer for base64 text, reused for every BLOB of a call.
class Scratch {
 public:
  ~Scratch() { std::free(buf_); }
  char *reserve(size_t n) {
    if (n > cap_) {
      char *grown = static_cast<char *>(std::realloc(buf_, n));
      if (grown == nullptr) return nullptr;
      buf_ = grown;
      cap_ = n;
    }
    return buf_;
  }

 private:
  char *buf_ = nullptr;
  size_t cap_ = 0;
};

// Builds the page document. Keeps a running lower bound of the length of the
// final text (escapes only add to it), so an oversize page stops before the
// library has spent the memory for it.
class PageBuilder {
 public:
  PageBuilder(yyjson_mut_doc *doc, sqlite3_stmt *stmt) : doc_(doc), stmt_(stmt) {}

  // The four leading members and the column names.
  bool begin(int32_t offset, int32_t limit) {
    ncols_ = sqlite3_column_count(stmt_);
    root_ = yyjson_mut_obj(doc_);
    yyjson_mut_val *columns = yyjson_mut_arr(doc_);
    rows_ = yyjson_mut_arr(doc_);
    if (root_ == nullptr || columns == nullptr || rows_ == nullptr) return false;
    yyjson_mut_doc_set_root(doc_, root_);
    if (!yyjson_mut_obj_add_val(doc_, root_, "columns", columns) ||
        !yyjson_mut_obj_add_val(doc_, root_, "rows", rows_) ||
        !yyjson_mut_obj_add_int(doc_, root_, "offset", offset) ||
        !yyjson_mut_obj_add_int(doc_, root_, "limit", limit)) {
      return false;
    }
    // {"columns":[],"rows":[],"offset":0,"limit":0,"returned":0}
    estimate_ = 58;
    if (ncols_ > 0) {
      names_.reset(new (std::nothrow) ColumnName[static_cast<size_t>(ncols_)]);
      if (!names_) return false;
      row_fixed_ = 2 + static_cast<size_t>(ncols_ - 1);
      estimate_ += static_cast<size_t>(ncols_ - 1);
    } else {
      row_fixed_ = 2;
    }
    for (int i = 0; i < ncols_; ++i) {
      const char *name = sqlite3_column_name(stmt_, i);
      if (name == nullptr) return false;
      const size_t len = std::strlen(name);
      yyjson_mut_val *v = yyjson_mut_strncpy(doc_, name, len);
      if (v == nullptr || !yyjson_mut_arr_append(columns, v)) return false;
      // Rows take their keys from the document's copy instead of copying anew.
      names_[i] = {yyjson_mut_get_str(v), len};
      estimate_ += len + 2;
      row_fixed_ += len + 3;
    }
    return true;
  }

  // Builds the current row. False with over_cap() telling why.
  bool add_row() {
    estimate_ += row_fixed_ + (returned_ > 0 ? 1 : 0);
    yyjson_mut_val *row = yyjson_mut_obj(doc_);
    if (row == nullptr) return false;
    for (int i = 0; i < ncols_; ++i) {
      yyjson_mut_val *key = yyjson_mut_strn(doc_, names_[i].text, names_[i].len);
      yyjson_mut_val *val = value(i);
      if (key == nullptr || val == nullptr || !yyjson_mut_obj_add(row, key, val)) return false;
    }
    if (!yyjson_mut_arr_append(rows_, row)) return false;
    ++returned_;
    return true;
  }

  bool finish() { return yyjson_mut_obj_add_int(doc_, root_, "returned", returned_); }

  bool over_cap() const { return estimate_ > SQLR_MAX_JSON_BYTES; }
  int32_t returned() const { return returned_; }

 private:
  // Counts len more text bytes; false once the text is sure to pass the cap.
  bool count(size_t len) {
    estimate_ += len;
    return estimate_ <= SQLR_MAX_JSON_BYTES;
  }

  yyjson_mut_val *value(int i) {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER: {
        const int64_t v = sqlite3_column_int64(stmt_, i);
        return count(int_text_len(v)) ? yyjson_mut_sint(doc_, v) : nullptr;
      }
      case SQLITE_FLOAT:
        return count(1) ? yyjson_mut_real(doc_, sqlite3_column_double(stmt_, i)) : nullptr;
      case SQLITE_TEXT: {
        const char *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, i));
        if (text == nullptr) return nullptr;  // out of memory inside SQLite
        const size_t len = std::strlen(text);
        return count(len + 2) ? yyjson_mut_strncpy(doc_, text, len) : nullptr;
      }
      case SQLITE_BLOB: {
        const void *data = sqlite3_column_blob(stmt_, i);
        const int n = sqlite3_column_bytes(stmt_, i);
        const int64_t len = sqlr::b64_length(n);
        if (!count(static_cast<size_t>(len) + 2)) return nullptr;
        if (data == nullptr && n > 0) return nullptr;  // out of memory inside SQLite
        char *out = scratch_.reserve(static_cast<size_t>(len) + 1);
        if (out == nullptr) return nullptr;
        if (n > 0) sqlr::b64_encode_into(out, static_cast<const unsigned char *>(data), n);
        return yyjson_mut_strncpy(doc_, out, static_cast<size_t>(len));
      }
      default:
        return count(4) ? yyjson_mut_null(doc_) : nullptr;
    }
  }

  yyjson_mut_doc *doc_;
  sqlite3_stmt *stmt_;
  yyjson_mut_val *root_ = nullptr;
  yyjson_mut_val *rows_ = nullptr;
  int ncols_ = 0;
  std::unique_ptr<ColumnName[]> names_;
  size_t row_fixed_ = 0;
  size_t estimate_ = 0;
  int32_t returned_ = 0;
  Scratch scratch_;
};

}  // namespace

extern "C" char *sqlr_query(int32_t handle, const char *sql, int32_t offset, int32_t limit) {
  sqlr_clear_error();
  if (sql == nullptr || sql[0] == '\0') {
    sqlr_set_error("sql is required");
    return nullptr;
  }
  if (sqlr_classify_sql(sql) != SQLR_SQL_READ) {
    sqlr_set_error("query rejected: only SELECT/EXPLAIN/WITH-SELECT allowed");
    return nullptr;
  }
  if (limit < 0 || limit > SQLR_MAX_ROWS) limit = SQLR_MAX_ROWS;

  sqlr_conn *slot = sqlr::lookup_open(handle);
  if (slot == nullptr) return nullptr;
  sqlr::Armed armed(slot);

  sqlr::Stmt stmt;
  if (stmt.prepare(slot->db, sql) != SQLITE_OK) {
    armed.disarm();
    sqlr_set_error("prepare failed: %s", sqlite3_errmsg(slot->db));
    return nullptr;
  }
  // Second gate: the compiled statement itself must not write.
  if (stmt.get() == nullptr || !sqlite3_stmt_readonly(stmt.get())) {
    stmt.finalize();
    armed.disarm();
    sqlr_set_error("query rejected: only SELECT/EXPLAIN/WITH-SELECT allowed");
    return nullptr;
  }
  if (offset < 0) offset = 0;

  sqlr::Doc doc;
  PageBuilder page(doc.get(), stmt.get());
  Page outcome = Page::complete;
  if (doc.get() != nullptr && !page.begin(offset, limit)) outcome = Page::doc_failed;

  int rc = SQLITE_DONE;
  int32_t skipped = 0;
  while (outcome == Page::complete) {
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      outcome = Page::step_failed;
    } else if (skipped < offset) {
      ++skipped;  // produced by SQLite, never read
    } else if (page.returned() >= limit) {
      break;  // one row past a full page: produced, not read
    } else if (doc.get() == nullptr || !page.add_row()) {
      outcome = page.over_cap() ? Page::over_cap : Page::row_failed;
    }
  }
  if (outcome == Page::complete && doc.get() != nullptr && !page.finish()) {
    outcome = Page::doc_failed;
  }

  stmt.finalize();
  armed.disarm();
  switch (outcome) {
    case Page::complete:
      return doc.to_text();
    case Page::step_failed:
      doc.free();
      if (rc == SQLITE_INTERRUPT) {
        sqlr_set_interrupt_error(slot);
      } else {
        sqlr_set_error("query failed: %s", sqlite3_errmsg(slot->db));
      }
      return nullptr;
    case Page::row_failed:
      doc.free();
      sqlr_set_error("failed to build JSON row");
      return nullptr;
    case Page::over_cap:
      doc.free();
      sqlr_set_error("JSON result exceeds 100MB limit");
      return nullptr;
    case Page::doc_failed:
      break;
  }
  doc.free();
  sqlr_set_error("failed to serialize JSON");
  return nullptr;
}
