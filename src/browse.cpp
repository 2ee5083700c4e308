// Browsing one table or view without SQL: the library writes the statement
// from the request (every name quoted, every value bound), runs it through
// the query page's own machinery, and hands out tokens for the pages on
// either side.
//
// A table pages by key: every order ends with the table's key (the rowid, or
// a WITHOUT ROWID table's primary key), which makes it total, and a token
// holds the boundary row's values of every ordering term; the next page is
// the rows past those values in the order, found through an index like the
// first page, so a page costs the same at any depth. A view, or a table
// whose rowid is hidden by columns of all its names, pages by position, and
// the answer says so.
//
// The boundary rows' values come from a second statement over the same rows
// in the same order (the order is total, so the two agree row for row), run
// while the page's statement is open, so both read one snapshot of the file.
// The page itself is exactly the one sqlr_query_params gives for the SQL the
// answer reports.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base64.h"
#include "browse.h"
#include "clock.h"
#include "codes.h"
#include "frame.h"
#include "json_quote.h"
#include "json_text.h"
#include "messages.h"
#include "page.h"
#include "paging.h"
#include "stop.h"
#include "yyjson_adapter.h"

namespace {

using sqlr::Failure;
using sqlr::Frame;
using sqlr::Message;
using sqlr::browse::Array;
using sqlr::browse::Filter;
using sqlr::browse::Op;
using sqlr::browse::Request;
using sqlr::browse::Term;
using sqlr::browse::TokenKind;
using sqlr::browse::TokenWriter;
using sqlr::browse::Value;

constexpr const char *kKindSql =
    "SELECT type, sql FROM main.sqlite_schema WHERE name = ?1 AND type IN ('table','view')";
constexpr const char *kColumnsSql =
    "SELECT name, type, \"notnull\", pk, hidden FROM pragma_table_xinfo(?1, 'main') ORDER BY cid";
constexpr const char *kPkIndexSql =
    "SELECT name FROM pragma_index_list(?1, 'main') WHERE origin = 'pk'";
constexpr const char *kIndexColumnsSql =
    "SELECT cid, name, coll, key FROM pragma_index_xinfo(?1, 'main') ORDER BY seqno";

// The names SQLite reads as the rowid, unless a column has taken them.
constexpr const char *kRowidNames[] = {"rowid", "_rowid_", "oid"};

struct Column {
  char *name;
  bool integer_type;  // declared exactly INTEGER, as a rowid alias must be
  bool notnull;
  int pk;
  int hidden;  // 1 for a virtual table's hidden column, which * leaves out
};

// One ordering term as the statement writes it: the host's terms, then the
// key's.
struct Part {
  const char *name;
  const char *coll;  // an explicit collation, or NULL for the column's own
  bool desc;
  bool notnull;
  bool rowid;  // a rowid name, written bare
};

// One value bound to the statements, by its index: from the request, or
// from the token.
struct Bind {
  yyjson_val *json;
  const Value *value;
};

char *column_copy(sqlite3_stmt *stmt, int i) {
  const unsigned char *t = sqlite3_column_text(stmt, i);
  return t == nullptr ? nullptr : sqlite3_mprintf("%s", t);
}

// Holds a progress handler of the count's own in place of the library's
// for one statement: it stops the statement for the operation's stop as the
// library's does, and also once the count's budget is spent, which is no
// failure.
class CountBudget {
 public:
  CountBudget(sqlite3 *db, sqlr_conn *slot, int32_t ms)
      : db_(db), slot_(slot), deadline_(sqlr::monotonic_ns() + int64_t{ms} * 1'000'000) {
    sqlite3_progress_handler(db_, SQLR_PROGRESS_OPS, &CountBudget::check, this);
  }
  ~CountBudget() { sqlite3_progress_handler(db_, SQLR_PROGRESS_OPS, sqlr_progress_cb, slot_); }
  CountBudget(const CountBudget &) = delete;
  CountBudget &operator=(const CountBudget &) = delete;
  bool spent() const { return spent_; }

 private:
  static int check(void *p) {
    auto *b = static_cast<CountBudget *>(p);
    if (sqlr_progress_cb(b->slot_) != 0) return 1;
    if (sqlr::monotonic_ns() < b->deadline_) return 0;
    b->spent_ = true;
    return 1;
  }
  sqlite3 *db_;
  sqlr_conn *slot_;
  int64_t deadline_;
  bool spent_ = false;
};

class Browse {
 public:
  Browse(Frame &frame, Request &req)
      : frame_(frame),
        req_(req),
        first_(TokenKind::keyset, req.digest),
        last_(TokenKind::keyset, req.digest) {}
  ~Browse() {
    for (size_t i = 0; i < columns_.size(); ++i) sqlite3_free(columns_[i].name);
    for (size_t i = 0; i < colls_.size(); ++i) sqlite3_free(colls_[i]);
    sqlite3_free(ipk_);
  }
  Browse(const Browse &) = delete;
  Browse &operator=(const Browse &) = delete;

  char *run();

 private:
  bool look_up();
  bool read_columns();
  bool read_key();
  bool rowid_usable(const char *name);
  const Column *find(const char *name) const;
  bool resolve();
  bool check_token();

