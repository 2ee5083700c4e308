// Every message format the library can leave in the error text, and a matcher
// that tells whether a text is one of them. Header-only and standalone, so any
// test program can include it without linking anything.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace catalogue {

// %s stands for any text (outside text such as SQLite's messages, paths or
// names), %d for a decimal integer.
inline constexpr std::array<std::string_view, 38> kFormats = {
    "path is required",
    "too many open databases (max %d)",
    "cannot open database: %s (%s)",
    "database appears corrupt or unreadable: %s",
    "invalid handle",
    "tables: %s",
    "tables step failed: %s",
    "invalid table name",
    "table or view not found: %s",
    "schema: %s",
    "schema step failed: %s",
    "sql is required",
    "query rejected: only SELECT/EXPLAIN/WITH-SELECT allowed",
    "prepare failed: %s",
    "failed to build JSON row",
    "query failed: %s",
    "exec rejected: only UPDATE/DELETE allowed",
    "database opened read-only; reopen with writable=1 for UPDATE/DELETE",
    "exec failed: %s",
    "operation cancelled",
    "operation timed out after %d seconds",
    "null JSON document",
    "failed to serialize JSON",
    "JSON result exceeds 100MB limit",
    "parameters exceed 100MB limit",
    "invalid parameters: %s at byte %d",
    "out of memory reading parameters",
    "parameters must be an array or an object",
    "parameter count mismatch: statement has %d, got %d",
    "positional parameter %s needs an array",
    "unknown parameter: %s",
    "ambiguous parameter: %s",
    "duplicate parameter: %s",
    "missing parameter: %s",
    "unsupported value for parameter %s",
    "number out of range for parameter %s",
    "invalid base64 for parameter %s",
    "cannot bind parameter %s: %s",
};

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
  if (fmt.size() >= 2 && fmt[0] == '%' && fmt[1] == 'd') {
    size_t n = 0;
    if (n < text.size() && text[n] == '-') ++n;
    const size_t digits_from = n;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    return n > digits_from && matches(fmt.substr(2), text.substr(n));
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
