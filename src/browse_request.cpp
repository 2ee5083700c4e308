// A browse request read from its JSON text, its page tokens, and the binding
// of the values either holds.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base64.h"
#include "browse.h"
#include "codes.h"
#include "messages.h"

namespace sqlr::browse {

namespace {

// Returns false in every case, so a caller can report and leave in one statement: return
// refuse(...). The text is formatted into the fixed buffer in error and cut to fit there, so
// nothing in it points into the request after the call.
__attribute__((format(printf, 2, 3))) bool refuse(Message &error, const char *fmt, ...) {
  error.code = message_code(fmt);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(error.text, sizeof error.text, fmt, ap);
  va_end(ap);
  return false;
}

// The request's document on SQLite's heap, as the statements' memory is.
void *take(void *, size_t n) { return sqlite3_malloc64(n); }
// The old size yyjson passes goes unused, because SQLite's heap keeps the size of each block
// itself.
void *retake(void *, void *p, size_t, size_t n) { return sqlite3_realloc64(p, n); }
void give_back(void *, void *p) { sqlite3_free(p); }
// Given to yyjson for reading and for writing, so whatever it allocates here can be released with
// sqlite3_free.
const yyjson_alc kHeap = {take, retake, give_back, nullptr};

// The four characters JSON counts as whitespace; read skips them after the document's end.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct OpName {
  const char *name;
  Op op;
};
// The one table of request spellings: find_op reads it from name to operator, op_name from
// operator to name. A new operator needs a row here and a case in op_sql.
constexpr OpName kOps[] = {
    {"=", Op::eq},        {"!=", Op::ne},      {"<", Op::lt},
    {"<=", Op::le},       {">", Op::gt},       {">=", Op::ge},
    {"like", Op::like},   {"glob", Op::glob},  {"in", Op::in},
    {"is null", Op::is_null}, {"is not null", Op::not_null}, {"match", Op::match},
};

// Operators by name, their words in any letter case.
bool find_op(const char *name, size_t len, Op *op) {
  for (const OpName &o : kOps) {
    // Comparing the lengths first keeps "<" from matching the start of "<=", and "IS NULL" still
    // matches "is null". The spacing inside a name must be exact.
    if (std::strlen(o.name) == len && sqlite3_strnicmp(o.name, name, static_cast<int>(len)) == 0) {
      *op = o.op;
      return true;
    }
  }
  return false;
}

// A where value as a params text would take it: the same values, refused
// for the same reasons, named by the column it is compared with.
bool check_value(yyjson_val *v, const char *column, Message &error) {
  switch (yyjson_get_type(v)) {
    case YYJSON_TYPE_NULL:
    case YYJSON_TYPE_BOOL:
    case YYJSON_TYPE_STR:
      return true;
    case YYJSON_TYPE_NUM:
      // SQLite integers are signed 64-bit, so 9223372036854775807 passes and 9223372036854775808
      // is refused. This check lets bind_json read every integer as signed.
      if (yyjson_is_uint(v) && yyjson_get_uint(v) > static_cast<uint64_t>(INT64_MAX)) {
        return refuse(error, MSG_BROWSE_RANGE, column);
      }
      if (yyjson_is_real(v) && !std::isfinite(yyjson_get_real(v))) {
        return refuse(error, MSG_BROWSE_RANGE, column);
      }
      return true;
    // A number too big for yyjson's own types arrives as raw text, because read asks for that, and
    // is refused as out of range instead of being rounded.
    case YYJSON_TYPE_RAW:
      return refuse(error, MSG_BROWSE_RANGE, column);
    case YYJSON_TYPE_OBJ: {
      yyjson_val *text = yyjson_obj_getn(v, "base64", 6);
      // An object stands for a blob and must have exactly one member, "base64", holding a string.
      // A missing member gives NULL, which the string test refuses.
      if (yyjson_obj_size(v) != 1 || !yyjson_is_str(text)) {
        return refuse(error, MSG_BROWSE_VALUE, column);
      }
      const size_t n = yyjson_get_len(text);
      if (n % 4 != 0) return refuse(error, MSG_BROWSE_BASE64, column);
      // An empty blob is valid and must return here: asking SQLite for 0 bytes yields NULL, which
      // would be reported as memory running out.
      if (n == 0) return true;
      // Four characters decode to at most three bytes, so 8 characters need 6 bytes. The bytes are
      // decoded only to learn whether the text is valid; bind_json decodes them again when it
      // binds.
      auto *bytes = static_cast<unsigned char *>(sqlite3_malloc64(n / 4 * 3));
      if (bytes == nullptr) return refuse(error, MSG_BROWSE_NOMEM);
      const int64_t len = b64_decode_into(
          bytes, reinterpret_cast<const unsigned char *>(yyjson_get_str(text)), n);
      sqlite3_free(bytes);
      return len >= 0 || refuse(error, MSG_BROWSE_BASE64, column);
    }
    // Arrays end up here, so a list is refused as a plain value and also as an element inside an
    // in list.
    default:
      return refuse(error, MSG_BROWSE_VALUE, column);
  }
}

// FNV-1a over the parts of the request a token must agree with, each part
// tagged and its length counted, so that no two requests run together.
class Digest {
 public:
  // Feeds the tag, then the length lowest byte first, then the bytes. For table "ab" that is 't',
  // 2, zero bytes for the rest of the length, 'a', 'b'. Changing this order or the tags makes
  // every token already handed out disagree with its request.
  void add(char tag, const void *p, size_t n) {
    byte(static_cast<unsigned char>(tag));
    for (size_t k = 0; k < sizeof n; ++k) byte(static_cast<unsigned char>(n >> (8 * k)));
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t k = 0; k < n; ++k) byte(b[k]);
  }
  // A value by its minified text: the same value written the same way.
  bool add_json(char tag, yyjson_val *v) {
    // A member that is absent and one given as null digest alike, as read treats them alike. An
    // empty array does not: it is written as "[]" and counts as two bytes.
    if (v == nullptr || yyjson_is_null(v)) {
      add(tag, "", 0);
      return true;
    }
    size_t n = 0;
    // Minified writing drops the whitespace of the request, so reformatting the JSON between pages
    // keeps the token valid. A different order of filters changes the digest.
    char *text = yyjson_val_write_opts(v, 0, &kHeap, &n, nullptr);
    if (text == nullptr) return false;
    add(tag, text, n);
    sqlite3_free(text);
    return true;
  }
  uint64_t value() const { return h_; }