  bool write_sql();
  void select_list(sqlite3_str *s);
  void part(sqlite3_str *s, const Part &p);
  void filters(sqlite3_str *s);
  void past(sqlite3_str *s, size_t i, const int *params);
  void keyset_where(sqlite3_str *s);
  void order_by(sqlite3_str *s, bool reversed, bool aliases);
  int param_for(yyjson_val *json, const Value *value);
  bool bind_all(sqlite3_stmt *stmt, size_t upto);

  Failure fail_other(sqlite3_stmt *failed, int rc);
  bool read_boundaries(sqlite3_stmt *keys);
  bool count_rows();
  char *answer(char *page_text, int32_t returned);
  bool add_params(yyjson_mut_doc *doc, yyjson_mut_val *arr);
  yyjson_mut_val *token_value(yyjson_mut_doc *doc, TokenWriter &w);

  Frame &frame_;
  Request &req_;

  bool view_ = false;
  bool virtual_ = false;
  bool keyset_ = false;
  Array<Column> columns_;
  Array<char *> colls_;
  char *ipk_ = nullptr;          // a rowid table's INTEGER PRIMARY KEY column
  const char *rowid_ = nullptr;  // the name the key is read by, for a rowid key
  Array<Part> key_;
  Array<Part> parts_;
  Array<const char *> shown_;  // the columns of the page
  char alias_[32] = {};

  Array<Bind> binds_;
  size_t filter_binds_ = 0;  // the first binds, the filters', which the count takes too

  char *page_sql_ = nullptr;
  char *keys_sql_ = nullptr;
  char *count_sql_ = nullptr;

  int64_t start_ = 0;  // the first position, when paged by position
  int64_t span_ = 0;   // the rows asked for, when paged by position

  // The boundary values of the first and the last row the keys' statement
  // read, in its direction.
  TokenWriter first_;
  TokenWriter last_;
  bool keys_more_ = false;
  int keys_rc_ = SQLITE_DONE;
  bool build_failed_ = false;
  int32_t keys_rows_ = 0;

  int64_t counted_ = 0;
  bool count_exact_ = false;

 public:
  void free_sql() {
    sqlite3_free(page_sql_);
    sqlite3_free(keys_sql_);
    sqlite3_free(count_sql_);
    page_sql_ = keys_sql_ = count_sql_ = nullptr;
  }
};

bool Browse::look_up() {
  sqlr::Stmt kind;
  sqlite3 *db = frame_.db();
  if (kind.prepare(db, kKindSql) != SQLITE_OK) return frame_.fail_sqlite(MSG_BROWSE_LOOKUP);
  sqlite3_bind_text(kind.get(), 1, req_.table, -1, SQLITE_STATIC);
  const int rc = sqlite3_step(kind.get());
  if (rc == SQLITE_DONE) return frame_.fail(MSG_TABLE_NOT_FOUND, req_.table);
  if (rc != SQLITE_ROW) return frame_.fail_step(rc, MSG_BROWSE_LOOKUP);
  const unsigned char *type = sqlite3_column_text(kind.get(), 0);
  const unsigned char *sql = sqlite3_column_text(kind.get(), 1);
  view_ = type != nullptr && std::strcmp(reinterpret_cast<const char *>(type), "view") == 0;
  virtual_ = !view_ && sql != nullptr &&
             sqlite3_strnicmp(reinterpret_cast<const char *>(sql), "CREATE VIRTUAL TABLE", 20) == 0;
  return true;
}

bool Browse::read_columns() {
  sqlr::Stmt cols;
  if (cols.prepare(frame_.db(), kColumnsSql) != SQLITE_OK) {
    return frame_.fail_sqlite(MSG_BROWSE_LOOKUP);
  }
  sqlite3_bind_text(cols.get(), 1, req_.table, -1, SQLITE_STATIC);
  int rc;
  while ((rc = sqlite3_step(cols.get())) == SQLITE_ROW) {
    const unsigned char *type = sqlite3_column_text(cols.get(), 1);
    Column c{column_copy(cols.get(), 0),
             type != nullptr && sqlite3_stricmp(reinterpret_cast<const char *>(type), "INTEGER") == 0,
             sqlite3_column_int(cols.get(), 2) != 0, sqlite3_column_int(cols.get(), 3),
             sqlite3_column_int(cols.get(), 4)};
    if (c.name == nullptr || !columns_.push(c)) {
      sqlite3_free(c.name);
      return frame_.fail(MSG_BROWSE_BUILD);
    }
  }
  if (rc != SQLITE_DONE) return frame_.fail_step(rc, MSG_BROWSE_LOOKUP);
  return true;
}

const Column *Browse::find(const char *name) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (std::strcmp(columns_[i].name, name) == 0) return &columns_[i];
  }
  return nullptr;
}

// A rowid name reads the rowid unless a column has it (in any letter case,
// as SQLite matches names).
bool Browse::rowid_usable(const char *name) {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (sqlite3_stricmp(columns_[i].name, name) == 0) return false;
  }
  return true;
}

