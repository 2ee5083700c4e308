// BLOB text encoding: RFC 4648 base64 with padding, one buffer per call.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sqlr.h"

namespace {

// Encodes, frees, and hands the text back; a NULL result becomes "<null>".
std::string encode(const void *data, int32_t len) {
  char *text = sqlr_b64_encode(static_cast<const unsigned char *>(data), len);
  if (text == nullptr) return "<null>";
  std::string out(text);
  sqlr_free_string(text);
  return out;
}

std::string encode(const std::string &bytes) {
  return encode(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// A plain decoder for round trips; empty when a byte is outside the alphabet.
std::vector<unsigned char> decode(const std::string &text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> out;
  uint32_t bits = 0;
  int nbits = 0;
  for (char c : text) {
    if (c == '=') break;
    const size_t v = alphabet.find(c);
    if (v == std::string::npos) return {};
    bits = (bits << 6) | static_cast<uint32_t>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<unsigned char>(bits >> nbits));
    }
  }
  return out;
}

TEST(Base64, Rfc4648Vectors) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(encode(c.in), c.out);
  }
}

TEST(Base64, ExtremeBytesAreEncodedAsUnsigned) {
  const struct {
    std::string in;
    const char *out;
  } cases[] = {
      {std::string(1, '\0'), "AA=="},
      {std::string(3, '\0'), "AAAA"},
      {"\xFF", "/w=="},
      {"\xFF\xFF", "//8="},
      {"\xFF\xFF\xFF", "////"},
      {"\xFB\xEF\xFF", "++//"},
      {std::string("a\0b\0", 4), "YQBiAA=="},  // no stop at a zero byte
      {std::string("\x80\x00\x7F", 3), "gAB/"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(encode(c.in), c.out);
  }
}

TEST(Base64, EveryByteValueInEveryGroupPosition) {
  // 0..255 shifted by 0, 1 and 2 puts each value at each of the three places
  // of a group, and the lengths 256..258 end in each kind of padding.
  for (int shift = 0; shift < 3; ++shift) {
    SCOPED_TRACE(shift);
    std::vector<unsigned char> in(static_cast<size_t>(shift), 0x5A);
    for (int b = 0; b < 256; ++b) in.push_back(static_cast<unsigned char>(b));
    const std::string text = encode(in.data(), static_cast<int32_t>(in.size()));
    EXPECT_EQ(text.size(), 4 * ((in.size() + 2) / 3));
    EXPECT_EQ(decode(text), in);
  }
}

TEST(Base64, EmptyAndMissingInput) {
  const unsigned char byte = 'A';
  EXPECT_EQ(encode(nullptr, 0), "");  // an empty BLOB is "", not NULL
  EXPECT_EQ(encode(&byte, 0), "");
  EXPECT_EQ(encode(nullptr, 1), "<null>");
  EXPECT_EQ(encode(nullptr, INT32_MAX), "<null>");
  // A negative length counts as 0: nothing is read, even behind a NULL.
  EXPECT_EQ(encode(&byte, -1), "");
  EXPECT_EQ(encode(&byte, INT32_MIN), "");
  EXPECT_EQ(encode(nullptr, -5), "");
}

TEST(Base64, RefusesInputsWhoseTextWouldNotFitInt32) {
  // A one-byte buffer: the length must be refused before any byte is read.
  const unsigned char dummy = 0;
  EXPECT_EQ(sqlr_b64_encode(&dummy, 1610612734), nullptr);
  EXPECT_EQ(sqlr_b64_encode(&dummy, INT32_MAX), nullptr);
}

TEST(Base64, LongOutputHasNoLineBreaks) {
  std::vector<unsigned char> in(100000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 7);
  const std::string text = encode(in.data(), static_cast<int32_t>(in.size()));
  EXPECT_EQ(text.size(), 4 * ((in.size() + 2) / 3));
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(decode(text), in);
}

}  // namespace
