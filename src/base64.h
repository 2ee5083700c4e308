// Base64 text of bytes (RFC 4648, with padding), for writers that place it in
// buffers of their own, and its strict decoding, for values handed in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sqlr {

// Exact length of the base64 text of n bytes (n >= 0, below the encoder's limit).
constexpr int64_t b64_length(int64_t n) { return 4 * ((n + 2) / 3); }

// Writes the base64 text of n bytes to out (b64_length(n) bytes, no terminator).
void b64_encode_into(char *out, const unsigned char *data, int64_t n);

// Decodes n base64 characters (a multiple of 4) into out (room for n / 4 * 3
// bytes) and gives the byte count, or -1 unless the text is in the one
// canonical form: no white space, "=" only to pad the last group, and zero
// bits under the padding.
int64_t b64_decode_into(unsigned char *out, const unsigned char *s, size_t n);

}  // namespace sqlr