// The key of a table, from its primary key's index: a WITHOUT ROWID table's
// index holds the table's columns and no rowid; any other table has a rowid,
// read by its INTEGER PRIMARY KEY column or one of the rowid names.
bool Browse::read_key() {
  if (view_) return true;
  sqlite3 *db = frame_.db();
  char *pk_index = nullptr;
  if (!virtual_) {
    sqlr::Stmt list;
    if (list.prepare(db, kPkIndexSql) != SQLITE_OK) return frame_.fail_sqlite(MSG_BROWSE_LOOKUP);
    sqlite3_bind_text(list.get(), 1, req_.table, -1, SQLITE_STATIC);
    const int rc = sqlite3_step(list.get());
    if (rc == SQLITE_ROW) {
      pk_index = column_copy(list.get(), 0);
      if (pk_index == nullptr) return frame_.fail(MSG_BROWSE_BUILD);
    } else if (rc != SQLITE_DONE) {
      return frame_.fail_step(rc, MSG_BROWSE_LOOKUP);
    }
  }
  if (pk_index != nullptr) {
    sqlr::Stmt xinfo;
    if (xinfo.prepare(db, kIndexColumnsSql) != SQLITE_OK) {
      sqlite3_free(pk_index);
      return frame_.fail_sqlite(MSG_BROWSE_LOOKUP);
    }
    sqlite3_bind_text(xinfo.get(), 1, pk_index, -1, SQLITE_TRANSIENT);
    sqlite3_free(pk_index);
    bool has_rowid = false;
    Array<Part> parts;
    int rc;
    while ((rc = sqlite3_step(xinfo.get())) == SQLITE_ROW) {
      const int cid = sqlite3_column_int(xinfo.get(), 0);
      if (cid < 0) has_rowid = true;
      if (sqlite3_column_int(xinfo.get(), 3) == 0 || cid < 0 ||
          static_cast<size_t>(cid) >= columns_.size()) {
        continue;
      }
      const char *name = columns_[static_cast<size_t>(cid)].name;
      char *coll = column_copy(xinfo.get(), 2);
      // The key's collation is written only where it is not the column's own.
      const char *own = nullptr;
      if (coll != nullptr &&
          sqlite3_table_column_metadata(db, "main", req_.table, name, nullptr, &own, nullptr,
                                        nullptr, nullptr) == SQLITE_OK &&
          own != nullptr && sqlite3_stricmp(own, coll) == 0) {
        sqlite3_free(coll);
        coll = nullptr;
      }
      if (coll != nullptr && !colls_.push(coll)) {
        sqlite3_free(coll);
        return frame_.fail(MSG_BROWSE_BUILD);
      }
      // pragma_table_xinfo numbers columns as pragma_index_xinfo does.
      if (!parts.push(Part{name, coll, false, true, false})) {
        return frame_.fail(MSG_BROWSE_BUILD);
      }
    }
    if (rc != SQLITE_DONE) return frame_.fail_step(rc, MSG_BROWSE_LOOKUP);
    if (!has_rowid) {
      for (size_t i = 0; i < parts.size(); ++i) {
        if (!key_.push(parts[i])) return frame_.fail(MSG_BROWSE_BUILD);
      }
      keyset_ = key_.size() > 0;
      return true;
    }
  }
  // A rowid table: by its INTEGER PRIMARY KEY column when it has one (that
  // column is the rowid: it has no index of its own), else by a free name.
  if (!virtual_ && pk_index == nullptr) {
    const Column *only = nullptr;
    int pks = 0;
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (columns_[i].pk > 0) {
        ++pks;
        only = &columns_[i];
      }
    }
    if (pks == 1 && only->integer_type) rowid_ = only->name;
  }
  for (const char *name : kRowidNames) {
    if (rowid_ == nullptr && rowid_usable(name)) rowid_ = name;
  }
  if (rowid_ == nullptr) return true;  // paged by position
  if (virtual_) {
    // A virtual table has a rowid only if its module gives one.
    char *probe = sqlite3_mprintf("SELECT %s FROM \"%w\" WHERE 0", rowid_, req_.table);
    if (probe == nullptr) return frame_.fail(MSG_BROWSE_BUILD);
    sqlr::Stmt stmt;
    const int rc = stmt.prepare(db, probe);
    sqlite3_free(probe);
    if (rc != SQLITE_OK) return true;
  }
  const bool bare = rowid_ != nullptr && rowid_usable(rowid_);
  if (!key_.push(Part{rowid_, nullptr, false, true, bare})) return frame_.fail(MSG_BROWSE_BUILD);
  keyset_ = true;
  return true;
}