 private:
  void byte(unsigned char b) {
    // The order matters: FNV-1a mixes the byte in first and multiplies after; the product wraps
    // modulo 2^64.
    h_ ^= b;
    h_ *= 0x100000001b3ull;
  }
  uint64_t h_ = 0xcbf29ce484222325ull;
};

constexpr unsigned char kTokenVersion = 1;
// Twelve bytes: version at 0, kind at 1, digest at 2 to 9, count at 10 and 11, and the first value
// at 12. Token::decode and TokenWriter both use these offsets as literals, so a change to the
// layout must reach both.
constexpr size_t kTokenHeader = 1 + 1 + 8 + 2;  // version, kind, digest, count

// Lowest byte first whatever the machine's own order, matching the shifts in TokenWriter. The loop
// starts at p[7], the highest byte.
uint64_t read_u64(const unsigned char *p) {
  uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = (v << 8) | p[k];
  return v;
}

size_t read_u32(const unsigned char *p) {
  // Each byte is widened before its shift; as a plain int, a top byte of 128 or more shifted by 24
  // would not fit.
  return size_t{p[0]} | (size_t{p[1]} << 8) | (size_t{p[2]} << 16) | (size_t{p[3]} << 24);
}

constexpr char kUrl64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int url64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

const char *op_name(Op op) {
  for (const OpName &o : kOps) {
    if (o.op == op) return o.name;
  }
  return "=";
}

