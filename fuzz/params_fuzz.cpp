// Parameter binding: arbitrary params texts against a few statement shapes,
// and BLOBs through their base64 form.
//
// Input layout:
//   byte 0   low bits: the statement of kShapes; bit 7 set: BLOB mode
//   then     params mode: the params text (cut at a NUL, as a C host's is)
//            BLOB mode: a candidate base64 text, bound as {"base64":...}
//
// Checks: a refusal comes with one of the library's messages; an accepted
// array puts each element, with its storage class and exact value, at its
// parameter's index; an accepted object puts each key's value at the
// parameter the key names; a base64 text is accepted exactly when it is the
// encoder's text of the bytes it decodes to.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../tests/support/catalogue.h"
#include "fuzz_support.h"
#include "params.h"

namespace {

constexpr const char *kShapes[] = {
    "SELECT ?, ?, ?",
    "SELECT ?2, ?5",
    "SELECT :a, @a, $b, :c",
    "SELECT :x, ?, @y",
    "SELECT 1",
    "SELECT :id",
    "SELECT $a::b(c), :\xc3\xa9",
    "SELECT ?",
};
constexpr size_t kShapeCount = sizeof kShapes / sizeof kShapes[0];

sqlite3 *g_db = nullptr;
sqlite3_stmt *g_stmts[kShapeCount];

[[noreturn]] void fail(const char *what, const std::string &detail = "") {
  fuzz::fail(what, detail.c_str());
}

// Whether column col of the current row holds what the JSON value v asks for.
bool same_value(sqlite3_stmt *stmt, int col, yyjson_val *v) {
  const int type = sqlite3_column_type(stmt, col);
  switch (yyjson_get_type(v)) {
    case YYJSON_TYPE_NULL:
      return type == SQLITE_NULL;
    case YYJSON_TYPE_BOOL:
      return type == SQLITE_INTEGER && sqlite3_column_int64(stmt, col) == (yyjson_get_bool(v) ? 1 : 0);
    case YYJSON_TYPE_NUM:
      if (yyjson_is_real(v)) {
        return type == SQLITE_FLOAT && sqlite3_column_double(stmt, col) == yyjson_get_real(v);
      }
      if (yyjson_is_uint(v) && yyjson_get_uint(v) > static_cast<uint64_t>(INT64_MAX)) return false;
      return type == SQLITE_INTEGER && yyjson_get_sint(v) == sqlite3_column_int64(stmt, col);
    case YYJSON_TYPE_STR:
      return type == SQLITE_TEXT &&
             static_cast<size_t>(sqlite3_column_bytes(stmt, col)) == yyjson_get_len(v) &&
             std::memcmp(sqlite3_column_text(stmt, col), yyjson_get_str(v), yyjson_get_len(v)) == 0;
    case YYJSON_TYPE_OBJ: {
      if (type != SQLITE_BLOB) return false;
      char *text = sqlr_b64_encode(static_cast<const unsigned char *>(sqlite3_column_blob(stmt, col)),
                                   sqlite3_column_bytes(stmt, col));
      yyjson_val *b64 = yyjson_obj_get(v, "base64");
      const bool same = text != nullptr && std::strlen(text) == yyjson_get_len(b64) &&
                        std::memcmp(text, yyjson_get_str(b64), yyjson_get_len(b64)) == 0;
      std::free(text);
      return same;
    }
    default:
      return false;  // nothing else may be accepted
  }
}

// The result columns of kShapes line up with the parameter indexes, except
// in "SELECT ?2, ?5" where column c reads parameter 2 + 3c.
int column_of(size_t shape, int index) {
  if (shape == 1) return index == 2 ? 0 : index == 5 ? 1 : -1;
  return index - 1;
}

void check_accepted(sqlite3_stmt *stmt, size_t shape, const char *params) {
  yyjson_doc *doc = yyjson_read(params, std::strlen(params), YYJSON_READ_BIGNUM_AS_RAW);
  if (doc == nullptr) fail("accepted text the reader refuses", params);
  if (sqlite3_step(stmt) != SQLITE_ROW) fail("step failed after binding", params);
  yyjson_val *root = yyjson_doc_get_root(doc);
  const int count = sqlite3_bind_parameter_count(stmt);
  if (yyjson_is_arr(root)) {
    if (yyjson_arr_size(root) != static_cast<size_t>(count)) fail("wrong count accepted", params);
    for (int i = 1; i <= count; ++i) {
      const int col = column_of(shape, i);
      if (col >= 0 && !same_value(stmt, col, yyjson_arr_get(root, static_cast<size_t>(i - 1)))) {
        fail("array value differs", params);
      }
    }
  } else {
    // Every named parameter once, so as many keys as parameters.
    if (yyjson_obj_size(root) != static_cast<size_t>(count)) fail("wrong key count", params);
    size_t idx, max;
    yyjson_val *key, *v;
    yyjson_obj_foreach(root, idx, max, key, v) {
      // A bare key matched some prefix; a prefixed one names its parameter.
      std::string name(yyjson_get_str(key), yyjson_get_len(key));
      int index = sqlite3_bind_parameter_index(stmt, name.c_str());
      for (const char *p = ":@$"; index == 0 && *p != '\0'; ++p) {
        index = sqlite3_bind_parameter_index(stmt, (std::string(1, *p) + name).c_str());
      }
      if (index == 0 || !same_value(stmt, column_of(shape, index), v)) {
        fail("object value differs", params);
      }
    }
  }
  yyjson_doc_free(doc);
}

// Only characters that stand in a JSON string as they are.
bool plain(const std::string &text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

char *encode(const std::string &bytes) {
  return sqlr_b64_encode(reinterpret_cast<const unsigned char *>(bytes.data()),
                         static_cast<int32_t>(bytes.size()));
}

// The bytes of the base64 characters up to the first one outside the
// alphabet, whatever the length or the bits under the padding.
std::string lenient_decode(const std::string &b64) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  uint32_t bits = 0;
  int nbits = 0;
  for (char c : b64) {
    const char *at = c == '\0' ? nullptr : std::strchr(kAlphabet, c);
    if (at == nullptr) break;
    bits = (bits << 6) | static_cast<uint32_t>(at - kAlphabet);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      bytes.push_back(static_cast<char>(bits >> nbits));
    }
  }
  return bytes;
}