// The request's names held to the columns the schema lists.
bool Browse::resolve() {
  if (req_.columns != nullptr) {
    size_t i, max;
    yyjson_val *v;
    yyjson_arr_foreach(req_.columns, i, max, v) {
      const Column *c = find(yyjson_get_str(v));
      if (c == nullptr) return frame_.fail(MSG_BROWSE_COLUMN, yyjson_get_str(v));
      if (!shown_.push(c->name)) return frame_.fail(MSG_BROWSE_BUILD);
    }
  } else {
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (columns_[i].hidden != 1 && !shown_.push(columns_[i].name)) {
        return frame_.fail(MSG_BROWSE_BUILD);
      }
    }
  }
  for (size_t i = 0; i < req_.filters.size(); ++i) {
    if (find(req_.filters[i].column) == nullptr) {
      return frame_.fail(MSG_BROWSE_COLUMN, req_.filters[i].column);
    }
  }
  for (size_t i = 0; i < req_.terms.size(); ++i) {
    const Column *c = find(req_.terms[i].column);
    if (c == nullptr) return frame_.fail(MSG_BROWSE_COLUMN, req_.terms[i].column);
    if (!parts_.push(Part{c->name, nullptr, req_.terms[i].desc, c->notnull, false})) {
      return frame_.fail(MSG_BROWSE_BUILD);
    }
  }
  if (keyset_) {
    for (size_t i = 0; i < key_.size(); ++i) {
      if (!parts_.push(key_[i])) return frame_.fail(MSG_BROWSE_BUILD);
    }
  }
  // Aliases for the backward page's inner columns that no column name
  // begins with, so that they never meet one.
  std::strcpy(alias_, "sqlr_k");
  for (bool clash = true; clash && std::strlen(alias_) < 20;) {
    clash = false;
    for (size_t i = 0; i < columns_.size() && !clash; ++i) {
      clash = sqlite3_strnicmp(columns_[i].name, alias_, static_cast<int>(std::strlen(alias_))) == 0;
    }
    if (clash) {
      std::memmove(alias_ + 1, alias_, std::strlen(alias_) + 1);
      alias_[0] = '_';
    }
  }
  return true;
}

// A token holds the values of this request's paging: as many as it has
// ordering terms, or one position.
bool Browse::check_token() {
  if (!req_.has_token) return true;
  const auto &t = req_.token;
  if (keyset_) {
    if (t.kind != TokenKind::keyset || t.values.size() != parts_.size()) {
      return frame_.fail(MSG_BROWSE_TOKEN_OTHER);
    }
    return true;
  }
  if (t.kind != TokenKind::offset || t.values.size() != 1 ||
      t.values[0].type != SQLITE_INTEGER || t.values[0].i < 0) {
    return frame_.fail(MSG_BROWSE_TOKEN_OTHER);
  }
  return true;
}

int Browse::param_for(yyjson_val *json, const Value *value) {
  if (!binds_.push(Bind{json, value})) {
    build_failed_ = true;
    return 0;
  }
  return static_cast<int>(binds_.size());
}

void Browse::select_list(sqlite3_str *s) {
  for (size_t i = 0; i < shown_.size(); ++i) {
    sqlite3_str_appendf(s, i == 0 ? "\"%w\"" : ", \"%w\"", shown_[i]);
  }
}

void Browse::part(sqlite3_str *s, const Part &p) {
  if (p.rowid) {
    sqlite3_str_appendall(s, p.name);
  } else {
    sqlite3_str_appendf(s, "\"%w\"", p.name);
  }
  if (p.coll != nullptr) sqlite3_str_appendf(s, " COLLATE \"%w\"", p.coll);
}

// The filters, their values numbered from ?1 on.
void Browse::filters(sqlite3_str *s) {
  for (size_t i = 0; i < req_.filters.size(); ++i) {
    const Filter &f = req_.filters[i];
    if (i > 0) sqlite3_str_appendall(s, " AND ");
    sqlite3_str_appendf(s, "\"%w\" %s", f.column, sqlr::browse::op_sql(f.op));
    if (f.op == Op::in) {
      sqlite3_str_appendall(s, " (");
      size_t k, kmax;
      yyjson_val *v;
      yyjson_arr_foreach(f.value, k, kmax, v) {
        sqlite3_str_appendf(s, k == 0 ? "?%d" : ", ?%d", param_for(v, nullptr));
      }
      sqlite3_str_appendall(s, ")");
    } else if (f.value != nullptr) {
      sqlite3_str_appendf(s, " ?%d", param_for(f.value, nullptr));
    }
  }
}

// The rows strictly past the boundary in the order the page is read in,
// over terms i and after: past term i, or level with it and past the rest.
// SQLite sorts NULL first going up and last going down; a boundary's NULL
// is written as a test of NULL, never bound.
void Browse::past(sqlite3_str *s, size_t i, const int *params) {
  const Part &p = parts_[i];
  const bool down = p.desc != req_.before;
  const bool null = req_.token.values[i].type == SQLITE_NULL;
  const bool last = i + 1 == parts_.size();
  // Past term i alone; none when nothing is (a NULL going down is last).
  const bool strict = !(down && null);
  if (!last) sqlite3_str_appendall(s, "(");
  if (strict) {
    if (!down && !null) {
      part(s, p);
      sqlite3_str_appendf(s, " > ?%d", params[i]);
    } else if (!down) {
      part(s, p);
      sqlite3_str_appendall(s, " IS NOT NULL");
    } else if (p.notnull) {
      part(s, p);
      sqlite3_str_appendf(s, " < ?%d", params[i]);
    } else {
      sqlite3_str_appendall(s, "(");
      part(s, p);
      sqlite3_str_appendf(s, " < ?%d OR ", params[i]);
      part(s, p);
      sqlite3_str_appendall(s, " IS NULL)");
    }
  } else if (last) {
    sqlite3_str_appendall(s, "0");
  }
  if (last) return;
  if (strict) sqlite3_str_appendall(s, " OR ");
  sqlite3_str_appendall(s, "(");
  part(s, p);
  if (null) {
    sqlite3_str_appendall(s, " IS NULL");
  } else {
    sqlite3_str_appendf(s, " = ?%d", params[i]);
  }
  sqlite3_str_appendall(s, " AND ");
  past(s, i + 1, params);
  sqlite3_str_appendall(s, "))");
}

