// Parameters from a JSON text to values bound on a prepared statement.
#include "params.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base64.h"
#include "codes.h"

namespace {

using sqlr::ParamsError;

__attribute__((format(printf, 2, 3))) bool refuse(ParamsError &error, const char *fmt, ...) {
  error.code = sqlr::message_code(fmt);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(error.text, sizeof error.text, fmt, ap);
  va_end(ap);
  return false;
}

// How messages name a parameter: as the statement writes it (":id", "?3"),
// or "?N" for an anonymous "?" and an index no parameter uses.
class Label {
 public:
  Label(sqlite3_stmt *stmt, int index) : name_(sqlite3_bind_parameter_name(stmt, index)) {
    if (name_ == nullptr) {
      snprintf(own_, sizeof own_, "?%d", index);
      name_ = own_;
    }
  }
  const char *get() const { return name_; }

 private:
  const char *name_;
  char own_[16];
};

bool bind_failed(ParamsError &error, sqlite3_stmt *stmt, int index, int rc) {
  refuse(error, MSG_PARAMS_BIND, Label(stmt, index).get(), sqlite3_errstr(rc));
  error.code = sqlr::sqlite_code(rc, error.code);
  return false;
}

// {"base64":"..."}: the BLOB, decoded by b64_decode_into (base64.cpp), which
// takes only canonical text, and owned by SQLite from the bind on. Zero bytes
// need zeroblob, since a blob bound from a null pointer reads back as NULL.
bool bind_blob(sqlite3_stmt *stmt, int index, yyjson_val *text, ParamsError &error) {
  const size_t n = yyjson_get_len(text);
  if (n == 0) {
    const int rc = sqlite3_bind_zeroblob(stmt, index, 0);
    return rc == SQLITE_OK || bind_failed(error, stmt, index, rc);
  }
  const auto invalid = [&] {
    return refuse(error, MSG_PARAMS_BASE64, Label(stmt, index).get());
  };
  if (n % 4 != 0) return invalid();
  auto *bytes = static_cast<unsigned char *>(sqlite3_malloc64(n / 4 * 3));
  if (bytes == nullptr) return refuse(error, MSG_PARAMS_NOMEM);
  const int64_t len =
      sqlr::b64_decode_into(bytes, reinterpret_cast<const unsigned char *>(yyjson_get_str(text)), n);
  if (len < 0) {
    sqlite3_free(bytes);
    return invalid();
  }
  const int rc = sqlite3_bind_blob64(stmt, index, bytes, static_cast<sqlite3_uint64>(len), sqlite3_free);
  return rc == SQLITE_OK || bind_failed(error, stmt, index, rc);
}

bool bind_value(sqlite3_stmt *stmt, int index, yyjson_val *v, ParamsError &error) {
  const auto out_of_range = [&] {
    return refuse(error, MSG_PARAMS_RANGE, Label(stmt, index).get());
  };
  int rc = SQLITE_OK;
  switch (yyjson_get_type(v)) {
    case YYJSON_TYPE_NULL:
      rc = sqlite3_bind_null(stmt, index);
      break;
    case YYJSON_TYPE_BOOL:
      rc = sqlite3_bind_int64(stmt, index, yyjson_get_bool(v) ? 1 : 0);
      break;
    case YYJSON_TYPE_NUM:
      if (yyjson_is_sint(v)) {
        rc = sqlite3_bind_int64(stmt, index, yyjson_get_sint(v));
      } else if (yyjson_is_uint(v)) {
        // The reader keeps 2^63..2^64-1 as unsigned; SQLite has no such integer.
        if (yyjson_get_uint(v) > static_cast<uint64_t>(INT64_MAX)) return out_of_range();
        rc = sqlite3_bind_int64(stmt, index, static_cast<int64_t>(yyjson_get_uint(v)));
      } else {
        if (!std::isfinite(yyjson_get_real(v))) return out_of_range();
        rc = sqlite3_bind_double(stmt, index, yyjson_get_real(v));
      }
      break;
    case YYJSON_TYPE_RAW:
      // Only numbers too big for 64 bits or for a finite double come raw.
      return out_of_range();
    case YYJSON_TYPE_STR:
      // The reader has checked the UTF-8; the length keeps embedded NULs.
      rc = sqlite3_bind_text64(stmt, index, yyjson_get_str(v), yyjson_get_len(v), SQLITE_STATIC,
                               SQLITE_UTF8);
      break;
    case YYJSON_TYPE_OBJ: {
      yyjson_val *text = yyjson_obj_getn(v, "base64", 6);
      if (yyjson_obj_size(v) == 1 && yyjson_is_str(text)) return bind_blob(stmt, index, text, error);
      return refuse(error, MSG_PARAMS_UNSUPPORTED, Label(stmt, index).get());
    }
    default:
      return refuse(error, MSG_PARAMS_UNSUPPORTED, Label(stmt, index).get());
  }
  return rc == SQLITE_OK || bind_failed(error, stmt, index, rc);
}

bool bind_array(sqlite3_stmt *stmt, yyjson_val *array, ParamsError &error) {
  const int count = sqlite3_bind_parameter_count(stmt);
  const size_t got = yyjson_arr_size(array);
  if (got != static_cast<size_t>(count)) {
    return refuse(error, MSG_PARAMS_COUNT, count, got);
  }
  size_t i, max;
  yyjson_val *v;
  yyjson_arr_foreach(array, i, max, v) {
    if (!bind_value(stmt, static_cast<int>(i) + 1, v, error)) return false;
  }
  return true;
}

// How messages name a key of the host's object: all of it, a NUL inside
// shown as the JSON escape it was written with, so that a message never names
// the key that ends at the NUL (which may be another parameter's). Cut to
// what a message can hold.
class KeyText {
 public:
  KeyText(const char *key, size_t len) : text_(key) {
    if (std::memchr(key, '\0', len) == nullptr) return;
    size_t n = 0;
    for (size_t i = 0; i < len && n + 7 < sizeof own_; ++i) {
      if (key[i] != '\0') {
        own_[n++] = key[i];
      } else {
        std::memcpy(own_ + n, "\\u0000", 6);
        n += 6;
      }
    }
    own_[n] = '\0';
    text_ = own_;
  }
  const char *get() const { return text_; }

