// Base64 encoder: every input must come back unchanged through a strict decoder.
#include <cstdint>
#include <cstring>

#define SQLR_FUZZ_COUNT_ALLOCATIONS
#include "fuzz_support.h"
#include "sqlr.h"

namespace {

using fuzz::fail;

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::count_allocations();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > INT32_MAX) return 0;
  // The encoder makes exactly one allocation, of the final size.
  const size_t allocs = fuzz::allocations().count;
  char *text = sqlr_b64_encode(data, static_cast<int32_t>(size));
  const fuzz::Allocations after = fuzz::allocations();
  if (text == nullptr) fail("NULL for a small input");
  const size_t want_len = 4 * ((size + 2) / 3);
  if (after.count != allocs + 1 || after.last_size != want_len + 1) fail("not one exact allocation");

  const size_t len = std::strlen(text);
  if (len != want_len) fail("wrong length");
  const size_t pad = (3 - size % 3) % 3;
  for (size_t i = 0; i < len; ++i) {
    const bool want_pad = i >= len - pad;
    if (want_pad ? text[i] != '=' : sextet(text[i]) < 0) fail("byte outside the alphabet");
  }

  // Every 4 characters carry 3 bytes; the padding stands for the missing ones.
  for (size_t g = 0; g < len / 4; ++g) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int s = sextet(text[4 * g + k]);
      v = (v << 6) | static_cast<uint32_t>(s < 0 ? 0 : s);
    }
    for (int k = 0; k < 3 && 3 * g + k < size; ++k) {
      if (static_cast<uint8_t>(v >> (16 - 8 * k)) != data[3 * g + k]) fail("round trip differs");
    }
    // Bits below the last byte must be zero (the canonical form).
    if (g == len / 4 - 1 && pad > 0 && (v & ((1u << (8 * pad)) - 1)) != 0) {
      fail("nonzero bits under the padding");
    }
  }
  sqlr_free_string(text);
  return 0;
}
