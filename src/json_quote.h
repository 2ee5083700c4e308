// JSON string quoting for the page builder: the exact bytes yyjson writes for
// a string with flags 0, made a block at a time, with the UTF-8 check the
// writer would apply.
#pragma once

#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#define SQLR_QUOTE_SIMD 1
#endif

namespace sqlr::quote {

// Printable ASCII other than '"' and '\\': written as it is.
inline bool plain_ascii(const char *s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b > 0x7E || b == '"' || b == '\\') return false;
  }
  return true;
}

// Length of the JSON string the writer makes of the n bytes at s, quotes
// included, or 0 when s is not well-formed UTF-8 (the writer refuses it).
// For the texts the page leaves to the writer, so that its size budget counts
// their escapes too.
size_t quoted_length(const unsigned char *s, size_t n);

#if SQLR_QUOTE_SIMD
// Texts longer than this are left to the writer, keeping the row text small.
constexpr size_t kMaxText = size_t{1} << 20;

// Room quote_text needs: every byte escaped to six, the quotes, and slack for
// whole-block stores past the end.
constexpr size_t capacity(size_t n) { return 6 * n + 34; }

// Whether this CPU runs quote_text (SSSE3); checked once.
bool available();

// Writes the JSON string of the n bytes at s, quotes included, to out (room
// for capacity(n) bytes). Returns its end, or nullptr when s is not
// well-formed UTF-8. Only after available() said yes.
__attribute__((target("ssse3"))) char *quote_text(char *out, const unsigned char *s, size_t n);
#endif

}  // namespace sqlr::quote