 private:
  const char *text_;
  char own_[SQLR_ERR_CAP];
};

// A named parameter of the statement, split into its prefix and the rest.
struct Named {
  const char *bare;
  size_t len;
  char prefix;
  int index;
  bool given;
};

int compare_bare(const char *a, size_t a_len, const char *b, size_t b_len) {
  const int c = std::memcmp(a, b, std::min(a_len, b_len));
  if (c != 0) return c;
  return a_len < b_len ? -1 : a_len > b_len ? 1 : 0;
}

// Statement parameters sorted by bare name, so a key finds every prefix that
// carries it with one search.
class NamedTable {
 public:
  ~NamedTable() { sqlite3_free(named_); }
  bool fill(sqlite3_stmt *stmt, ParamsError &error);
  // Finds the parameter of key: its prefix when it has one, else the one
  // prefix that carries it. Sets error when there is none or two.
  Named *find(const char *key, size_t key_len, ParamsError &error);
  Named *first_missing();

 private:
  Named *named_ = nullptr;
  int count_ = 0;
};

bool NamedTable::fill(sqlite3_stmt *stmt, ParamsError &error) {
  const int count = sqlite3_bind_parameter_count(stmt);
  if (count == 0) return true;
  // An object cannot say which value a "?" or "?NNN" takes; neither can it
  // leave an index that no parameter uses (as 1 and 2 in "SELECT ?3").
  for (int i = 1; i <= count; ++i) {
    const char *name = sqlite3_bind_parameter_name(stmt, i);
    if (name == nullptr || name[0] == '?') {
      return refuse(error, MSG_PARAMS_POSITIONAL, Label(stmt, i).get());
    }
  }
  named_ = static_cast<Named *>(sqlite3_malloc64(sizeof(Named) * static_cast<size_t>(count)));
  if (named_ == nullptr) return refuse(error, MSG_PARAMS_NOMEM);
  for (int i = 1; i <= count; ++i) {
    const char *name = sqlite3_bind_parameter_name(stmt, i);
    named_[i - 1] = Named{name + 1, std::strlen(name + 1), name[0], i, false};
  }
  count_ = count;
  std::sort(named_, named_ + count_, [](const Named &a, const Named &b) {
    const int c = compare_bare(a.bare, a.len, b.bare, b.len);
    return c < 0 || (c == 0 && a.prefix < b.prefix);
  });
  return true;
}

Named *NamedTable::find(const char *key, size_t key_len, ParamsError &error) {
  char prefix = 0;
  const char *bare = key;
  size_t len = key_len;
  if (len > 0 && (key[0] == ':' || key[0] == '@' || key[0] == '$')) {
    prefix = key[0];
    ++bare;
    --len;
  }
  Named *end = named_ + count_;
  Named *first = std::lower_bound(named_, end, 0, [&](const Named &n, int) {
    return compare_bare(n.bare, n.len, bare, len) < 0;
  });
  Named *last = first;
  while (last != end && compare_bare(last->bare, last->len, bare, len) == 0) ++last;
  if (prefix != 0) {
    for (Named *n = first; n != last; ++n) {
      if (n->prefix == prefix) return n;
    }
  } else if (last - first == 1) {
    return first;
  } else if (last - first > 1) {
    refuse(error, MSG_PARAMS_AMBIGUOUS, KeyText(key, key_len).get());
    return nullptr;
  }
  refuse(error, MSG_PARAMS_UNKNOWN, KeyText(key, key_len).get());
  return nullptr;
}

Named *NamedTable::first_missing() {
  Named *missing = nullptr;
  for (Named *n = named_; n != named_ + count_; ++n) {
    if (!n->given && (missing == nullptr || n->index < missing->index)) missing = n;
  }
  return missing;
}

bool bind_object(sqlite3_stmt *stmt, yyjson_val *object, ParamsError &error) {
  NamedTable table;
  if (!table.fill(stmt, error)) return false;
  size_t i, max;
  yyjson_val *key, *v;
  yyjson_obj_foreach(object, i, max, key, v) {
    const char *k = yyjson_get_str(key);
    Named *n = table.find(k, yyjson_get_len(key), error);
    if (n == nullptr) return false;
    if (n->given) return refuse(error, MSG_PARAMS_DUPLICATE, KeyText(k, yyjson_get_len(key)).get());
    n->given = true;
    if (!bind_value(stmt, n->index, v, error)) return false;
  }
  if (Named *n = table.first_missing()) {
    return refuse(error, MSG_PARAMS_MISSING, Label(stmt, n->index).get());
  }
  return true;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The memory reading one params text may take: the reader's copy of the text
// and its values, from the library's SQLite heap, so that the ceiling and a
// stopped operation's refusal hold here too. A statement with N parameters
// is given at most 4N + 1 values (an object's keys, {"base64":...} objects
// with their key and text), and the reader grows its values by half at a
// time: twice that, with room to spare for a small text of the wrong shape,
// which then gets its own message. Only the reading draws on the budget;
// freeing the document later needs nothing of it.
class ReadBudget {
 public:
  ReadBudget(size_t text_len, int params)
      : left_(text_len + kTextPadding +
              2 * sizeof(yyjson_val) * (4 * static_cast<size_t>(params) + 1 + kSpareValues)) {}
  yyjson_alc allocator() { return yyjson_alc{take, retake, give_back, this}; }

 private:
  static constexpr size_t kTextPadding = 64;
  static constexpr size_t kSpareValues = 4096;

  static void *take(void *ctx, size_t n) {
    auto *b = static_cast<ReadBudget *>(ctx);
    if (n > b->left_) return nullptr;
    void *p = sqlite3_malloc64(n);
    if (p != nullptr) b->left_ -= n;
    return p;
  }
  static void *retake(void *ctx, void *p, size_t old_n, size_t n) {
    auto *b = static_cast<ReadBudget *>(ctx);
    if (n > old_n && n - old_n > b->left_) return nullptr;
    void *q = sqlite3_realloc64(p, n);
    if (q != nullptr) b->left_ = n > old_n ? b->left_ - (n - old_n) : b->left_ + (old_n - n);
    return q;
  }
  static void give_back(void *, void *p) { sqlite3_free(p); }

  size_t left_;
};

}  // namespace

namespace sqlr {

bool bind_params(sqlite3_stmt *stmt, const char *params, ParamsDoc &doc, ParamsError &error) {
  error.text[0] = '\0';
  error.code = SQLR_OK;
  if (params == nullptr || params[0] == '\0') return true;
  // Bounded, so a text without its terminator is read no further than the cap.
  const size_t len = strnlen(params, size_t{SQLR_MAX_JSON_BYTES} + 1);
  if (len > SQLR_MAX_JSON_BYTES) return refuse(error, MSG_PARAMS_TOO_LARGE);

  yyjson_read_err err;
  yyjson_doc_free(doc.doc_);
  ReadBudget budget(len, sqlite3_bind_parameter_count(stmt));
  const yyjson_alc alc = budget.allocator();
  // Without YYJSON_READ_INSITU the reader copies the text and never writes it.
  // YYJSON_READ_STOP_WHEN_DONE makes it size its values from what it reads
  // instead of from the text's length; what follows the root is checked below
  // as the reader itself checks it.
  doc.doc_ = yyjson_read_opts(const_cast<char *>(params), len,
                              YYJSON_READ_BIGNUM_AS_RAW | YYJSON_READ_STOP_WHEN_DONE, &alc, &err);
  if (doc.doc_ == nullptr) {
    if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) {
      return refuse(error, MSG_PARAMS_NOMEM);
    }
    return refuse(error, MSG_PARAMS_INVALID, err.msg, err.pos);
  }
  size_t end = yyjson_doc_get_read_size(doc.doc_);
  while (end < len && is_json_space(params[end])) ++end;
  if (end < len) return refuse(error, MSG_PARAMS_INVALID, "unexpected content after document", end);
  yyjson_val *root = yyjson_doc_get_root(doc.doc_);
  if (yyjson_is_arr(root)) return bind_array(stmt, root, error);
  if (yyjson_is_obj(root)) return bind_object(stmt, root, error);
  return refuse(error, MSG_PARAMS_SHAPE);
}

}  // namespace sqlr
