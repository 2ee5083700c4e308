// The yardsticks the library is measured against, built on the caller's own
// SQLite: the page made the straightforward way (one copy of every key and
// text in every row, one malloc'd base64 buffer per BLOB), and SQLite alone
// reading every value. Header-only: the benchmark, the byte-identity test and
// the page fuzz target each build it on their own copy of SQLite. The page
// options are built the plain way too: a yyjson object for a BLOB or a value
// kept exactly, snprintf for a big integer, a repaired copy of a text; JSON
// Lines as each row written alone by the writer, and CSV from each value's
// text, one field at a time.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sqlite3.h"
#include "yyjson.h"

namespace baseline {

inline char *b64_malloc(const unsigned char *data, int len) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t n = len < 0 ? 0 : static_cast<size_t>(len);
  char *out = static_cast<char *>(std::malloc(4 * ((n + 2) / 3) + 1));
  if (out == nullptr) return nullptr;
  char *p = out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    *p++ = kAlphabet[data[i] >> 2];
    *p++ = kAlphabet[(data[i] & 3) << 4];
    *p++ = '=';
    *p++ = '=';
  } else if (n - i == 2) {
    *p++ = kAlphabet[data[i] >> 2];
    *p++ = kAlphabet[((data[i] & 3) << 4) | (data[i + 1] >> 4)];
    *p++ = kAlphabet[(data[i + 1] & 15) << 2];
    *p++ = '=';
  }
  *p = '\0';
  return out;
}

inline const char *name_or_empty(const char *name) { return name != nullptr ? name : ""; }

// Length of the well-formed UTF-8 sequence at s[i] of n, or 0: 1 for ASCII,
// 2 to 4 for a lead with its continuations, no overlong forms, surrogates or
// code points above U+10FFFF.
inline size_t utf8_sequence(const unsigned char *s, size_t i, size_t n) {
  const unsigned c = s[i];
  if (c < 0x80) return 1;
  size_t len;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    lo = c == 0xE0 ? 0xA0 : 0x80;
    hi = c == 0xED ? 0x9F : 0xBF;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    lo = c == 0xF0 ? 0x90 : 0x80;
    hi = c == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (i + len > n) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned d = s[i + k];
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return 0;
  }
  return len;
}

// text with each byte that is not part of a well-formed sequence replaced by
// U+FFFD (malloc'd, NUL-terminated).
inline char *utf8_repaired(const char *text) {
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  const size_t n = std::strlen(text);
  char *out = static_cast<char *>(std::malloc(3 * n + 1));
  size_t o = 0;
  for (size_t i = 0; i < n;) {
    const size_t len = utf8_sequence(s, i, n);
    if (len == 0) {
      std::memcpy(out + o, "\xEF\xBF\xBD", 3);
      o += 3;
      ++i;
    } else {
      std::memcpy(out + o, s + i, len);
      o += len;
      i += len;
    }
  }
  out[o] = '\0';
  return out;
}