// The keyset condition, led by a range that holds every row past the
// boundary, so that an index is entered at the boundary rather than read from
// its start: a row value over the leading terms that go one way and whose
// boundary values are not NULL (going down, of columns that hold no NULL,
// which would come last), which SQLite seeks to in an index of those columns;
// over every term it is the whole condition.
void Browse::keyset_where(sqlite3_str *s) {
  const size_t n = parts_.size();
  int stack_params[16];
  int *params = n <= 16 ? stack_params : static_cast<int *>(sqlite3_malloc64(n * sizeof(int)));
  if (params == nullptr) {
    build_failed_ = true;
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    const Value &v = req_.token.values[i];
    params[i] = v.type == SQLITE_NULL ? 0 : param_for(nullptr, &v);
  }
  const bool down = parts_[0].desc != req_.before;
  size_t lead = 0;
  while (lead < n && (parts_[lead].desc != req_.before) == down &&
         req_.token.values[lead].type != SQLITE_NULL && (!down || parts_[lead].notnull)) {
    ++lead;
  }
  const auto row_value = [&](size_t count, const char *op) {
    if (count > 1) sqlite3_str_appendall(s, "(");
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) sqlite3_str_appendall(s, ", ");
      part(s, parts_[i]);
    }
    sqlite3_str_appendf(s, count > 1 ? ") %s (" : " %s ", op);
    for (size_t i = 0; i < count; ++i) sqlite3_str_appendf(s, i == 0 ? "?%d" : ", ?%d", params[i]);
    if (count > 1) sqlite3_str_appendall(s, ")");
  };
  if (lead == n) {
    row_value(n, down ? "<" : ">");
  } else {
    const bool null = req_.token.values[0].type == SQLITE_NULL;
    if (lead > 0) {
      row_value(lead, down ? "<=" : ">=");
      sqlite3_str_appendall(s, " AND ");
    } else if (down && null) {
      // Going down from a NULL: only NULLs are left.
      part(s, parts_[0]);
      sqlite3_str_appendall(s, " IS NULL AND ");
    }
    past(s, 0, params);
  }
  if (params != stack_params) sqlite3_free(params);
}

void Browse::order_by(sqlite3_str *s, bool reversed, bool aliases) {
  sqlite3_str_appendall(s, " ORDER BY ");
  for (size_t i = 0; i < parts_.size(); ++i) {
    const Part &p = parts_[i];
    if (i > 0) sqlite3_str_appendall(s, ", ");
    if (aliases) {
      sqlite3_str_appendf(s, "%s%d", alias_, static_cast<int>(i + 1));
      if (p.coll != nullptr) sqlite3_str_appendf(s, " COLLATE \"%w\"", p.coll);
    } else {
      part(s, p);
    }
    if (p.desc != reversed) sqlite3_str_appendall(s, " DESC");
  }
}

