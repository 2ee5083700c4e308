// A page as RFC 4180 CSV, written straight from SQLite's values into the
// page text: the names as the first record (when asked for), then a record
// per row, each ended by CRLF. The values are the JSON page's: an INTEGER's
// digits, a REAL's text as the JSON page writes it, a TEXT's bytes, a BLOB's
// bytes in lowercase hexadecimal; NULL is the one empty field, so an empty
// TEXT or BLOB is written "". A field is quoted when it is empty or holds a
// comma, a quote, CR or LF, its quotes doubled. What the JSON page refuses,
// this page refuses, and the options that change a value change it here the
// same way: under SQLR_PAGE_LENIENT a non-finite REAL is NULL and a bad byte
// U+FFFD; under SQLR_PAGE_EXACT_VALUES a non-finite REAL is Inf, -Inf or
// NaN and a text that is not UTF-8 keeps its bytes. The options that frame
// JSON values (BLOB objects, big integers as strings, rows as arrays,
// "more") change nothing here.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "json_raw.h"
#include "page.h"

namespace sqlr {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

inline uint64_t zero_bytes(uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// Whether any of the eight bytes of v is a byte CSV quotes for (',', '"',
// CR, LF) or is not ASCII. Exact: a lane is marked only for such a byte.
inline bool any_csv_special(uint64_t v) {
  return (zero_bytes(v ^ (kOnes * ',')) | zero_bytes(v ^ (kOnes * '"')) |
          zero_bytes(v ^ (kOnes * '\r')) | zero_bytes(v ^ (kOnes * '\n')) | (v & kHighs)) != 0;
}

// What a text needs as a field: quotes (a special byte), how many of its
// bytes are quotes, and whether it is well-formed UTF-8.
struct FieldScan {
  bool special = false;
  bool malformed = false;
  size_t quotes = 0;
};

FieldScan scan_field(const unsigned char *s, size_t n) {
  FieldScan f;
  size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      uint64_t v;
      std::memcpy(&v, s + i, sizeof v);
      if (!any_csv_special(v)) {
        i += 8;
        continue;
      }
    }
    const unsigned char b = s[i];
    if (b < 0x80) {
      if (b == ',' || b == '"' || b == '\r' || b == '\n') {
        f.special = true;
        f.quotes += b == '"' ? 1 : 0;
      }
      ++i;
      continue;
    }
    const size_t len = quote::sequence_at(s + i, n - i);
    if (len == 0) {
      f.malformed = true;
      ++i;
    } else {
      i += len;
    }
  }
  return f;
}

// The field's text at out: n bytes as they are, or in quotes with each quote
// doubled. Returns its end.
char *write_field(char *out, const unsigned char *s, size_t n, bool quoted) {
  if (!quoted) {
    std::memcpy(out, s, n);
    return out + n;
  }
  *out++ = '"';
  const unsigned char *end = s + n;
  while (s < end) {
    const void *q = std::memchr(s, '"', static_cast<size_t>(end - s));
    const unsigned char *stop = q != nullptr ? static_cast<const unsigned char *>(q) + 1 : end;
    std::memcpy(out, s, static_cast<size_t>(stop - s));
    out += stop - s;
    if (q != nullptr) *out++ = '"';
    s = stop;
  }
  *out++ = '"';
  return out;
}

// Two lowercase hexadecimal digits of every byte value.
struct HexPairs {
  char pair[256][2];
};

constexpr HexPairs make_hex_pairs() {
  HexPairs t{};
  constexpr char kHex[] = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) {
    t.pair[b][0] = kHex[b >> 4];
    t.pair[b][1] = kHex[b & 15];
  }
  return t;
}
constexpr HexPairs kHexPairs = make_hex_pairs();

constexpr char kInf[] = "Inf";
constexpr char kNegInf[] = "-Inf";
constexpr char kNaNText[] = "NaN";

}  // namespace

// The names, copied into the document (a refusal's message quotes one after
// the statement is gone), checked as the JSON page checks them, and written
// as the first record when asked for.
bool PageBuilder::begin_csv() {
  budget_.start(0);
  direct_ = true;
  row_.grow_large_to(SQLR_MAX_JSON_BYTES + (size_t{8} << 20));
  if (static_cast<size_t>(ncols_) > kLocalColumns) {
    heap_cols_.reset(new (std::nothrow) Column[static_cast<size_t>(ncols_)]);
    if (!heap_cols_) return false;
    cols_ = heap_cols_.get();
  }
  const bool header = csv_header_ && ncols_ > 0;
  for (int i = 0; i < ncols_; ++i) {
    const char *name = sqlite3_column_name(stmt_, i);
    if (name == nullptr) return false;
    const size_t len = std::strlen(name);
    yyjson_mut_val *v = yyjson_mut_strncpy(doc_, name, len);
    if (v == nullptr) return false;
    Column &c = cols_[i];
    c = {yyjson_mut_get_str(v), len, nullptr, 0, nullptr, 0, 0, 0, nullptr};
    const auto *bytes = reinterpret_cast<const unsigned char *>(c.name);
    const FieldScan f = scan_field(bytes, len);
    if (f.malformed) refuse(c, Refusal::column_name);
    if (!header) continue;
    const bool quoted = f.special || len == 0;
    const size_t n = (i > 0 ? 1 : 0) + len + (quoted ? 2 + f.quotes : 0);
    budget_.grow(n);
    char *out = row_.room(n);
    if (out == nullptr) return false;
    if (i > 0) *out++ = ',';
    row_.set_end(write_field(out, bytes, len, quoted));
  }
  if (header) {
    budget_.grow(2);
    char *out = row_.room(2);
    if (out == nullptr) return false;
    std::memcpy(out, "\r\n", 2);
    row_.set_end(out + 2);
  }
  return true;
}