// Whether text is well-formed UTF-8.
inline bool utf8_well_formed(const char *text, size_t n) {
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  for (size_t i = 0; i < n;) {
    const size_t len = utf8_sequence(s, i, n);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// The page options, as sqlr.h numbers them.
enum : uint32_t {
  kMore = 1,
  kBlobObjects = 2,
  kBigIntsAsStrings = 4,
  kLenient = 8,
  kRowsAsArrays = 16,
  kExactValues = 32,
  kJsonLines = 64,
  kCsv = 128,
};

// {"tag":text} of a value kept exactly.
inline yyjson_mut_val *tagged(yyjson_mut_doc *doc, const char *tag, const char *text) {
  yyjson_mut_val *object = yyjson_mut_obj(doc);
  yyjson_mut_obj_add_strcpy(doc, object, tag, text);
  return object;
}

// One value of the current row as the page writes it under flags.
inline yyjson_mut_val *value(yyjson_mut_doc *doc, sqlite3_stmt *stmt, int i, uint32_t flags) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: {
      const int64_t v = sqlite3_column_int64(stmt, i);
      constexpr int64_t kSafe = 9007199254740991;  // 2^53 - 1
      if ((flags & kBigIntsAsStrings) != 0 && (v > kSafe || v < -kSafe)) {
        char digits[32];
        std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(v));
        return yyjson_mut_strcpy(doc, digits);
      }
      return yyjson_mut_sint(doc, v);
    }
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(stmt, i);
      if ((flags & kExactValues) != 0 && !std::isfinite(d)) {
        return tagged(doc, "real", std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity");
      }
      if ((flags & kLenient) != 0 && !std::isfinite(d)) return yyjson_mut_null(doc);
      return yyjson_mut_real(doc, d);
    }
    case SQLITE_TEXT: {
      const char *text =
          name_or_empty(reinterpret_cast<const char *>(sqlite3_column_text(stmt, i)));
      if ((flags & kExactValues) != 0 && !utf8_well_formed(text, std::strlen(text))) {
        char *b64 = b64_malloc(reinterpret_cast<const unsigned char *>(text),
                               static_cast<int>(std::strlen(text)));
        yyjson_mut_val *val = tagged(doc, "text_base64", b64);
        std::free(b64);
        return val;
      }
      if ((flags & kLenient) == 0) return yyjson_mut_strcpy(doc, text);
      char *repaired = utf8_repaired(text);
      yyjson_mut_val *val = yyjson_mut_strcpy(doc, repaired);
      std::free(repaired);
      return val;
    }
    case SQLITE_BLOB: {
      const void *blob = sqlite3_column_blob(stmt, i);
      char *text =
          b64_malloc(static_cast<const unsigned char *>(blob), sqlite3_column_bytes(stmt, i));
      yyjson_mut_val *val = text != nullptr ? yyjson_mut_strcpy(doc, text) : yyjson_mut_null(doc);
      std::free(text);
      if ((flags & kBlobObjects) != 0 && text != nullptr) {
        yyjson_mut_val *object = yyjson_mut_obj(doc);
        yyjson_mut_obj_add_val(doc, object, "base64", val);
        return object;
      }
      return val;
    }
    default:
      return yyjson_mut_null(doc);
  }
}

// The current row as an object (or an array) of the page's values.
inline yyjson_mut_val *row_value(yyjson_mut_doc *doc, sqlite3_stmt *stmt, int ncols,
                                 uint32_t flags) {
  yyjson_mut_val *row;
  if ((flags & kRowsAsArrays) != 0) {
    row = yyjson_mut_arr(doc);
    for (int i = 0; i < ncols; ++i) yyjson_mut_arr_append(row, value(doc, stmt, i, flags));
  } else {
    row = yyjson_mut_obj(doc);
    for (int i = 0; i < ncols; ++i) {
      yyjson_mut_val *key = yyjson_mut_strcpy(doc, name_or_empty(sqlite3_column_name(stmt, i)));
      yyjson_mut_obj_add(row, key, value(doc, stmt, i, flags));
    }
  }
  return row;
}

// Bytes appended to a malloc'd buffer, for the text formats.
struct Text {
  char *data = nullptr;
  size_t len = 0, cap = 0;
  void add(const char *s, size_t n) {
    if (len + n + 1 > cap) {
      cap = 2 * (len + n + 1);
      data = static_cast<char *>(std::realloc(data, cap));
    }
    std::memcpy(data + len, s, n);
    len += n;
    data[len] = '\0';
  }
  void add(const char *s) { add(s, std::strlen(s)); }
  char *take(size_t *n) {
    if (data == nullptr) add("", 0);
    *n = len;
    return data;
  }
  void drop() {
    std::free(data);
    data = nullptr;
  }
};

