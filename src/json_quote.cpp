// JSON string quoting, SSSE3 blocks of 16 bytes, and the count of a quoted
// text's length without writing it. TEXT values and column names enter the
// page as raw JSON the library quotes itself: the writer copies a raw value as
// it is, and its byte-at-a-time escaping and UTF-8 check are the slowest part
// of a page of long non-ASCII texts.
#include "json_quote.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace sqlr::quote {
namespace {

// What the writer's escape of each ASCII byte adds to it: one byte for the
// two-character escapes, five for the six-character ones.
constexpr std::array<uint8_t, 0x80> make_escape_extra() {
  std::array<uint8_t, 0x80> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 5;
  for (int c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) t[c] = 1;
  return t;
}
constexpr std::array<uint8_t, 0x80> kEscapeExtra = make_escape_extra();

// Whether any of the eight bytes of v is below 0x20, '"', '\\' or not ASCII.
inline bool any_special(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const uint64_t quote = v ^ (kOnes * '"');
  const uint64_t slash = v ^ (kOnes * '\\');
  // Each term sets a byte's high bit when the byte is one of these. A borrow
  // out of a lower byte can set it on a clean byte as well, which only sends
  // those eight bytes the slow way; it never hides one.
  const uint64_t hits = (v - kOnes * 0x20) | (quote - kOnes) | (slash - kOnes) | v;
  return (hits & kHigh) != 0;
}

// Length of the well-formed sequence at s[0] (a byte >= 0x80) within n bytes,
// or 0: no overlong forms, no surrogates, nothing above U+10FFFF.
inline size_t sequence_length(const unsigned char *s, size_t n) {
  const unsigned c = s[0];
  size_t len;
  unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < len || s[1] < lo || s[1] > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0;
  }
  return len;
}

}  // namespace

size_t quoted_length(const unsigned char *s, size_t n) {
  size_t extra = 0;
  size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      uint64_t v;
      std::memcpy(&v, s + i, sizeof v);
      if (!any_special(v)) {
        i += 8;
        continue;
      }
    }
    if (s[i] < 0x80) {
      extra += kEscapeExtra[s[i]];
      ++i;
      continue;
    }
    const size_t len = sequence_length(s + i, n - i);
    if (len == 0) return 0;
    i += len;
  }
  return n + 2 + extra;
}

size_t sequence_at(const unsigned char *s, size_t n) { return sequence_length(s, n); }

size_t bad_bytes(const unsigned char *s, size_t n) {
  size_t bad = 0;
  for (size_t i = 0; i < n;) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t len = sequence_length(s + i, n - i);
    bad += len == 0 ? 1 : 0;
    i += len == 0 ? 1 : len;
  }
  return bad;
}

char *repair(char *out, const unsigned char *s, size_t n) {
  for (size_t i = 0; i < n;) {
    const size_t len = s[i] < 0x80 ? 1 : sequence_length(s + i, n - i);
    if (len == 0) {
      std::memcpy(out, "\xEF\xBF\xBD", 3);
      out += 3;
      ++i;
    } else {
      std::memcpy(out, s + i, len);
      out += len;
      i += len;
    }
  }
  return out;
}

}  // namespace sqlr::quote

#if SQLR_QUOTE_SIMD
#include <emmintrin.h>
#include <tmmintrin.h>

namespace sqlr::quote {
namespace {

// The escape of each byte below 0x60 that needs one: '"', '\\' and controls.
struct Escape {
  char text[7];
  uint8_t len;
};

constexpr std::array<Escape, 0x60> make_escapes() {
  std::array<Escape, 0x60> t{};
  constexpr char kHex[] = "0123456789ABCDEF";
  for (int c = 0; c < 0x20; ++c) t[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]}, 6};
  t['\b'] = {{'\\', 'b'}, 2};
  t['\t'] = {{'\\', 't'}, 2};
  t['\n'] = {{'\\', 'n'}, 2};
  t['\f'] = {{'\\', 'f'}, 2};
  t['\r'] = {{'\\', 'r'}, 2};
  t['"'] = {{'\\', '"'}, 2};
  t['\\'] = {{'\\', '\\'}, 2};
  return t;
}
constexpr std::array<Escape, 0x60> kEscape = make_escapes();

