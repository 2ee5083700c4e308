// The yardsticks the library is measured against, built on the caller's own
// SQLite: the page made the straightforward way (one copy of every key and
// text in every row, one malloc'd base64 buffer per BLOB), and SQLite alone
// reading every value. Header-only: the benchmark, the byte-identity test and
// the page fuzz target each build it on their own copy of SQLite. The page
// options are built the plain way too: a yyjson object for a BLOB, snprintf
// for a big integer, a repaired copy of a text.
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

// The page options, as sqlr.h numbers them.
enum : uint32_t {
  kMore = 1,
  kBlobObjects = 2,
  kBigIntsAsStrings = 4,
  kLenient = 8,
  kRowsAsArrays = 16,
};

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
      if ((flags & kLenient) != 0 && !std::isfinite(d)) return yyjson_mut_null(doc);
      return yyjson_mut_real(doc, d);
    }
    case SQLITE_TEXT: {
      const char *text =
          name_or_empty(reinterpret_cast<const char *>(sqlite3_column_text(stmt, i)));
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

// One page of sql as JSON text (malloc'd, length in *len), or NULL. Offset and
// limit are clamped as the library clamps them; flags are its page options
// (SQLR_PAGE_*). Out-of-memory is not handled: this is a yardstick, not a
// product.
inline char *page(sqlite3 *db, const char *sql, int32_t offset, int32_t limit, size_t *len,
                  uint32_t flags = 0) {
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
    yyjson_mut_arr_append(rows, row);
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