// A switch without a default, so the compiler can warn when an operator has no case. The texts are
// fixed strings and can be put into SQL directly.
const char *op_sql(Op op) {
  switch (op) {
    case Op::eq: return "=";
    case Op::ne: return "!=";
    case Op::lt: return "<";
    case Op::le: return "<=";
    case Op::gt: return ">";
    case Op::ge: return ">=";
    case Op::like: return "LIKE";
    case Op::glob: return "GLOB";
    case Op::in: return "IN";
    case Op::is_null: return "IS NULL";
    case Op::not_null: return "IS NOT NULL";
    case Op::match: return "MATCH";
  }
  return "=";
}

// A remainder of one byte takes two characters and of two bytes three: 12 bytes give 16
// characters, 13 give 18, 14 give 19.
size_t url64_length(size_t n) { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }

// Writes exactly url64_length(n) characters and no NUL; the caller provides the room and the
// terminator.
void url64_encode(char *out, const unsigned char *data, size_t n) {
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    *out++ = kUrl64[v >> 18];
    *out++ = kUrl64[(v >> 12) & 63];
    *out++ = kUrl64[(v >> 6) & 63];
    *out++ = kUrl64[v & 63];
  }
  // The unused low bits of the last character are left zero, which url64_decode insists on. The
  // single byte 0xFF becomes "_w": 63, then 48, whose low four bits are zero.
  if (n - i == 1) {
    const uint32_t v = uint32_t{data[i]} << 16;
    *out++ = kUrl64[v >> 18];
    *out++ = kUrl64[(v >> 12) & 63];
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    *out++ = kUrl64[v >> 18];
    *out++ = kUrl64[(v >> 12) & 63];
    *out++ = kUrl64[(v >> 6) & 63];
  }
}

