// Raw JSON text of single values, byte for byte what yyjson writes for them
// with flags 0, for a producer that assembles its text itself and hands it to
// the writer as raw values. Each value kind has its exact length first, so a
// caller can make room (and count) before writing: integers (also in
// quotes), null, base64 text in quotes (also inside {"base64":...}), REALs
// (written by the writer's own number writer), and strings (json_quote.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base64.h"
#include "json_quote.h"
#include "yyjson_adapter.h"

namespace sqlr::raw {

namespace detail {

constexpr std::array<uint64_t, 20> make_powers_of_ten() {
  std::array<uint64_t, 20> t{};
  uint64_t p = 1;
  for (uint64_t &x : t) {
    x = p;
    p *= 10;  // wraps after 10^19, unused
  }
  return t;
}
inline constexpr std::array<uint64_t, 20> kPow10 = make_powers_of_ten();

// Two-digit pairs "00" to "99", for writing integers two digits a step.
constexpr std::array<char, 200> make_pairs() {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}
inline constexpr std::array<char, 200> kPairs = make_pairs();

// Writes the last digits of u backwards so that they end at end; 32-bit steps
// are cheaper than 64-bit ones, so 64-bit values are cut into 8-digit parts.
inline char *write_u32_back(char *end, uint32_t u) {
  while (u >= 100) {
    const uint32_t q = u / 100;
    end -= 2;
    std::memcpy(end, &kPairs[2 * (u - 100 * q)], 2);
    u = q;
  }
  if (u >= 10) {
    end -= 2;
    std::memcpy(end, &kPairs[2 * u], 2);
  } else {
    *--end = static_cast<char>('0' + u);
  }
  return end;
}

}  // namespace detail

// Digits (and sign) of v as the writer prints it.
inline size_t int_length(int64_t v) {
  const uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // floor(bit width * log10(2)) is the digit count or one less.
  const unsigned t = (static_cast<unsigned>(64 - __builtin_clzll(u | 1)) * 1233) >> 12;
  return t + 1 - ((u | 1) < detail::kPow10[t] ? 1 : 0) + (v < 0 ? 1 : 0);
}

// Writes the decimal digits (and sign) of v, int_length(v) bytes at out.
// Returns their end.
inline char *write_int(char *out, int64_t v, size_t digits) {
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (v < 0) *out = '-';
  char *const end_of_all = out + digits;
  char *end = end_of_all;
  while (u >= 100000000) {
    const uint64_t q = u / 100000000;
    // Exactly eight digits, zeros included, as four pairs whose divisions do
    // not wait for each other.
    const uint32_t part = static_cast<uint32_t>(u - 100000000 * q);
    const uint32_t hi = part / 10000, lo = part % 10000;
    end -= 8;
    std::memcpy(end, &detail::kPairs[2 * (hi / 100)], 2);
    std::memcpy(end + 2, &detail::kPairs[2 * (hi % 100)], 2);
    std::memcpy(end + 4, &detail::kPairs[2 * (lo / 100)], 2);
    std::memcpy(end + 6, &detail::kPairs[2 * (lo % 100)], 2);
    u = q;
  }
  detail::write_u32_back(end, static_cast<uint32_t>(u));
  return end_of_all;
}

// Digits (and sign) of v in quotes, as the writer prints the string.
inline char *write_int_quoted(char *out, int64_t v, size_t digits) {
  *out = '"';
  char *end = write_int(out + 1, v, digits);
  *end = '"';
  return end + 1;
}

inline constexpr size_t kNullLength = 4;

inline char *write_null(char *out) {
  std::memcpy(out, "null", kNullLength);
  return out + kNullLength;
}

// Base64 text in quotes: never needs an escape.
inline size_t b64_quoted_length(int64_t n) { return static_cast<size_t>(b64_length(n)) + 2; }

// Writes the quoted base64 text of n bytes, b64_quoted_length(n) bytes at
// out. Returns its end.
inline char *write_b64_quoted(char *out, const unsigned char *data, int64_t n) {
  const size_t len = b64_quoted_length(n);
  out[0] = '"';
  if (n > 0) b64_encode_into(out + 1, data, n);
  out[len - 1] = '"';
  return out + len;
}

// {"base64":"..."}: what the object form of a BLOB adds to its quoted text.
inline constexpr char kBlobObjectOpen[] = "{\"base64\":";
inline constexpr size_t kBlobObjectExtra = sizeof kBlobObjectOpen - 1 + 1;

inline char *write_b64_object(char *out, const unsigned char *data, int64_t n) {
  std::memcpy(out, kBlobObjectOpen, sizeof kBlobObjectOpen - 1);
  char *end = write_b64_quoted(out + sizeof kBlobObjectOpen - 1, data, n);
  *end = '}';
  return end + 1;
}

// Room write_real needs.
inline constexpr size_t kRealRoom = yy::kRealRoom;

// Writes the REAL d as the writer does, at out (kRealRoom bytes). Returns its
// end, or nullptr when the writer does not write it; *refused then tells
// whether the writer refuses d itself (infinite or NaN).
inline char *write_real(char *out, double d, bool *refused) {
  const size_t len = yy::write_real(out, d, refused);
  return len > 0 ? out + len : nullptr;
}

}  // namespace sqlr::raw