bool Browse::write_sql() {
  sqlite3 *db = frame_.db();
  const bool where = req_.filters.size() > 0;
  const bool bound = keyset_ && req_.has_token;
  sqlite3_str *page = sqlite3_str_new(db);
  sqlite3_str *keys = sqlite3_str_new(db);
  sqlite3_str *count = sqlite3_str_new(db);
  // The filters' text, written once with their parameters and copied.
  sqlite3_str *f = sqlite3_str_new(db);
  filters(f);
  filter_binds_ = binds_.size();
  char *filter_text = sqlite3_str_finish(f);
  sqlite3_str *k = sqlite3_str_new(db);
  if (bound) keyset_where(k);
  char *keyset_text = sqlite3_str_finish(k);
  bool ok = filter_text != nullptr || !where;
  ok = ok && (keyset_text != nullptr || !bound);
  const auto table_where = [&](sqlite3_str *s, bool keyset) {
    sqlite3_str_appendf(s, " FROM \"%w\"", req_.table);
    if (where || (keyset && bound)) sqlite3_str_appendall(s, " WHERE ");
    if (where) sqlite3_str_appendall(s, filter_text != nullptr ? filter_text : "");
    if (keyset && bound) {
      if (where) sqlite3_str_appendall(s, " AND ");
      sqlite3_str_appendall(s, "(");
      sqlite3_str_appendall(s, keyset_text != nullptr ? keyset_text : "");
      sqlite3_str_appendall(s, ")");
    }
  };
  const int32_t n = req_.limit;
  if (!keyset_) {
    // By position: after p starts at p + 1; before p takes the rows just
    // above p, as many as fit.
    const int64_t p = req_.has_token ? req_.token.values[0].i : -1;
    start_ = !req_.has_token ? 0 : !req_.before ? p + 1 : (p > n ? p - n : 0);
    span_ = req_.before && req_.has_token ? p - start_ : int64_t{n} + 1;
    sqlite3_str_appendall(page, "SELECT ");
    select_list(page);
    table_where(page, false);
    if (parts_.size() > 0) order_by(page, false, false);
    sqlite3_str_appendf(page, " LIMIT %lld", static_cast<long long>(span_));
    if (start_ > 0) sqlite3_str_appendf(page, " OFFSET %lld", static_cast<long long>(start_));
  } else if (!req_.before) {
    sqlite3_str_appendall(page, "SELECT ");
    select_list(page);
    table_where(page, true);
    order_by(page, false, false);
    sqlite3_str_appendf(page, " LIMIT %d", n + 1);
  } else {
    // Read backwards from the boundary, and put back in the order.
    sqlite3_str_appendall(page, "SELECT ");
    select_list(page);
    sqlite3_str_appendall(page, " FROM (SELECT ");
    select_list(page);
    for (size_t i = 0; i < parts_.size(); ++i) {
      sqlite3_str_appendall(page, ", ");
      part(page, parts_[i]);
      sqlite3_str_appendf(page, " AS %s%d", alias_, static_cast<int>(i + 1));
    }
    table_where(page, true);
    order_by(page, true, false);
    sqlite3_str_appendf(page, " LIMIT %d)", n);
    order_by(page, false, true);
  }
  if (keyset_) {
    sqlite3_str_appendall(keys, "SELECT ");
    for (size_t i = 0; i < parts_.size(); ++i) {
      if (i > 0) sqlite3_str_appendall(keys, ", ");
      part(keys, parts_[i]);
    }
    table_where(keys, true);
    order_by(keys, req_.before, false);
    sqlite3_str_appendf(keys, " LIMIT %d", n + 1);
  }
  sqlite3_str_appendall(count, "SELECT 1");
  table_where(count, false);
  sqlite3_free(filter_text);
  sqlite3_free(keyset_text);
  page_sql_ = sqlite3_str_finish(page);
  keys_sql_ = sqlite3_str_finish(keys);
  count_sql_ = sqlite3_str_finish(count);
  if (!ok || build_failed_ || page_sql_ == nullptr || (keyset_ && keys_sql_ == nullptr) ||
      count_sql_ == nullptr) {
    return frame_.fail(MSG_BROWSE_BUILD);
  }
  return true;
}

bool Browse::bind_all(sqlite3_stmt *stmt, size_t upto) {
  for (size_t i = 0; i < upto; ++i) {
    int rc = SQLITE_OK;
    const int index = static_cast<int>(i + 1);
    const bool ok = binds_[i].json != nullptr
                        ? sqlr::browse::bind_json(stmt, index, binds_[i].json, &rc)
                        : sqlr::browse::bind_token_value(stmt, index, *binds_[i].value, &rc);
    if (!ok) {
      Message m;
      std::snprintf(m.text, sizeof m.text, MSG_BROWSE_BIND, sqlite3_errstr(rc));
      return frame_.fail_coded(sqlr::sqlite_code(rc, SQLR_ERR_ARGUMENT), m.text);
    }
  }
  return true;
}

// A statement of the operation's own besides the page's failed: it becomes
// the frame's, so that the frame finalizes it last and reports its reason
// (finalizing the page's statement afterwards would clear the connection's
// message).
Failure Browse::fail_other(sqlite3_stmt *failed, int rc) {
  sqlite3_finalize(frame_.release_stmt());
  frame_.adopt_stmt(failed);
  return frame_.fail_step(rc, MSG_QUERY_FAILED);
}

// The boundary values of the page's first and last rows, read from the
// statement over the same rows, and whether a row lies past the page.
bool Browse::read_boundaries(sqlite3_stmt *keys) {
  const int n = static_cast<int>(parts_.size());
  int rc;
  while ((rc = sqlite3_step(keys)) == SQLITE_ROW) {
    if (keys_rows_ == req_.limit) {
      keys_more_ = true;
      break;
    }
    TokenWriter &w = keys_rows_ == 0 ? first_ : last_;
    w.clear_values();
    for (int i = 0; i < n; ++i) w.add_column(keys, i);
    ++keys_rows_;
  }
  keys_rc_ = rc;
  return (rc == SQLITE_ROW || rc == SQLITE_DONE) && !first_.failed() && !last_.failed();
}

// Runs once the page's statements are finalized, so that the frame can
// report the count's own failure.
bool Browse::count_rows() {
  sqlr::Stmt stmt;
  if (stmt.prepare(frame_.db(), count_sql_) != SQLITE_OK) return frame_.fail_sqlite(MSG_PREPARE_FAILED);
  if (!bind_all(stmt.get(), filter_binds_)) return false;
  int rc;
  {
    CountBudget budget(frame_.db(), frame_.slot(), req_.budget_ms);
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) ++counted_;
    if (rc == SQLITE_INTERRUPT && budget.spent() && !sqlr::operation_stopped()) {
      count_exact_ = false;
      return true;
    }
  }
  if (rc != SQLITE_DONE) {
    frame_.adopt_stmt(stmt.release());
    return frame_.fail_step(rc, MSG_QUERY_FAILED);
  }
  count_exact_ = true;
  return true;
}

yyjson_mut_val *Browse::token_value(yyjson_mut_doc *doc, TokenWriter &w) {
  char *text = w.text();
  if (text == nullptr) return nullptr;
  yyjson_mut_val *v = yyjson_mut_strcpy(doc, text);
  sqlite3_free(text);
  return v;
}