void check_blob(sqlite3_stmt *stmt, const std::string &b64) {
  const std::string params = "[{\"base64\":\"" + b64 + "\"}]";
  sqlr::ParamsDoc doc;
  sqlr::ParamsError error;
  const bool ok = sqlr::bind_params(stmt, params.c_str(), doc, error);
  if (!ok) {
    if (std::string(error.text) != "invalid base64 for parameter ?1") fail(error.text, b64);
    // Refused: then it must not be the text of the bytes it spells.
    char *text = encode(lenient_decode(b64));
    if (text != nullptr && b64 == text) fail("refused the text of some bytes", b64);
    std::free(text);
    sqlite3_reset(stmt);
    return;
  }
  if (sqlite3_step(stmt) != SQLITE_ROW) fail("step failed after a blob");
  if (sqlite3_column_type(stmt, 0) != SQLITE_BLOB) fail("blob read back as another class", b64);
  const auto *blob = static_cast<const char *>(sqlite3_column_blob(stmt, 0));
  char *text = encode(std::string(blob == nullptr ? "" : blob,
                                  static_cast<size_t>(sqlite3_column_bytes(stmt, 0))));
  if (text == nullptr || b64 != text) fail("accepted a text that is not canonical", b64);
  std::free(text);
  sqlite3_reset(stmt);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (sqlite3_open(":memory:", &g_db) != SQLITE_OK) fail("cannot open a database");
  for (size_t i = 0; i < kShapeCount; ++i) {
    if (sqlite3_prepare_v2(g_db, kShapes[i], -1, &g_stmts[i], nullptr) != SQLITE_OK) {
      fail("cannot prepare", kShapes[i]);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  if (data[0] & 0x80) {
    if (plain(rest)) check_blob(g_stmts[kShapeCount - 1], rest);
    return 0;
  }
  const size_t shape = data[0] % kShapeCount;
  sqlite3_stmt *stmt = g_stmts[shape];
  sqlite3_clear_bindings(stmt);
  const char *params = rest.c_str();
  {
    sqlr::ParamsDoc doc;  // outlives the steps below, as bind_params asks
    sqlr::ParamsError error;
    if (sqlr::bind_params(stmt, params, doc, error)) {
      if (error.text[0] != '\0') fail("accepted with a message", error.text);
      if (params[0] != '\0') check_accepted(stmt, shape, params);
    } else if (!is_catalogue_message(error.text)) {
      fail("message outside the catalogue", error.text);
    }
    sqlite3_reset(stmt);
    // A TEXT bound from the document must not be read once it is gone.
    sqlite3_clear_bindings(stmt);
  }
  return 0;
}
