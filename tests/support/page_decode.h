// The text formats of a page made again from its JSON page, decoded: the
// differential check of SQLR_PAGE_CSV and SQLR_PAGE_JSON_LINES against the
// page every other test holds to the straightforward build. The JSON page is
// asked for with rows as arrays, BLOBs as objects and values kept exactly
// (kJsonFlags, plus SQLR_PAGE_LENIENT when the text page has it), so that
// every value it holds can be told apart. Header-only, on yyjson and the
// standard library: the unit tests and the page fuzz target take it alike.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sqlr.h"
#include "yyjson.h"

namespace page_decode {

constexpr uint32_t kJsonFlags =
    SQLR_PAGE_ROWS_AS_ARRAYS | SQLR_PAGE_BLOB_OBJECTS | SQLR_PAGE_EXACT_VALUES;

// Strict RFC 4648 base64 to bytes; the library's own texts are always
// canonical, so anything else is reported by returning false.
inline bool base64(const char *s, size_t n, std::string *out) {
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (n % 4 != 0) return false;
  out->clear();
  for (size_t i = 0; i < n; i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      if (s[i + k] == '=' && i + 4 == n && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = digit(s[i + k])) < 0) {
        return false;
      }
    }
    const uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) |
                          uint32_t(v[3]);
    out->push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out->push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (pad < 1) out->push_back(static_cast<char>(bits & 0xFF));
  }
  return true;
}

// One CSV field: quoted when empty or holding a comma, a quote, CR or LF.
inline void csv_field(std::string &out, const std::string &s) {
  if (!s.empty() && s.find_first_of(",\"\r\n") == std::string::npos) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// A value of the decoded page as a CSV field: false for one the page cannot
// hold (the check then fails).
inline bool csv_value(std::string &out, yyjson_val *v) {
  if (yyjson_is_null(v)) return true;
  if (yyjson_is_raw(v)) {
    out += yyjson_get_raw(v);
    return true;
  }
  if (yyjson_is_str(v)) {
    csv_field(out, std::string(yyjson_get_str(v), yyjson_get_len(v)));
    return true;
  }
  if (!yyjson_is_obj(v) || yyjson_obj_size(v) != 1) return false;
  std::string bytes;
  if (yyjson_val *b = yyjson_obj_get(v, "base64")) {
    if (!base64(yyjson_get_str(b), yyjson_get_len(b), &bytes)) return false;
    if (bytes.empty()) out += "\"\"";
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char c : bytes) {
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    return true;
  }
  if (yyjson_val *t = yyjson_obj_get(v, "text_base64")) {
    if (!base64(yyjson_get_str(t), yyjson_get_len(t), &bytes)) return false;
    csv_field(out, bytes);
    return true;
  }
  if (yyjson_val *r = yyjson_obj_get(v, "real")) {
    const std::string s = yyjson_is_str(r) ? yyjson_get_str(r) : "";
    if (s == "Infinity") out += "Inf";
    else if (s == "-Infinity") out += "-Inf";
    else if (s == "NaN") out += "NaN";
    else return false;
    return true;
  }
  return false;
}

// The CSV text of a JSON page (kJsonFlags), the names first when header is
// set; false when the page is not one the library writes.
inline bool csv_of(const char *json, bool header, std::string *out) {
  yyjson_doc *doc = yyjson_read(json, std::strlen(json), YYJSON_READ_NUMBER_AS_RAW);
  if (doc == nullptr) return false;
  yyjson_val *root = yyjson_doc_get_root(doc);
  yyjson_val *columns = yyjson_obj_get(root, "columns");
  yyjson_val *rows = yyjson_obj_get(root, "rows");
  bool ok = yyjson_is_arr(columns) && yyjson_is_arr(rows);
  out->clear();
  size_t i, n;
  yyjson_val *v;
  if (ok && header && yyjson_arr_size(columns) > 0) {
    yyjson_arr_foreach(columns, i, n, v) {
      if (i > 0) *out += ',';
      csv_field(*out, std::string(yyjson_get_str(v), yyjson_get_len(v)));
    }
    *out += "\r\n";
  }
  yyjson_val *row;
  yyjson_arr_foreach(rows, i, n, row) {
    size_t k, m;
    yyjson_arr_foreach(row, k, m, v) {
      if (k > 0) *out += ',';
      ok = ok && csv_value(*out, v);
    }
    *out += "\r\n";
  }
  yyjson_doc_free(doc);
  return ok;
}

// The JSON Lines text of a JSON page asked for with the same options: each
// row written again by yyjson, numbers as their own text.
inline bool lines_of(const char *json, std::string *out) {
  yyjson_doc *doc = yyjson_read(json, std::strlen(json), YYJSON_READ_NUMBER_AS_RAW);
  if (doc == nullptr) return false;
  yyjson_val *rows = yyjson_obj_get(yyjson_doc_get_root(doc), "rows");
  bool ok = yyjson_is_arr(rows);
  out->clear();
  size_t i, n;
  yyjson_val *row;
  yyjson_arr_foreach(rows, i, n, row) {
    size_t len = 0;
    char *text = yyjson_val_write(row, 0, &len);
    if (text == nullptr) {
      ok = false;
      break;
    }
    out->append(text, len);
    *out += '\n';
    std::free(text);
  }
  yyjson_doc_free(doc);
  return ok;
}

}  // namespace page_decode
