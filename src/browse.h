// Browsing one table or view without SQL: the request as read from its JSON
// text, the page tokens, and the pieces the operation (browse.cpp) shares
// with the reader (browse_request.cpp).
//
// A request is read and checked whole before the handle is looked up, as
// every operation checks its own arguments first; the names it gives are
// resolved against the schema afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "error.h"
#include "sqlite3.h"
#include "yyjson.h"

namespace sqlr::browse {

// A growable array of plain values on SQLite's heap, so the memory ceiling
// and an out-of-memory sweep see it as they see the statements.
template <class T>
class Array {
 public:
  Array() = default;
  ~Array() { sqlite3_free(items_); }
  Array(const Array &) = delete;
  Array &operator=(const Array &) = delete;

  // False when memory runs out; the array is unchanged then.
  bool push(const T &v) {
    if (n_ == cap_) {
      const size_t cap = cap_ == 0 ? 8 : 2 * cap_;
      void *grown = sqlite3_realloc64(items_, cap * sizeof(T));
      if (grown == nullptr) return false;
      items_ = static_cast<T *>(grown);
      cap_ = cap;
    }
    items_[n_++] = v;
    return true;
  }
  size_t size() const { return n_; }
  T &operator[](size_t i) { return items_[i]; }
  const T &operator[](size_t i) const { return items_[i]; }

 private:
  T *items_ = nullptr;
  size_t n_ = 0;
  size_t cap_ = 0;
};

enum class Op { eq, ne, lt, le, gt, ge, like, glob, in, is_null, not_null, match };

// The SQL an operator becomes, and its name as a request writes it.
const char *op_sql(Op op);
const char *op_name(Op op);

struct Filter {
  const char *column;
  Op op;
  yyjson_val *value;  // a list for in; NULL for the two null tests
};

struct Term {
  const char *column;
  bool desc;
};

constexpr int32_t kDefaultLimit = 100;
constexpr int32_t kDefaultBudgetMs = 1000;
constexpr int32_t kMaxBudgetMs = 30000;

// One value of a token: a boundary row's value of one ordering term, or the
// position of a page that is paged by offset.
struct Value {
  int type;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
  int64_t i;
  double r;
  const unsigned char *bytes;  // into the token's decoded text
  size_t len;
};

enum class TokenKind : unsigned char { keyset = 1, offset = 2 };

// A token read back: what kind of paging made it, the digest of the request
// it was made for, and its values.
class Token {
 public:
  Token() = default;
  ~Token() { sqlite3_free(bytes_); }
  Token(const Token &) = delete;
  Token &operator=(const Token &) = delete;

  // False for a text that no browse answer handed out; error says so (or
  // that memory ran out).
  bool decode(const char *text, size_t len, Message &error);

  TokenKind kind = TokenKind::keyset;
  uint64_t digest = 0;
  Array<Value> values;

 private:
  unsigned char *bytes_ = nullptr;
};

// Writes a token: its kind, the digest of its request, and its values.
class TokenWriter {
 public:
  TokenWriter(TokenKind kind, uint64_t digest);
  ~TokenWriter() { sqlite3_free(buf_); }
  TokenWriter(const TokenWriter &) = delete;
  TokenWriter &operator=(const TokenWriter &) = delete;

  void clear_values();  // back to the header alone
  void add_null();
  void add_int(int64_t v);
  void add_real(double v);
  void add_text(const unsigned char *s, size_t n);
  void add_blob(const void *p, size_t n);
  // The column of a statement's current row, as it stands.
  void add_column(sqlite3_stmt *stmt, int i);
  // The token's text, NUL-terminated on SQLite's heap; NULL when memory ran
  // out at any point.
  char *text() const;
  bool failed() const { return failed_; }

 private:
  void put(const void *p, size_t n);
  void put_count();

  unsigned char *buf_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
  size_t header_ = 0;
  uint16_t count_ = 0;
  bool failed_ = false;
};

// The request as the host wrote it, checked for its shape and its values;
// its names are not yet resolved. The document holds every text it points to.
class Request {
 public:
  Request() = default;
  ~Request() { yyjson_doc_free(doc_); }
  Request(const Request &) = delete;
  Request &operator=(const Request &) = delete;

  // False with the reason in error.
  bool read(const char *text, Message &error);

  const char *table = nullptr;
  yyjson_val *columns = nullptr;  // an array of strings, or NULL for every column
  Array<Filter> filters;
  Array<Term> terms;
  int32_t limit = kDefaultLimit;
  uint32_t flags = 0;
  bool count = false;
  int32_t budget_ms = kDefaultBudgetMs;
  Token token;
  bool has_token = false;
  bool before = false;  // the token is a before (else an after)
  // The digest of table, columns, where and order, as tokens carry it.
  uint64_t digest = 0;

 private:
  bool read_where(yyjson_val *where, Message &error);
  bool read_order(yyjson_val *order, Message &error);
  yyjson_doc *doc_ = nullptr;
};

// Binds a value of the request (as a params text would bind it) or of a
// token to parameter index of stmt; false with SQLite's result in *rc.
bool bind_json(sqlite3_stmt *stmt, int index, yyjson_val *v, int *rc);
bool bind_token_value(sqlite3_stmt *stmt, int index, const Value &v, int *rc);

// Base64 with the URL-safe alphabet and no padding, which tokens use so a
// host can put them in a URL or a command line as they are.
size_t url64_length(size_t n);
void url64_encode(char *out, const unsigned char *data, size_t n);
// The decoded length, or -1 for a text that is not such base64.
int64_t url64_decode(unsigned char *out, const char *s, size_t n);

}  // namespace sqlr::browse
