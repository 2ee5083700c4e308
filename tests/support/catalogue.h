// Every message format the library can leave in the error text, and a matcher
// that tells whether a text is one of them. Header-only and standalone, so any
// test program can include it without linking anything.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "../../src/messages.h"

namespace catalogue {

// The library's own list. %s stands for any text (outside text such as
// SQLite's messages, paths or names), %d, %lld, %u and %zu for a decimal
// integer.
#define CATALOGUE_FORMAT(name, kind) std::string_view(name),
inline constexpr std::string_view kFormats[] = {SQLR_MESSAGES(CATALOGUE_FORMAT)};
#undef CATALOGUE_FORMAT

namespace detail {

// Glob-style match of text against one format; backtracks only at %s.
inline bool matches(std::string_view fmt, std::string_view text) {
  if (fmt.empty()) return text.empty();
  if (fmt.size() >= 2 && fmt[0] == '%' && fmt[1] == 's') {
    const std::string_view rest = fmt.substr(2);
    for (size_t skip = 0; skip <= text.size(); ++skip) {
      if (matches(rest, text.substr(skip))) return true;
    }
    return false;
  }
  const bool is_long = fmt.starts_with("%lld");
  const bool is_signed = is_long || fmt.starts_with("%d");
  const size_t conv = is_long                                   ? 4
                      : is_signed || fmt.starts_with("%u")      ? 2
                      : fmt.starts_with("%zu")                  ? 3
                                                                : 0;
  if (conv != 0) {
    size_t n = 0;
    if (is_signed && n < text.size() && text[n] == '-') ++n;
    const size_t digits_from = n;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    return n > digits_from && matches(fmt.substr(conv), text.substr(n));
  }
  return !text.empty() && fmt[0] == text[0] && matches(fmt.substr(1), text.substr(1));
}

}  // namespace detail

// Whether text is fmt with every %s and %d filled in.
inline bool matches(std::string_view fmt, std::string_view text) {
  return detail::matches(fmt, text);
}

// The format that text matches, or an empty view when it matches none.
inline std::string_view format_of(std::string_view text) {
  for (std::string_view fmt : kFormats) {
    if (detail::matches(fmt, text)) return fmt;
  }
  return {};
}

}  // namespace catalogue

// True when text is exactly one of the library's messages, with any %s and
// %d filled in. The empty text is not a message, and neither is a message cut
// at the 1023-byte cap once the cut has taken away its fixed tail.
inline bool is_catalogue_message(const std::string &text) {
  return !catalogue::format_of(text).empty();
}