int64_t url64_decode(unsigned char *out, const char *s, size_t n) {
  // A single leftover character carries 6 bits, too few for a byte, so no encoding has such a
  // length.
  if (n % 4 == 1) return -1;
  int64_t len = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = url64_digit(s[i]);
    if (d < 0) return -1;
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    // Emits a byte as soon as 8 bits are waiting and keeps the rest. For "_w" the second character
    // makes 12 bits, 4080; shifted by 4 that gives 255, and the 4 bits left are zero. "_x" would
    // leave 1 and be refused at the end.
    if (bits >= 8) {
      bits -= 8;
      out[len++] = static_cast<unsigned char>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // Only the one text of each token: the bits past its last byte are zero.
  return acc == 0 ? len : -1;
}

bool Token::decode(const char *text, size_t len, Message &error) {
  // Room for the whole groups plus 3 bytes for a partial one; the added 3 also keeps the size
  // above zero for an empty text, so NULL means only that memory ran out.
  bytes_ = static_cast<unsigned char *>(sqlite3_malloc64(len / 4 * 3 + 3));
  if (bytes_ == nullptr) return refuse(error, MSG_BROWSE_NOMEM);
  const int64_t got = url64_decode(bytes_, text, len);
  // The comparison is signed so that the -1 of a failed decoding counts as too short. It also
  // comes first, so the version and kind bytes are read only once the header is known to be there.
  if (got < static_cast<int64_t>(kTokenHeader) || bytes_[0] != kTokenVersion ||
      (bytes_[1] != static_cast<unsigned char>(TokenKind::keyset) &&
       bytes_[1] != static_cast<unsigned char>(TokenKind::offset))) {
    return refuse(error, MSG_BROWSE_TOKEN);
  }
  const size_t n = static_cast<size_t>(got);
  kind = static_cast<TokenKind>(bytes_[1]);
  digest = read_u64(bytes_ + 2);
  const size_t count = size_t{bytes_[10]} | (size_t{bytes_[11]} << 8);
  size_t at = kTokenHeader;
  for (size_t k = 0; k < count; ++k) {
    // From here on at never exceeds n, so the subtractions n - at below cannot wrap.
    if (at >= n) return refuse(error, MSG_BROWSE_TOKEN);
    Value v{SQLITE_NULL, 0, 0, nullptr, 0};
    // The tag is SQLite's own type code, which also becomes the value's type.
    const unsigned char tag = bytes_[at++];
    switch (tag) {
      case SQLITE_NULL:
        break;
      case SQLITE_INTEGER:
      case SQLITE_FLOAT: {
        if (n - at < 8) return refuse(error, MSG_BROWSE_TOKEN);
        const uint64_t bits = read_u64(bytes_ + at);
        at += 8;
        v.type = tag;
        if (tag == SQLITE_INTEGER) {
          v.i = static_cast<int64_t>(bits);
        } else {
          // The real was stored by its bit pattern, so it comes back exactly, with no rounding
          // through text.
          std::memcpy(&v.r, &bits, sizeof v.r);
        }
        break;
      }
      case SQLITE_TEXT:
      case SQLITE_BLOB: {
        if (n - at < 4) return refuse(error, MSG_BROWSE_TOKEN);
        const size_t vlen = read_u32(bytes_ + at);
        at += 4;
        // The length is compared with what remains instead of being added to at, so a huge length
        // cannot overflow the sum.
        if (n - at < vlen) return refuse(error, MSG_BROWSE_TOKEN);
        v.type = tag;
        // Points into bytes_ without a copy, so texts and blobs last only as long as the token. An
        // empty one still gets a non-null pointer.
        v.bytes = bytes_ + at;
        v.len = vlen;
        at += vlen;
        break;
      }
      default:
        return refuse(error, MSG_BROWSE_TOKEN);
    }
    if (!values.push(v)) return refuse(error, MSG_BROWSE_NOMEM);
  }
  // The count and the bytes must agree exactly; anything left after the last value refuses the
  // token.
  if (at != n) return refuse(error, MSG_BROWSE_TOKEN);
  return true;
}

// If memory runs out here, failed_ is set and buf_ stays NULL, which is why the methods that write
// into buf_ directly test failed_ first.
TokenWriter::TokenWriter(TokenKind kind, uint64_t digest) {
  unsigned char head[kTokenHeader] = {kTokenVersion, static_cast<unsigned char>(kind)};
  for (int k = 0; k < 8; ++k) head[2 + k] = static_cast<unsigned char>(digest >> (8 * k));
  put(head, sizeof head);
  header_ = len_;
}

// The single place the buffer grows. A failure is remembered and turns later puts into no-ops, so
// callers add values without checking and learn the outcome from text() or failed().
void TokenWriter::put(const void *p, size_t n) {
  if (failed_) return;
  if (cap_ - len_ < n) {
    // Starts at 64 and doubles until the piece fits: with 60 bytes used and 9 to add, 4 are free,
    // so the capacity becomes 128. The old buffer stays owned if the growth fails.
    size_t cap = cap_ == 0 ? 64 : cap_;
    while (cap - len_ < n) cap *= 2;
    void *grown = sqlite3_realloc64(buf_, cap);
    if (grown == nullptr) {
      failed_ = true;
      return;
    }
    buf_ = static_cast<unsigned char *>(grown);
    cap_ = cap;
  }
  // An empty text or blob may come with a NULL pointer, which memcpy must not be given even for
  // zero bytes.
  if (n > 0) std::memcpy(buf_ + len_, p, n);
  len_ += n;
}

// Called once after each complete value, and rewrites the count in the header in place, low byte
// first, so the buffer is a whole token after every add.
void TokenWriter::put_count() {
  ++count_;
  if (failed_) return;
  buf_[10] = static_cast<unsigned char>(count_);
  buf_[11] = static_cast<unsigned char>(count_ >> 8);
}

// Keeps the buffer and its header, so one writer can produce several tokens for the same request.
// A failure is not cleared.
void TokenWriter::clear_values() {
  len_ = header_;
  count_ = 0;
  if (!failed_) buf_[10] = buf_[11] = 0;
}

void TokenWriter::add_null() {
  const unsigned char tag = SQLITE_NULL;
  put(&tag, 1);
  put_count();
}

// One tag byte and eight value bytes: a token holding a single integer is 12 + 9 = 21 bytes, or 28
// characters.
void TokenWriter::add_int(int64_t v) {
  unsigned char b[9] = {SQLITE_INTEGER};
  for (int k = 0; k < 8; ++k) b[1 + k] = static_cast<unsigned char>(static_cast<uint64_t>(v) >> (8 * k));
  put(b, sizeof b);
  put_count();
}

void TokenWriter::add_real(double v) {
  uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  unsigned char b[9] = {SQLITE_FLOAT};
  for (int k = 0; k < 8; ++k) b[1 + k] = static_cast<unsigned char>(bits >> (8 * k));
  put(b, sizeof b);
  put_count();
}

// The tag, a four-byte length, then the bytes with no terminator; decode relies on the length
// alone.
void TokenWriter::add_text(const unsigned char *s, size_t n) {
  unsigned char b[5] = {SQLITE_TEXT};
  for (int k = 0; k < 4; ++k) b[1 + k] = static_cast<unsigned char>(n >> (8 * k));
  put(b, sizeof b);
  put(s, n);
  put_count();
}

void TokenWriter::add_blob(const void *p, size_t n) {
  unsigned char b[5] = {SQLITE_BLOB};
  for (int k = 0; k < 4; ++k) b[1 + k] = static_cast<unsigned char>(n >> (8 * k));
  put(b, sizeof b);
  put(p, n);
  put_count();
}

void TokenWriter::add_column(sqlite3_stmt *stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      add_int(sqlite3_column_int64(stmt, i));
      break;
    case SQLITE_FLOAT:
      add_real(sqlite3_column_double(stmt, i));
      break;
    case SQLITE_TEXT: {
      // The text is fetched before its length because that call may convert the value to UTF-8,
      // and the byte count must be that of the converted form.
      const unsigned char *s = sqlite3_column_text(stmt, i);
      const size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
      if (s == nullptr) failed_ = true;  // memory ran out converting it
      add_text(s, s != nullptr ? n : 0);
      break;
    }
    case SQLITE_BLOB: {
      const void *p = sqlite3_column_blob(stmt, i);
      const size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
      // SQLite returns NULL for a blob of zero length too, so NULL counts as a failure only when
      // there are bytes to return.
      if (p == nullptr && n > 0) failed_ = true;
      add_blob(p, p != nullptr ? n : 0);
      break;
    }
    default:
      add_null();
      break;
  }
}