// Shuffle masks that move byte p of a block to the front.
struct Shifts {
  alignas(16) uint8_t mask[17][16];
};

constexpr Shifts make_shifts() {
  Shifts s{};
  for (int p = 0; p <= 16; ++p) {
    for (int j = 0; j < 16; ++j) s.mask[p][j] = j + p < 16 ? static_cast<uint8_t>(j + p) : 0x80;
  }
  return s;
}
constexpr Shifts kShift = make_shifts();

#define SQLR_SSSE3 __attribute__((target("ssse3")))

// UTF-8 errors of a block after Keiser and Lemire, "Validating UTF-8 in less
// than one instruction per byte": nibble lookups classify each byte with its
// predecessor, and the bytes that must continue a 3- or 4-byte sequence are
// checked against the leads two and three bytes back.
constexpr uint8_t kTooShort = 1 << 0;  // lead not followed by a continuation
constexpr uint8_t kTooLong = 1 << 1;   // continuation after ASCII
constexpr uint8_t kOverlong3 = 1 << 2;
constexpr uint8_t kTooLarge = 1 << 3;  // above U+10FFFF
constexpr uint8_t kSurrogate = 1 << 4;
constexpr uint8_t kOverlong2 = 1 << 5;
constexpr uint8_t kTooLarge1000 = 1 << 6;
constexpr uint8_t kOverlong4 = 1 << 6;
constexpr uint8_t kTwoConts = 1 << 7;  // continuation after continuation
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

constexpr char b(uint8_t v) { return static_cast<char>(v); }

SQLR_SSSE3 inline __m128i utf8_errors(__m128i in, __m128i prev_block) {
  const __m128i prev1 = _mm_alignr_epi8(in, prev_block, 15);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i byte1_high_table = _mm_setr_epi8(
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, b(kTwoConts),
      b(kTwoConts), b(kTwoConts), b(kTwoConts), kTooShort | kOverlong2, kTooShort,
      kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);
  const __m128i byte1_low_table = _mm_setr_epi8(
      b(kCarry | kOverlong3 | kOverlong2 | kOverlong4), b(kCarry | kOverlong2), b(kCarry),
      b(kCarry), b(kCarry | kTooLarge), b(kCarry | kTooLarge | kTooLarge1000),
      b(kCarry | kTooLarge | kTooLarge1000), b(kCarry | kTooLarge | kTooLarge1000),
      b(kCarry | kTooLarge | kTooLarge1000), b(kCarry | kTooLarge | kTooLarge1000),
      b(kCarry | kTooLarge | kTooLarge1000), b(kCarry | kTooLarge | kTooLarge1000),
      b(kCarry | kTooLarge | kTooLarge1000), b(kCarry | kTooLarge | kTooLarge1000 | kSurrogate),
      b(kCarry | kTooLarge | kTooLarge1000), b(kCarry | kTooLarge | kTooLarge1000));
  const __m128i byte2_high_table = _mm_setr_epi8(
      kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
      b(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4),
      b(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge),
      b(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge),
      b(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge), kTooShort, kTooShort,
      kTooShort, kTooShort);
  const __m128i byte1_high =
      _mm_shuffle_epi8(byte1_high_table, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble));
  const __m128i byte1_low = _mm_shuffle_epi8(byte1_low_table, _mm_and_si128(prev1, nibble));
  const __m128i byte2_high =
      _mm_shuffle_epi8(byte2_high_table, _mm_and_si128(_mm_srli_epi16(in, 4), nibble));
  const __m128i special = _mm_and_si128(_mm_and_si128(byte1_high, byte1_low), byte2_high);
  // Only a byte two after a lead of 3+ bytes, or three after a lead of 4,
  // gets its top bit from these subtractions.
  const __m128i third =
      _mm_subs_epu8(_mm_alignr_epi8(in, prev_block, 14), _mm_set1_epi8(b(0xE0 - 0x80)));
  const __m128i fourth =
      _mm_subs_epu8(_mm_alignr_epi8(in, prev_block, 13), _mm_set1_epi8(b(0xF0 - 0x80)));
  const __m128i must_continue = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(b(0x80)));
  return _mm_xor_si128(must_continue, special);
}

