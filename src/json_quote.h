// JSON string quoting: the exact bytes yyjson writes for a string with flags
// 0, with the UTF-8 check the writer would apply. The fast path (SSSE3 blocks
// of 16 bytes) exists on x86 only and can be turned off for the build with
// SQLR_QUOTE_SIMD=0; this header is the one place that knows.
#pragma once

#include <cstddef>

#ifndef SQLR_QUOTE_SIMD
#if defined(__x86_64__) || defined(__i386__)
#define SQLR_QUOTE_SIMD 1
#else
#define SQLR_QUOTE_SIMD 0
#endif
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
// For the texts left to the writer, so that a size count includes their
// escapes too.
size_t quoted_length(const unsigned char *s, size_t n);

// Text that is not well-formed UTF-8 made well-formed: every byte that is
// not part of a well-formed sequence (a stray continuation, a lead without
// its continuations, an overlong form, a surrogate, a code point above
// U+10FFFF, 0xC0, 0xC1, 0xF5 to 0xFF) becomes one U+FFFD, three bytes. So a
// truncated sequence of k bytes gives k replacements, not one.
//
// Bytes that are bad in the n at s, each costing two bytes more repaired.
size_t bad_bytes(const unsigned char *s, size_t n);
// Writes the n bytes at s repaired to out, n + 2 * bad_bytes(s, n) bytes.
// Returns its end.
char *repair(char *out, const unsigned char *s, size_t n);

// Length of the well-formed UTF-8 sequence at s[0], a byte from 0x80 up,
// within the n bytes at s, or 0: the same test as every check above, for a
// writer that scans texts for reasons of its own (CSV's quoting).
size_t sequence_at(const unsigned char *s, size_t n);

// Whether this build and this CPU have the fast path; checked once.
bool fast_path();

// The library's own quoting, for a caller that writes raw JSON text. Made
// once per caller, so that the CPU check stays out of its loops.
class Quoter {
 public:
  Quoter() : fast_(fast_path()) {}

  // Room quote() needs for a text of n bytes, or 0: no fast path for it (none
  // here, or the text is longer than is worth holding in raw text), so the
  // text is left to the writer.
  size_t room(size_t n) const { return fast_ && n <= kMaxText ? 6 * n + 34 : 0; }

  // Writes the JSON string of the n bytes at s, quotes included, to out,
  // which has room(n) > 0 bytes (every byte escaped to six, the quotes, and
  // slack for whole-block stores past the end). Returns its end, or nullptr
  // when s is not well-formed UTF-8.
  char *quote(char *out, const unsigned char *s, size_t n) const;

 private:
  static constexpr size_t kMaxText = size_t{1} << 20;
  bool fast_;
};

}  // namespace sqlr::quote