PageOutcome PageBuilder::add_csv_row() {
  const auto stopped = [this] {
    return budget_.over() ? PageOutcome::over_cap : PageOutcome::row_failed;
  };
  budget_.grow((ncols_ > 0 ? static_cast<size_t>(ncols_ - 1) : 0) + 2);  // commas, CRLF
  row_mark_ = row_.size();
  for (int i = 0; i < ncols_; ++i) {
    if (!csv_value(i)) return stopped();
  }
  if (refused_) {  // counted, not kept
    row_.truncate(row_mark_);
    ++returned_;
    return PageOutcome::building;
  }
  char *out = row_.room(2);
  if (out == nullptr) return stopped();
  std::memcpy(out, "\r\n", 2);
  row_.set_end(out + 2);
  ++returned_;
  return PageOutcome::building;
}

// Column i of the current row as a field, the comma before it included.
// False when the row stops: for its size, or for lack of memory. Room is
// asked for once a value's length is known, so every byte asked for is
// counted first.
bool PageBuilder::csv_value(int i) {
  Column &c = cols_[i];
  sqlite3_value *v = sqlite3_column_value(stmt_, i);
  const size_t comma = i > 0 ? 1 : 0;
  char *out = nullptr;
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: {
      const int64_t n = sqlite3_value_int64(v);
      const size_t digits = raw::int_length(n);
      if (!budget_.add(digits) || (out = row_.room(comma + digits)) == nullptr) return false;
      if (comma != 0) *out++ = ',';
      row_.set_end(raw::write_int(out, n, digits));
      return true;
    }
    case SQLITE_FLOAT: {
      const double d = sqlite3_value_double(v);
      if ((out = row_.room(comma + raw::kRealRoom)) == nullptr) return false;
      if (comma != 0) *out++ = ',';
      bool refused = false;
      if (char *end = raw::write_real(out, d, &refused)) {
        row_.set_end(end);
        return budget_.add(static_cast<size_t>(end - out));
      }
      if (!refused) return false;  // the writer wanted more room than a REAL takes
      const char *text = nullptr;
      if (exact_) {
        text = std::isnan(d) ? kNaNText : d > 0 ? kInf : kNegInf;
      } else if (lenient_) {
        text = "";  // NULL
      } else {
        refuse(c, Refusal::real);
        return budget_.add(1);  // as the JSON page counts it
      }
      const size_t n = std::strlen(text);
      std::memcpy(out, text, n);
      row_.set_end(out + n);
      return budget_.add(n);
    }
    case SQLITE_TEXT: {
      const char *text = reinterpret_cast<const char *>(sqlite3_value_text(v));
      if (text == nullptr) return false;  // out of memory inside SQLite
      if (comma != 0) {
        if ((out = row_.room(1)) == nullptr) return false;
        *out = ',';
        row_.set_end(out + 1);
      }
      return csv_text(c, reinterpret_cast<const unsigned char *>(text), std::strlen(text));
    }
    case SQLITE_BLOB: {
      const auto *data = static_cast<const unsigned char *>(sqlite3_value_blob(v));
      const size_t n = static_cast<size_t>(sqlite3_value_bytes(v));
      if (data == nullptr && n > 0) return false;  // out of memory inside SQLite
      const size_t len = n > 0 ? 2 * n : 2;          // an empty one is ""
      if (!budget_.add(len) || (out = row_.room(comma + len)) == nullptr) return false;
      if (comma != 0) *out++ = ',';
      if (n == 0) {
        std::memcpy(out, "\"\"", 2);
      } else {
        for (size_t k = 0; k < n; ++k) std::memcpy(out + 2 * k, kHexPairs.pair[data[k]], 2);
      }
      row_.set_end(out + len);
      return true;
    }
    default:  // NULL: nothing between the commas
      if (comma != 0) {
        if ((out = row_.room(1)) == nullptr) return false;
        *out = ',';
        row_.set_end(out + 1);
      }
      return true;
  }
}

// A TEXT of len bytes as a field, after its comma.
bool PageBuilder::csv_text(Column &c, const unsigned char *s, size_t len) {
  FieldScan f = scan_field(s, len);
  if (f.malformed && !exact_) {
    if (!lenient_) {
      refuse(c, Refusal::text);
      return budget_.add(len + 2);  // as the JSON page counts it
    }
    // Repaired as the JSON page repairs it; U+FFFD is nothing CSV quotes for.
    const size_t grown = 2 * quote::bad_bytes(s, len);
    repaired_.clear();
    char *out = repaired_.room(len + grown);
    if (out == nullptr) return false;
    repaired_.set_end(quote::repair(out, s, len));
    s = reinterpret_cast<const unsigned char *>(repaired_.data());
    len += grown;
  }
  const bool quoted = f.special || len == 0;
  const size_t n = len + (quoted ? 2 + f.quotes : 0);
  if (!budget_.add(n)) return false;
  char *out = row_.room(n);
  if (out == nullptr) return false;
  row_.set_end(write_field(out, s, len, quoted));
  return true;
}

}  // namespace sqlr