// Leaves the writer as it was, so values can be cleared and another token written. The caller
// frees the result with sqlite3_free.
char *TokenWriter::text() const {
  if (failed_) return nullptr;
  const size_t n = url64_length(len_);
  char *out = static_cast<char *>(sqlite3_malloc64(n + 1));
  if (out == nullptr) return nullptr;
  url64_encode(out, buf_, len_);
  out[n] = '\0';
  return out;
}

// Relies on check_value having passed the value: integers fit in 64 signed bits and base64 texts
// decode. JSON null takes the default and binds NULL.
bool bind_json(sqlite3_stmt *stmt, int index, yyjson_val *v, int *rc) {
  switch (yyjson_get_type(v)) {
    case YYJSON_TYPE_BOOL:
      *rc = sqlite3_bind_int64(stmt, index, yyjson_get_bool(v) ? 1 : 0);
      break;
    case YYJSON_TYPE_NUM:
      if (yyjson_is_real(v)) {
        *rc = sqlite3_bind_double(stmt, index, yyjson_get_real(v));
      } else {
        *rc = sqlite3_bind_int64(stmt, index, yyjson_get_sint(v));
      }
      break;
    case YYJSON_TYPE_STR:
      *rc = sqlite3_bind_text64(stmt, index, yyjson_get_str(v), yyjson_get_len(v),
                                SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    case YYJSON_TYPE_OBJ: {
      // Checked as the request was read: canonical base64.
      yyjson_val *text = yyjson_obj_getn(v, "base64", 6);
      const size_t n = yyjson_get_len(text);
      // A zero-length blob is bound explicitly, since binding a NULL pointer would give SQL NULL
      // instead of an empty blob.
      if (n == 0) {
        *rc = sqlite3_bind_zeroblob(stmt, index, 0);
        break;
      }
      auto *bytes = static_cast<unsigned char *>(sqlite3_malloc64(n / 4 * 3));
      if (bytes == nullptr) {
        *rc = SQLITE_NOMEM;
        break;
      }
      // The binding below hands bytes to SQLite with sqlite3_free as destructor, which SQLite
      // calls even if the bind fails, so there is no free here.
      const int64_t len = b64_decode_into(
          bytes, reinterpret_cast<const unsigned char *>(yyjson_get_str(text)), n);
      *rc = sqlite3_bind_blob64(stmt, index, bytes, static_cast<sqlite3_uint64>(len), sqlite3_free);
      break;
    }
    default:
      *rc = sqlite3_bind_null(stmt, index);
      break;
  }
  return *rc == SQLITE_OK;
}

// Texts and blobs are bound as transient copies, so the statement does not depend on the token's
// buffer staying alive.
bool bind_token_value(sqlite3_stmt *stmt, int index, const Value &v, int *rc) {
  switch (v.type) {
    case SQLITE_INTEGER:
      *rc = sqlite3_bind_int64(stmt, index, v.i);
      break;
    case SQLITE_FLOAT:
      *rc = sqlite3_bind_double(stmt, index, v.r);
      break;
    case SQLITE_TEXT:
      *rc = sqlite3_bind_text64(stmt, index, reinterpret_cast<const char *>(v.bytes), v.len,
                                SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    case SQLITE_BLOB:
      *rc = v.len == 0 ? sqlite3_bind_zeroblob(stmt, index, 0)
                       : sqlite3_bind_blob64(stmt, index, v.bytes, v.len, SQLITE_TRANSIENT);
      break;
    default:
      *rc = sqlite3_bind_null(stmt, index);
      break;
  }
  return *rc == SQLITE_OK;
}

bool Request::read_where(yyjson_val *where, Message &error) {
  if (where == nullptr || yyjson_is_null(where)) return true;
  if (!yyjson_is_arr(where)) return refuse(error, MSG_BROWSE_WHERE);
  size_t i, max;
  yyjson_val *f;
  yyjson_arr_foreach(where, i, max, f) {
    // The yyjson getters give 0 or NULL for something that is not an array, so these reads may
    // come before the type check below.
    const size_t n = yyjson_arr_size(f);
    yyjson_val *column = yyjson_arr_get(f, 0);
    yyjson_val *op = yyjson_arr_get(f, 1);
    if (!yyjson_is_arr(f) || n < 2 || n > 3 || !yyjson_is_str(column) || !yyjson_is_str(op)) {
      return refuse(error, MSG_BROWSE_WHERE);
    }
    Filter filter{yyjson_get_str(column), Op::eq, n == 3 ? yyjson_arr_get(f, 2) : nullptr};
    if (!find_op(yyjson_get_str(op), yyjson_get_len(op), &filter.op)) {
      return refuse(error, MSG_BROWSE_OP, yyjson_get_str(op));
    }
    // The two null tests take no value, but an explicit null is let through: ["a", "is null"] and
    // ["a", "is null", null] become the same filter.
    if (filter.op == Op::is_null || filter.op == Op::not_null) {
      if (filter.value != nullptr && !yyjson_is_null(filter.value)) {
        return refuse(error, MSG_BROWSE_NO_VALUE, op_name(filter.op));
      }
      filter.value = nullptr;
    } else if (filter.value == nullptr) {
      return refuse(error, MSG_BROWSE_VALUE_NEEDED, op_name(filter.op));
    } else if (filter.op == Op::in) {
      if (!yyjson_is_arr(filter.value)) return refuse(error, MSG_BROWSE_IN_LIST);
      size_t k, kmax;
      yyjson_val *v;
      // An empty list passes, as there is no element to refuse.
      yyjson_arr_foreach(filter.value, k, kmax, v) {
        if (!check_value(v, filter.column, error)) return false;
      }
    } else if (!check_value(filter.value, filter.column, error)) {
      return false;
    }
    if (!filters.push(filter)) return refuse(error, MSG_BROWSE_NOMEM);
  }
  return true;
}

bool Request::read_order(yyjson_val *order, Message &error) {
  if (order == nullptr || yyjson_is_null(order)) return true;
  if (!yyjson_is_arr(order)) return refuse(error, MSG_BROWSE_ORDER);
  size_t i, max;
  yyjson_val *t;
  yyjson_arr_foreach(order, i, max, t) {
    yyjson_val *column = yyjson_arr_get(t, 0);
    yyjson_val *dir = yyjson_arr_get(t, 1);
    const size_t n = yyjson_arr_size(t);
    // The direction may be left out but not given as null: a null element is a value that is not a
    // string, and is refused.
    if (!yyjson_is_arr(t) || n < 1 || n > 2 || !yyjson_is_str(column) ||
        (dir != nullptr && !yyjson_is_str(dir))) {
      return refuse(error, MSG_BROWSE_ORDER);
    }
    Term term{yyjson_get_str(column), false};
    if (dir != nullptr) {
      // Only all-lower or all-upper spellings are taken, so "Desc" is refused, unlike operator
      // names, which match in any case.
      if (yyjson_equals_str(dir, "desc") || yyjson_equals_str(dir, "DESC")) {
        term.desc = true;
      } else if (!yyjson_equals_str(dir, "asc") && !yyjson_equals_str(dir, "ASC")) {
        return refuse(error, MSG_BROWSE_ORDER);
      }
    }
    if (!terms.push(term)) return refuse(error, MSG_BROWSE_NOMEM);
  }
  return true;
}

bool Request::read(const char *text, Message &error) {
  // Cleared first because the token step below looks at error.code to tell whether a reason was
  // already given.
  error.code = SQLR_OK;
  error.text[0] = '\0';
  if (text == nullptr || text[0] == '\0') return refuse(error, MSG_BROWSE_REQUIRED);
  // Looks at most one byte past the limit, enough to know the text is too long without walking to
  // its end.
  const size_t len = strnlen(text, size_t{SQLR_MAX_JSON_BYTES} + 1);
  if (len > SQLR_MAX_JSON_BYTES) return refuse(error, MSG_BROWSE_TOO_LARGE);
  yyjson_read_err err;
  doc_ = yyjson_read_opts(const_cast<char *>(text), len,
                          YYJSON_READ_BIGNUM_AS_RAW | YYJSON_READ_STOP_WHEN_DONE, &kHeap, &err);
  if (doc_ == nullptr) {
    if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) return refuse(error, MSG_BROWSE_NOMEM);
    return refuse(error, MSG_BROWSE_INVALID, err.msg, err.pos);
  }
  // The parser was told to stop after the first value, so what follows is checked here: trailing
  // whitespace is accepted, a second value is refused with its position.
  size_t end = yyjson_doc_get_read_size(doc_);
  while (end < len && is_json_space(text[end])) ++end;
  if (end < len) return refuse(error, MSG_BROWSE_INVALID, "unexpected content after document", end);
  yyjson_val *root = yyjson_doc_get_root(doc_);
  if (!yyjson_is_obj(root)) return refuse(error, MSG_BROWSE_SHAPE);

  yyjson_val *table_v = nullptr, *where = nullptr, *order = nullptr, *after = nullptr,
             *before_v = nullptr;
  size_t i, max;
  yyjson_val *key, *v;
  // Members may come in any order, and a repeated one replaces the earlier. The where, order and
  // token values are only noted here and are read after the loop.
  yyjson_obj_foreach(root, i, max, key, v) {
    const char *k = yyjson_get_str(key);
    if (std::strcmp(k, "table") == 0) {
      table_v = v;
    } else if (std::strcmp(k, "columns") == 0) {
      columns = yyjson_is_null(v) ? nullptr : v;
      if (columns == nullptr) continue;
      if (!yyjson_is_arr(v) || yyjson_arr_size(v) == 0) return refuse(error, MSG_BROWSE_COLUMNS);
      size_t c, cmax;
      yyjson_val *name;
      yyjson_arr_foreach(v, c, cmax, name) {
        if (!yyjson_is_str(name)) return refuse(error, MSG_BROWSE_COLUMNS);
      }
    } else if (std::strcmp(k, "where") == 0) {
      where = v;
    } else if (std::strcmp(k, "order") == 0) {
      order = v;
    } else if (std::strcmp(k, "limit") == 0) {
      // A null limit is refused, not taken as the default; leaving the member out is what keeps
      // kDefaultLimit.
      if (!yyjson_is_int(v) || yyjson_get_sint(v) < 1 || yyjson_get_sint(v) > SQLR_MAX_ROWS ||
          (yyjson_is_uint(v) && yyjson_get_uint(v) > SQLR_MAX_ROWS)) {
        return refuse(error, MSG_BROWSE_LIMIT);
      }
      limit = static_cast<int32_t>(yyjson_get_sint(v));
    } else if (std::strcmp(k, "flags") == 0) {
      // An unsigned value above INT64_MAX reads as negative through the signed getter, so the
      // lower bound refuses it too.
      if (!yyjson_is_int(v) || yyjson_get_sint(v) < 0 || yyjson_get_sint(v) > UINT32_MAX) {
        return refuse(error, MSG_BROWSE_FLAGS);
      }
      flags = static_cast<uint32_t>(yyjson_get_sint(v));
    } else if (std::strcmp(k, "count") == 0) {
      if (!yyjson_is_bool(v)) return refuse(error, MSG_BROWSE_COUNT);
      count = yyjson_get_bool(v);
    } else if (std::strcmp(k, "budget_ms") == 0) {
      if (!yyjson_is_int(v) || yyjson_get_sint(v) < 1 || yyjson_get_sint(v) > kMaxBudgetMs ||
          (yyjson_is_uint(v) && yyjson_get_uint(v) > kMaxBudgetMs)) {
        return refuse(error, MSG_BROWSE_BUDGET, kMaxBudgetMs);
      }
      budget_ms = static_cast<int32_t>(yyjson_get_sint(v));
    } else if (std::strcmp(k, "after") == 0) {
      after = yyjson_is_null(v) ? nullptr : v;
    } else if (std::strcmp(k, "before") == 0) {
      before_v = yyjson_is_null(v) ? nullptr : v;
    } else {
      return refuse(error, MSG_BROWSE_MEMBER, k);
    }
  }
  if (!yyjson_is_str(table_v) || yyjson_get_len(table_v) == 0) return refuse(error, MSG_BROWSE_TABLE);
  table = yyjson_get_str(table_v);
  if (!read_where(where, error) || !read_order(order, error)) return false;
  if (after != nullptr && before_v != nullptr) return refuse(error, MSG_BROWSE_BOTH_TOKENS);
  if (yyjson_val *t = after != nullptr ? after : before_v) {
    if (!yyjson_is_str(t) || !token.decode(yyjson_get_str(t), yyjson_get_len(t), error)) {
      // A token that is not a string never reached decode, so no reason is set yet; a reason that
      // decode gave, such as memory running out, is kept.
      if (error.code == SQLR_OK) refuse(error, MSG_BROWSE_TOKEN);
      return false;
    }
    has_token = true;
    before = before_v != nullptr;
  }

  // Limit, flags, count and budget_ms stay out of the digest, so a host may change the page size
  // between pages and keep its token. Changing the table, columns, where or order makes the token
  // belong to another request.
  Digest d;
  d.add('t', table, yyjson_get_len(table_v));
  if (!d.add_json('c', columns) || !d.add_json('w', where) || !d.add_json('o', order)) {
    return refuse(error, MSG_BROWSE_NOMEM);
  }
  digest = d.value();
  if (has_token && token.digest != digest) return refuse(error, MSG_BROWSE_TOKEN_OTHER);
  return true;
}

}  // namespace sqlr::browse
