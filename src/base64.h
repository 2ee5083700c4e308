// Base64 text of bytes (RFC 4648, with padding), for writers that place it in
// buffers of their own.
#pragma once

#include <cstdint>

namespace sqlr {

// Exact length of the base64 text of n bytes (n >= 0, below the encoder's limit).
constexpr int64_t b64_length(int64_t n) { return 4 * ((n + 2) / 3); }

// Writes the base64 text of n bytes to out (b64_length(n) bytes, no terminator).
void b64_encode_into(char *out, const unsigned char *data, int64_t n);

}  // namespace sqlr
