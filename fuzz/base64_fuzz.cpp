// Base64 encoder: every input must come back unchanged through a strict decoder.
#include <sanitizer/allocator_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sqlr.h"

namespace {

// Allocations made on this thread, and the size of the last one: the encoder
// makes exactly one, of the final size.
thread_local size_t t_allocs = 0;
thread_local size_t t_last_size = 0;
void count_malloc(const volatile void *, size_t size) {
  ++t_allocs;
  t_last_size = size;
}
void ignore_free(const volatile void *) {}

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "base64_fuzz: %s\n", what);
  std::abort();
}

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
  __sanitizer_install_malloc_and_free_hooks(count_malloc, ignore_free);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > INT32_MAX) return 0;
  const size_t allocs = t_allocs;
  char *text = sqlr_b64_encode(data, static_cast<int32_t>(size));
  if (text == nullptr) fail("NULL for a small input");
  const size_t want_len = 4 * ((size + 2) / 3);
  if (t_allocs != allocs + 1 || t_last_size != want_len + 1) fail("not one exact allocation");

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