// One field of CSV: quoted when empty or holding a comma, a quote, CR or LF.
inline void csv_field(Text &out, const char *s, size_t n) {
  bool quote = n == 0;
  for (size_t i = 0; i < n && !quote; ++i) {
    quote = s[i] == ',' || s[i] == '"' || s[i] == '\r' || s[i] == '\n';
  }
  if (!quote) {
    out.add(s, n);
    return;
  }
  out.add("\"");
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == '"') out.add("\"");
    out.add(s + i, 1);
  }
  out.add("\"");
}

// The current row's value i as a CSV field; false when the page is refused.
inline bool csv_value(Text &out, sqlite3_stmt *stmt, int i, uint32_t flags) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: {
      char digits[32];
      std::snprintf(digits, sizeof digits, "%lld",
                    static_cast<long long>(sqlite3_column_int64(stmt, i)));
      out.add(digits);
      return true;
    }
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(stmt, i);
      if (!std::isfinite(d)) {
        if ((flags & kExactValues) != 0) {
          out.add(std::isnan(d) ? "NaN" : d > 0 ? "Inf" : "-Inf");
          return true;
        }
        return (flags & kLenient) != 0;
      }
      yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
      yyjson_mut_val *v = yyjson_mut_real(doc, d);
      size_t n = 0;
      char *text = yyjson_mut_val_write(v, 0, &n);
      out.add(text, n);
      std::free(text);
      yyjson_mut_doc_free(doc);
      return true;
    }
    case SQLITE_TEXT: {
      const char *text =
          name_or_empty(reinterpret_cast<const char *>(sqlite3_column_text(stmt, i)));
      const size_t n = std::strlen(text);
      if (utf8_well_formed(text, n) || (flags & kExactValues) != 0) {
        csv_field(out, text, n);
        return true;
      }
      if ((flags & kLenient) == 0) return false;
      char *repaired = utf8_repaired(text);
      csv_field(out, repaired, std::strlen(repaired));
      std::free(repaired);
      return true;
    }
    case SQLITE_BLOB: {
      const auto *b = static_cast<const unsigned char *>(sqlite3_column_blob(stmt, i));
      const int n = sqlite3_column_bytes(stmt, i);
      if (n == 0) out.add("\"\"");
      for (int k = 0; k < n; ++k) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b[k]);
        out.add(hex, 2);
      }
      return true;
    }
    default:
      return true;
  }
}

// One page of sql as JSON text (malloc'd, length in *len), or NULL. Offset and
// limit are clamped as the library clamps them; flags are its page options
// (SQLR_PAGE_*). Out-of-memory is not handled: this is a yardstick, not a
// product. Under kJsonLines or kCsv the text is that format's (csv_header:
// whether CSV begins with the names).
inline char *text_page(sqlite3 *db, const char *sql, int32_t offset, int32_t limit, size_t *len,
                       uint32_t flags, bool csv_header = true) {
  if (offset < 0) offset = 0;
  if (limit < 0 || limit > 100000) limit = 100000;
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  const int ncols = sqlite3_column_count(stmt);
  bool refused = false;
  Text out;
  for (int i = 0; i < ncols; ++i) {
    const char *name = name_or_empty(sqlite3_column_name(stmt, i));
    refused |= !utf8_well_formed(name, std::strlen(name));
    if ((flags & kCsv) == 0 || !csv_header) continue;
    if (i > 0) out.add(",");
    csv_field(out, name, std::strlen(name));
    if (i + 1 == ncols) out.add("\r\n");
  }
  int rc;
  int32_t skipped = 0, returned = 0;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    if (returned >= limit) break;
    ++returned;
    if ((flags & kCsv) != 0) {
      for (int i = 0; i < ncols; ++i) {
        if (i > 0) out.add(",");
        refused |= !csv_value(out, stmt, i, flags);
      }
      out.add("\r\n");
      continue;
    }
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    size_t n = 0;
    char *line = yyjson_mut_val_write(row_value(doc, stmt, ncols, flags), 0, &n);
    if (line == nullptr) {
      refused = true;
    } else {
      out.add(line, n);
      out.add("\n");
    }
    std::free(line);
    yyjson_mut_doc_free(doc);
  }
  sqlite3_finalize(stmt);
  if (refused || (rc != SQLITE_ROW && rc != SQLITE_DONE)) {
    out.drop();
    return nullptr;
  }
  return out.take(len);
}