// The bound values as a params array sqlr_query_params takes back: a BLOB
// as {"base64":...}; a REAL past a double's range, or a text that is not
// UTF-8, as near as JSON can write it.
bool Browse::add_params(yyjson_mut_doc *doc, yyjson_mut_val *arr) {
  for (size_t i = 0; i < binds_.size(); ++i) {
    yyjson_mut_val *v = nullptr;
    if (binds_[i].json != nullptr) {
      v = yyjson_val_mut_copy(doc, binds_[i].json);
    } else {
      const Value &t = *binds_[i].value;
      switch (t.type) {
        case SQLITE_INTEGER:
          v = yyjson_mut_sint(doc, t.i);
          break;
        case SQLITE_FLOAT:
          v = std::isfinite(t.r) ? yyjson_mut_real(doc, t.r)
                                 : yyjson_mut_raw(doc, t.r > 0 ? "1e999" : "-1e999");
          break;
        case SQLITE_TEXT: {
          const size_t bad = sqlr::quote::bad_bytes(t.bytes, t.len);
          if (bad == 0) {
            v = yyjson_mut_strncpy(doc, reinterpret_cast<const char *>(t.bytes), t.len);
          } else {
            char *fixed = static_cast<char *>(sqlite3_malloc64(t.len + 2 * bad + 1));
            if (fixed == nullptr) return false;
            char *end = sqlr::quote::repair(fixed, t.bytes, t.len);
            v = yyjson_mut_strncpy(doc, fixed, static_cast<size_t>(end - fixed));
            sqlite3_free(fixed);
          }
          break;
        }
        case SQLITE_BLOB: {
          const int64_t n = sqlr::b64_length(static_cast<int64_t>(t.len));
          char *text = sqlr::yy::string_room(doc, static_cast<size_t>(n));
          yyjson_mut_val *obj = yyjson_mut_obj(doc);
          if (text == nullptr || obj == nullptr) return false;
          sqlr::b64_encode_into(text, t.bytes, static_cast<int64_t>(t.len));
          if (!yyjson_mut_obj_add(obj, yyjson_mut_str(doc, "base64"),
                                  yyjson_mut_strn(doc, text, static_cast<size_t>(n)))) {
            return false;
          }
          v = obj;
          break;
        }
        default:
          v = yyjson_mut_null(doc);
          break;
      }
    }
    if (v == nullptr || !yyjson_mut_arr_append(arr, v)) return false;
  }
  return true;
}

// The page's text with the browse members after its own: the page's bytes
// stay as they are, up to its closing brace.
char *Browse::answer(char *page_text, int32_t returned) {
  sqlr::Doc extra;
  yyjson_mut_doc *doc = extra.get();
  yyjson_mut_val *root = doc != nullptr ? yyjson_mut_obj(doc) : nullptr;
  yyjson_mut_val *params = doc != nullptr ? yyjson_mut_arr(doc) : nullptr;
  bool ok = root != nullptr && params != nullptr;
  if (ok) yyjson_mut_doc_set_root(doc, root);

  yyjson_mut_val *next = nullptr, *prev = nullptr;
  if (ok && keyset_) {
    // The statement over the keys read the page's rows in the page's own
    // direction: its first row is the page's first going forward, its last
    // going backward.
    const bool forward = !req_.before;
    TokenWriter *next_w = forward ? (keys_more_ ? &last_ : nullptr) : (keys_rows_ > 0 ? &first_ : nullptr);
    TokenWriter *prev_w = forward ? (req_.has_token && keys_rows_ > 0 ? &first_ : nullptr)
                                  : (keys_more_ ? &last_ : nullptr);
    // A page of one row has its first row's values only.
    if (next_w == &last_ && keys_rows_ == 1) next_w = &first_;
    if (prev_w == &last_ && keys_rows_ == 1) prev_w = &first_;
    if (next_w != nullptr && (next = token_value(doc, *next_w)) == nullptr) ok = false;
    if (prev_w != nullptr && (prev = token_value(doc, *prev_w)) == nullptr) ok = false;
  } else if (ok) {
    TokenWriter next_w(TokenKind::offset, req_.digest), prev_w(TokenKind::offset, req_.digest);
    // Going forward, a next page when a row followed this one.
    const bool has_next = req_.before && req_.has_token ? returned > 0 : keys_more_;
    if (has_next) {
      next_w.add_int(start_ + returned - 1);
      if ((next = token_value(doc, next_w)) == nullptr) ok = false;
    }
    if (start_ > 0) {
      prev_w.add_int(start_);
      if ((prev = token_value(doc, prev_w)) == nullptr) ok = false;
    }
  }
  ok = ok && yyjson_mut_obj_add_val(doc, root, "next", next != nullptr ? next : yyjson_mut_null(doc)) &&
       yyjson_mut_obj_add_val(doc, root, "prev", prev != nullptr ? prev : yyjson_mut_null(doc)) &&
       yyjson_mut_obj_add_strcpy(doc, root, "sql", page_sql_) &&
       yyjson_mut_obj_add_val(doc, root, "params", params) && add_params(doc, params) &&
       yyjson_mut_obj_add_str(doc, root, "paging", keyset_ ? "keyset" : "offset");
  if (ok && req_.count) {
    yyjson_mut_val *c = yyjson_mut_obj(doc);
    ok = c != nullptr && yyjson_mut_obj_add_int(doc, c, "count", counted_) &&
         yyjson_mut_obj_add_bool(doc, c, "exact", count_exact_) &&
         (count_exact_ || yyjson_mut_obj_add_str(doc, c, "kind", "at_least")) &&
         yyjson_mut_obj_add_val(doc, root, "count", c);
  }
  size_t extra_len = 0;
  char *extra_text = ok ? yyjson_mut_write_opts(doc, 0, nullptr, &extra_len, nullptr) : nullptr;
  if (extra_text == nullptr) {
    std::free(page_text);
    sqlr_set_error(MSG_SERIALIZE_FAILED);
    return nullptr;
  }
  const size_t page_len = std::strlen(page_text);
  // The page's closing brace becomes a comma; the browse members' opening one goes.
  const size_t total = page_len + extra_len - 1;
  if (total > SQLR_MAX_JSON_BYTES) {
    std::free(page_text);
    std::free(extra_text);
    sqlr_set_error(MSG_JSON_TOO_LARGE);
    return nullptr;
  }
  char *out = static_cast<char *>(std::realloc(page_text, total + 1));
  if (out == nullptr) {
    std::free(page_text);
    std::free(extra_text);
    sqlr_set_error(MSG_SERIALIZE_FAILED);
    return nullptr;
  }
  out[page_len - 1] = ',';
  std::memcpy(out + page_len, extra_text + 1, extra_len - 1);
  out[total] = '\0';
  std::free(extra_text);
  frame_.note_bytes(static_cast<int64_t>(total));
  return out;
}