// Nonzero where the block ends inside a sequence that needs more bytes.
SQLR_SSSE3 inline __m128i utf8_unfinished(__m128i in) {
  const __m128i limit = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                      b(0xF0 - 1), b(0xE0 - 1), b(0xC0 - 1));
  return _mm_subs_epu8(in, limit);
}

// Copies the first len bytes of block v (read from s) to out, escaping.
SQLR_SSSE3 inline char *copy_block(char *out, const unsigned char *s, __m128i v, unsigned len) {
  const __m128i below_space =
      _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  const __m128i special = _mm_or_si128(
      below_space,
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  unsigned m = static_cast<unsigned>(_mm_movemask_epi8(special));
  if (len < 16) m &= (1u << len) - 1;
  if (m == 0) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
    return out + len;
  }
  unsigned pos = 0;
  do {
    const unsigned k = static_cast<unsigned>(__builtin_ctz(m));
    _mm_storeu_si128(
        reinterpret_cast<__m128i *>(out),
        _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i *>(kShift.mask[pos]))));
    out += k - pos;
    const Escape &e = kEscape[s[k]];
    std::memcpy(out, &e, sizeof e);  // a whole entry: fixed size, no branch
    out += e.len;
    pos = k + 1;
    m &= m - 1;
  } while (m != 0);
  _mm_storeu_si128(
      reinterpret_cast<__m128i *>(out),
      _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i *>(kShift.mask[pos]))));
  return out + (len - pos);
}

}  // namespace

// Only on a CPU with SSSE3: room() is 0 elsewhere.
SQLR_SSSE3 char *Quoter::quote(char *out, const unsigned char *s, size_t n) const {
  __m128i prev = _mm_setzero_si128();
  __m128i errors = _mm_setzero_si128();
  __m128i unfinished = _mm_setzero_si128();
  *out++ = '"';
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
    // Checked even when ASCII: mixed texts mispredict a skip more than it saves.
    errors = _mm_or_si128(errors, utf8_errors(v, prev));
    unfinished = utf8_unfinished(v);
    prev = v;
    out = copy_block(out, s + i, v, 16);
  }
  if (i < n) {
    // The rest, zero-padded to a block: the zeros read as the end of the text,
    // so a lead just before them errs. A text of a block or more takes its
    // last 16 bytes and shifts them down, sparing a copy through memory.
    alignas(16) unsigned char tail[16] = {0};
    __m128i v;
    if (n >= 16) {
      const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + n - 16));
      v = _mm_shuffle_epi8(
          last, _mm_load_si128(reinterpret_cast<const __m128i *>(kShift.mask[16 - (n - i)])));
      _mm_store_si128(reinterpret_cast<__m128i *>(tail), v);
    } else {
      std::memcpy(tail, s + i, n - i);
      v = _mm_load_si128(reinterpret_cast<const __m128i *>(tail));
    }
    errors = _mm_or_si128(errors, utf8_errors(v, prev));
    unfinished = utf8_unfinished(v);
    out = copy_block(out, tail, v, static_cast<unsigned>(n - i));
  }
  errors = _mm_or_si128(errors, unfinished);
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(errors, _mm_setzero_si128())) != 0xFFFF) return nullptr;
  *out++ = '"';
  return out;
}

#undef SQLR_SSSE3

bool fast_path() {
  static const bool ok = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3") != 0);
  return ok;
}

}  // namespace sqlr::quote

#else

namespace sqlr::quote {

bool fast_path() { return false; }

// Never called: room() is 0 without the fast path.
char *Quoter::quote(char *, const unsigned char *, size_t) const { return nullptr; }

}  // namespace sqlr::quote

#endif