// One page of sql as JSON text (malloc'd, length in *len), or NULL. Offset and
// limit are clamped as the library clamps them; flags are its page options
// (SQLR_PAGE_*). Out-of-memory is not handled: this is a yardstick, not a
// product.
inline char *page(sqlite3 *db, const char *sql, int32_t offset, int32_t limit, size_t *len,
                  uint32_t flags = 0) {
  if ((flags & (kJsonLines | kCsv)) != 0) return text_page(db, sql, offset, limit, len, flags);
  if (offset < 0) offset = 0;
  if (limit < 0 || limit > 100000) limit = 100000;
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *root = yyjson_mut_obj(doc);
  yyjson_mut_doc_set_root(doc, root);
  yyjson_mut_val *columns = yyjson_mut_arr(doc);
  yyjson_mut_val *rows = yyjson_mut_arr(doc);
  yyjson_mut_obj_add_val(doc, root, "columns", columns);
  yyjson_mut_obj_add_val(doc, root, "rows", rows);
  yyjson_mut_obj_add_int(doc, root, "offset", offset);
  yyjson_mut_obj_add_int(doc, root, "limit", limit);
  const int ncols = sqlite3_column_count(stmt);
  for (int i = 0; i < ncols; ++i) {
    yyjson_mut_arr_add_strcpy(doc, columns, name_or_empty(sqlite3_column_name(stmt, i)));
  }

  int rc;
  int32_t skipped = 0, returned = 0;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    if (returned >= limit) break;
    yyjson_mut_arr_append(rows, row_value(doc, stmt, ncols, flags));
    ++returned;
  }
  yyjson_mut_obj_add_int(doc, root, "returned", returned);
  if ((flags & kMore) != 0) yyjson_mut_obj_add_bool(doc, root, "more", rc == SQLITE_ROW);
  sqlite3_finalize(stmt);
  char *text = nullptr;
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
    text = yyjson_mut_write_opts(doc, 0, nullptr, len, nullptr);
  }
  yyjson_mut_doc_free(doc);
  return text;
}

// SQLite alone: steps the same rows and reads every value of the page, no
// JSON. Returns a checksum so the reads cannot be optimized away; *returned
// gets the row count, or -1 when a step fails.
inline uint64_t read_only(sqlite3 *db, const char *sql, int32_t offset, int32_t limit,
                          int32_t *returned) {
  if (offset < 0) offset = 0;
  if (limit < 0 || limit > 100000) limit = 100000;
  *returned = -1;
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return 0;
  const int ncols = sqlite3_column_count(stmt);
  uint64_t sum = 0;
  int rc;
  int32_t skipped = 0, count = 0;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    if (count >= limit) break;
    for (int i = 0; i < ncols; ++i) {
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
          sum += static_cast<uint64_t>(sqlite3_column_int64(stmt, i));
          break;
        case SQLITE_FLOAT: {
          const double d = sqlite3_column_double(stmt, i);
          uint64_t bits;
          std::memcpy(&bits, &d, sizeof bits);
          sum += bits;
          break;
        }
        case SQLITE_TEXT: {
          const unsigned char *t = sqlite3_column_text(stmt, i);
          sum += static_cast<uint64_t>(sqlite3_column_bytes(stmt, i)) + (t != nullptr ? t[0] : 0);
          break;
        }
        case SQLITE_BLOB: {
          const unsigned char *b = static_cast<const unsigned char *>(sqlite3_column_blob(stmt, i));
          const int n = sqlite3_column_bytes(stmt, i);
          sum += static_cast<uint64_t>(n) + (n > 0 ? b[n - 1] : 0);
          break;
        }
        default:
          ++sum;
          break;
      }
    }
    ++count;
  }
  sqlite3_finalize(stmt);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) *returned = count;
  return sum;
}

}  // namespace baseline