char *Browse::run() {
  if (!look_up() || !read_columns() || !read_key() || !resolve() || !check_token() ||
      !write_sql()) {
    return nullptr;
  }
  if (!frame_.prepare_read(page_sql_) || !bind_all(frame_.stmt(), binds_.size())) return nullptr;
  sqlite3_stmt *page_stmt = frame_.stmt();
  sqlr::Stmt keys;
  if (keyset_) {
    if (keys.prepare(frame_.db(), keys_sql_) != SQLITE_OK) return frame_.fail_sqlite(MSG_PREPARE_FAILED);
    if (!bind_all(keys.get(), binds_.size())) return nullptr;
  }

  // The page's first step opens the read of the file, which the statement
  // over the keys then shares; without a first row there is nothing more.
  sqlr::Doc doc;
  sqlr::PageBuilder page(doc.get(), page_stmt, req_.flags);
  using sqlr::PageOutcome;
  PageOutcome outcome = PageOutcome::building;
  sqlr::PageSteps steps;
  steps.limit = req_.limit;
  steps.fresh = false;
  steps.rc = sqlite3_step(page_stmt);
  if (steps.rc == SQLITE_ROW) {
    steps.on_row = true;
  } else if (steps.rc == SQLITE_DONE) {
    steps.done = true;
  } else {
    outcome = PageOutcome::step_failed;
  }
  if (outcome == PageOutcome::building && doc.get() != nullptr && !page.begin(0, req_.limit)) {
    outcome = PageOutcome::doc_failed;
  }
  if (outcome == PageOutcome::building && keyset_ && steps.on_row && !read_boundaries(keys.get())) {
    if (first_.failed() || last_.failed()) return frame_.fail(MSG_BROWSE_BUILD);
    return fail_other(keys.release(), keys_rc_);
  }
  if (outcome == PageOutcome::building) {
    outcome = sqlr::step_page(page, page_stmt, doc.get() != nullptr, steps);
  }
  if (outcome == PageOutcome::building) {
    outcome = doc.get() != nullptr ? page.finish(steps.on_row) : PageOutcome::complete;
  }
  keys.finalize();
  if (outcome != PageOutcome::complete) {
    frame_.end();
    return sqlr::fail_page(frame_, page, outcome, steps.rc);
  }
  if (!keyset_) keys_more_ = steps.on_row;
  if (req_.count) {
    sqlite3_finalize(frame_.release_stmt());
    if (!count_rows()) return nullptr;
  }
  frame_.end();
  frame_.note_rows(page.returned());
  const int32_t returned = page.returned();
  char *text = page.text(doc);
  if (text == nullptr) return nullptr;
  return answer(text, returned);
}

}  // namespace

extern "C" char *sqlr_browse(int32_t handle, const char *request) {
  sqlr_clear_error();
  Request req;
  sqlr::Frame frame(handle, "browse");
  Message refused;
  if (!req.read(request, refused)) return frame.fail_coded(refused.code, refused.text);
  if (!sqlr::check_page_flags(frame, req.flags)) return nullptr;
  // Its tokens and SQL go into the page's object.
  if ((req.flags & (SQLR_PAGE_JSON_LINES | SQLR_PAGE_CSV)) != 0) return frame.fail(MSG_BROWSE_TEXT_PAGE);
  if (!frame.enter()) return nullptr;
  Browse browse(frame, req);
  char *text = browse.run();
  browse.free_sql();
  return text;
}
