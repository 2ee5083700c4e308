// RFC 4648 base64 with padding, no line breaks.
#include <cstddef>
#include <cstdlib>

#include "base64.h"
#include "sqlr.h"

namespace {

// Turns bytes into base64 text and back through one alphabet string. The exported encoder checks
// its arguments, allocates and terminates, leaving the characters to b64_encode_into. The decoder
// reads a reverse table derived from the same string at compile time, so both directions agree.
constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct Sextets {
  signed char v[256];
  constexpr Sextets() : v() {
    // Whatever stays -1, '=' included, makes the decoder refuse the text.
    for (signed char &x : v) x = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(B64[i])] = static_cast<signed char>(i);
  }
};
constexpr Sextets kSextets;

// Longest input whose encoded length still fits a signed 32-bit count.
constexpr int32_t kMaxInput = 1610612733;

}  // namespace

namespace sqlr {

int64_t b64_decode_into(unsigned char *out, const unsigned char *s, size_t n) {
  int64_t len = 0;
  for (size_t i = 0; i < n; i += 4) {
    const bool last = i + 4 == n;
    // Counts '=' only at the end of the last group; one anywhere else meets the table's -1.
    const int pad = last ? (s[i + 3] == '=') + (s[i + 3] == '=' && s[i + 2] == '=') : 0;
    uint32_t v = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      const int sextet = kSextets.v[s[i + k]];
      if (sextet < 0) return -1;
      v = (v << 6) | static_cast<uint32_t>(sextet);
    }
    v <<= 6 * pad;
    // Bits no output byte carries must be zero: "QQ==" gives 0x410000 and decodes to 0x41, while
    // "QR==" gives 0x411000 and is refused.
    if ((v & ((1u << (8 * pad)) - 1)) != 0) return -1;
    for (int k = 0; k < 3 - pad; ++k) out[len++] = static_cast<unsigned char>(v >> (16 - 8 * k));
  }
  return len;
}

void b64_encode_into(char *out, const unsigned char *data, int64_t n) {
  int64_t i = 0;
  for (; n - i >= 3; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out[0] = B64[(v >> 18) & 63];
    out[1] = B64[(v >> 12) & 63];
    out[2] = B64[(v >> 6) & 63];
    out[3] = B64[v & 63];
    out += 4;
  }
  if (n - i == 1) {
    const unsigned b0 = data[i];
    out[0] = B64[b0 >> 2];
    out[1] = B64[(b0 & 3) << 4];
    out[2] = '=';
    out[3] = '=';
  } else if (n - i == 2) {
    const unsigned b0 = data[i], b1 = data[i + 1];
    out[0] = B64[b0 >> 2];
    out[1] = B64[((b0 & 3) << 4) | (b1 >> 4)];
    out[2] = B64[(b1 & 15) << 2];
    out[3] = '=';
  }
}

}  // namespace sqlr

// The caller owns the malloc'd result. A zero or negative len yields an empty string, even with
// null data.
extern "C" char *sqlr_b64_encode(const unsigned char *data, int32_t len) {
  if (data == nullptr && len > 0) return nullptr;
  const int64_t n = len < 0 ? 0 : len;
  if (n > kMaxInput) return nullptr;
  const int64_t out_len = sqlr::b64_length(n);
  char *out = static_cast<char *>(std::malloc(static_cast<size_t>(out_len) + 1));
  if (out == nullptr) return nullptr;
  if (n > 0) sqlr::b64_encode_into(out, data, n);
  out[out_len] = '\0';
  return out;
}
