// Serialization of documents into the texts handed to the host.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "fixture.h"
#include "json_text.h"
#include "error.h"

namespace {

using fixture::take;

// Lets a unique_ptr own a document. Freeing the document also releases the values created in it,
// so a raw `yyjson_mut_val` pointer must not outlive its DocPtr.
struct DocFree {
  void operator()(yyjson_mut_doc *d) const { yyjson_mut_doc_free(d); }
};
using DocPtr = std::unique_ptr<yyjson_mut_doc, DocFree>;

// Takes an explicit length, so the bytes need no terminator. They are copied into the document
// without a UTF-8 check, which lets malformed text get as far as the serializer.
DocPtr string_doc(const char *bytes, size_t len) {
  DocPtr doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_doc_set_root(doc.get(), yyjson_mut_strncpy(doc.get(), bytes, len));
  return doc;
}

// Infinity and NaN are stored like other doubles; JSON has no form for them, so it is writing the
// value that fails.
DocPtr real_doc(double v) {
  DocPtr doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_doc_set_root(doc.get(), yyjson_mut_real(doc.get(), v));
  return doc;
}

// How the writer renders the bytes of one string value.
struct Escape {
  const char *what;
  // Built from a literal, which ends at its first zero byte, so a row cannot hold an embedded NUL.
  std::string in;
  // Excludes the surrounding quotes, which each test adds in its expected text.
  std::string out;
};

const Escape kEscapes[] = {
    {"slash", "a/b", "a/b"},
    {"e acute", "\xC3\xA9", "\xC3\xA9"},
    {"four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"tab", "\t", "\\t"},
    {"short escapes", "\b\f\n\r", "\\b\\f\\n\\r"},
    {"unit separator", "\x1F", "\\u001F"},
    {"start of heading", "\x01", "\\u0001"},
    {"escape byte", "\x1B", "\\u001B"},
    {"delete", "\x7F", "\x7F"},
    {"quote and backslash", "\"\\", "\\\"\\\\"},
};

TEST(JsonText, StringBytesAreWrittenByTheWriterRules) {
  for (const Escape &e : kEscapes) {
    SCOPED_TRACE(e.what);
    DocPtr doc = string_doc(e.in.data(), e.in.size());
    EXPECT_EQ(take(sqlr_strdup_json(doc.get())), "\"" + e.out + "\"");
  }
}

TEST(JsonText, QueryTextValuesFollowTheSameRules) {
  fixture::Handle h(fixture::make_db("escape.db", "PRAGMA user_version=1;"), 0);
  for (const Escape &e : kEscapes) {
    SCOPED_TRACE(e.what);
    std::string hex;
    // Unsigned matters here: as a signed char, 0xC3 would be negative and `c >> 4` would index
    // before the digits.
    for (unsigned char c : e.in) {
      static const char *digits = "0123456789ABCDEF";
      // High half first: 0xC3 gives digits[12] and digits[3], so "C3".
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    // A hex blob cast to TEXT keeps its bytes, so quotes and control characters need no SQL
    // quoting. Tab becomes CAST(x'09' AS TEXT).
    const std::string sql = "SELECT CAST(x'" + hex + "' AS TEXT) AS v";
    EXPECT_EQ(take(sqlr_query(h, sql.c_str(), 0, 1)),
              "{\"columns\":[\"v\"],\"rows\":[{\"v\":\"" + e.out +
                  "\"}],\"offset\":0,\"limit\":1,\"returned\":1}");
  }
}

TEST(JsonText, DocumentsAreWrittenMinifiedInInsertionOrder) {
  DocPtr doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_doc *d = doc.get();
  yyjson_mut_val *root = yyjson_mut_obj(d);
  yyjson_mut_doc_set_root(d, root);
  yyjson_mut_val *arr = yyjson_mut_arr(d);
  yyjson_mut_arr_add_sint(d, arr, -7);
  yyjson_mut_arr_add_real(d, arr, 2.5);
  yyjson_mut_arr_add_null(d, arr);
  // The key and value are referenced, not copied; literals outlive the document. Adding "z" before
  // "a" tells insertion order from sorted order.
  yyjson_mut_obj_add_str(d, root, "z", "last key first");
  yyjson_mut_obj_add_val(d, root, "a", arr);
  yyjson_mut_obj_add_obj(d, root, "empty");

  const std::string expected = "{\"z\":\"last key first\",\"a\":[-7,2.5,null],\"empty\":{}}";
  EXPECT_EQ(take(sqlr_strdup_json(d)), expected);
  // The document is neither changed nor freed: it serializes again.
  EXPECT_EQ(take(sqlr_strdup_json(d)), expected);
}

TEST(JsonText, RefusedDocumentsGiveNoText) {
  // These arrays have no terminator, so sizeof is exactly the byte count passed on.
  const char bad_utf8[] = {'o', 'k', '\xFF'};
  const char truncated[] = {'\xC3'};
  // These three bytes would encode U+D800, a surrogate, which UTF-8 does not allow.
  const char surrogate[] = {'\xED', '\xA0', '\x80'};
  DocPtr no_root(yyjson_mut_doc_new(nullptr));
  DocPtr nested(yyjson_mut_doc_new(nullptr));
  {
    yyjson_mut_val *arr = yyjson_mut_arr(nested.get());
    yyjson_mut_doc_set_root(nested.get(), arr);
    yyjson_mut_arr_add_str(nested.get(), arr, "fine");
    // The valid string ahead of it means the failure comes after part of the array is acceptable.
    yyjson_mut_arr_add_real(nested.get(), arr, std::numeric_limits<double>::quiet_NaN());
  }
  struct Case {
    const char *what;
    // Borrowed: the DocPtr variables keep each document alive while the table is used.
    yyjson_mut_doc *doc;
    const char *message;
  };
  DocPtr lone_ff = string_doc(bad_utf8, sizeof bad_utf8);
  DocPtr cut = string_doc(truncated, sizeof truncated);
  DocPtr half_pair = string_doc(surrogate, sizeof surrogate);
  DocPtr inf = real_doc(std::numeric_limits<double>::infinity());
  DocPtr minus_inf = real_doc(-std::numeric_limits<double>::infinity());
  DocPtr nan = real_doc(std::nan(""));
  const Case cases[] = {
      {"no document", nullptr, "null JSON document"},
      {"no root", no_root.get(), "failed to serialize JSON"},
      {"lone 0xFF", lone_ff.get(), "failed to serialize JSON"},
      {"truncated sequence", cut.get(), "failed to serialize JSON"},
      {"surrogate half", half_pair.get(), "failed to serialize JSON"},
      {"infinity", inf.get(), "failed to serialize JSON"},
      {"minus infinity", minus_inf.get(), "failed to serialize JSON"},
      {"NaN", nan.get(), "failed to serialize JSON"},
      {"NaN inside an array", nested.get(), "failed to serialize JSON"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Most rows expect the same message, so one left from the previous row could otherwise pass
    // for this one.
    sqlr_clear_error();
    EXPECT_EQ(sqlr_strdup_json(c.doc), nullptr);
    EXPECT_STREQ(sqlr_last_error(), c.message);
  }
  sqlr_free_string(nullptr);
}

TEST(JsonText, QueriesWithUnwritableValuesFailWhole) {
  fixture::Handle h(fixture::make_db("unwritable.db", "PRAGMA user_version=1;"), 0);
  // 1e999 overflows a double to infinity. In the last two statements a good row or column comes
  // before the bad one, yet no partial page is returned.
  const char *cases[] = {
      "SELECT 1e999",
      "SELECT -1e999 AS v",
      "SELECT 'fine' UNION ALL SELECT CAST(x'ff' AS TEXT)",
      "SELECT 1 AS ok, CAST(x'c3' AS TEXT) AS bad",
  };
  for (const char *sql : cases) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(take(sqlr_query(h, sql, 0, 10)), "<null: failed to serialize JSON>");
  }
  // The connection carries on.
  EXPECT_EQ(take(sqlr_query(h, "SELECT 1.5 AS r", 0, 1)),
            "{\"columns\":[\"r\"],\"rows\":[{\"r\":1.5}],\"offset\":0,\"limit\":1,\"returned\":1}");
}

// A text of exactly the cap is handed out; one byte more is refused. One
// string value, so the text is its length plus two quotes.
TEST(JsonText, TextLengthCapIsInclusive) {
  const std::string payload(SQLR_MAX_JSON_BYTES - 1, 'x');  // the longer case
  // With the quotes, the two lengths give texts of exactly the cap and of cap + 1 bytes.
  for (size_t len : {payload.size() - 1, payload.size()}) {
    SCOPED_TRACE(len + 2);
    DocPtr doc(yyjson_mut_doc_new(nullptr));
    // Unlike `string_doc`, this refers to the payload without copying it, so the payload must
    // outlive the document.
    yyjson_mut_doc_set_root(doc.get(), yyjson_mut_strn(doc.get(), payload.data(), len));
    sqlr_clear_error();
    char *text = sqlr_strdup_json(doc.get());
    if (len + 2 <= SQLR_MAX_JSON_BYTES) {
      // Must be an ASSERT, since the checks below read through the pointer.
      ASSERT_NE(text, nullptr) << sqlr_last_error();
      // The terminator is not counted against the cap: a text at the limit occupies cap + 1 bytes.
      EXPECT_EQ(std::strlen(text), static_cast<size_t>(SQLR_MAX_JSON_BYTES));
      EXPECT_EQ(text[0], '"');
      EXPECT_EQ(text[SQLR_MAX_JSON_BYTES - 1], '"');
      EXPECT_STREQ(sqlr_last_error(), "");
      sqlr_free_string(text);
    } else {
      EXPECT_EQ(text, nullptr);
      EXPECT_STREQ(sqlr_last_error(), "JSON result exceeds 100MB limit");
    }
  }
}

}  // namespace
