// The page text of sqlr_query_params against the straightforward build of
// tests/support/floor.h (yyjson writing every key and string itself), with
// the same page options: byte for byte the same when the writer accepts the
// page, and "failed to serialize JSON" from the library when the writer
// refuses it. Without options, sqlr_query answers exactly as
// sqlr_query_params does. Every input is checked with its options, with
// SQLR_PAGE_ROWS_AS_ARRAYS added, which changes only how the same values are
// framed, and with SQLR_PAGE_EXACT_VALUES added, under which no value is
// refused; then as CSV and as JSON Lines, against the floor and against the
// JSON page of the same rows decoded (tests/support/page_decode.h). The
// values come from literals in the SQL, so an empty database file serves
// every input.
//
// Input layout (bytes past the end read as 0):
//   byte 0   offset (signed)
//   byte 1   limit (signed; negative means the largest page)
//   byte 2   rows: 1 + b % 4, joined with UNION ALL; bits 2-5: the page
//            options (SQLR_PAGE_*), and bit 6 passes "" rather than NULL as
//            params; with bit 7 set, every text and name is made well-formed
//            UTF-8 first (a bad byte becomes '?'), so that more pages are
//            written than refused
//   byte 3   columns: 1 + b % 40 (past 32 the library keeps its columns on the heap)
//   then     each column's name: a length byte and that many bytes (NULs dropped)
//   then     each cell, row by row: a tag byte whose low 3 bits pick the kind
//     0 text     pad = tag >> 3 'a's, then a length byte and the bytes
//     1 blob     a length byte and the bytes
//     2 integer  8 bytes, little-endian
//     3 real     8 bytes, the IEEE 754 bits (infinities and NaN included)
//     4 null
//     5 long     a length byte, the bytes, and a 2-byte count: the bytes
//                repeated, so texts can pass the size the library quotes itself
//     6 small    1 byte, a signed integer
//     7 real     1 byte, an entry of kReals
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>

#include "floor.h"
#include "fuzz_support.h"
#include "page_decode.h"
#include "sqlite3.h"
#include "sqlr.h"

namespace {

constexpr const char *kReals[] = {"1.5",  "-0.0",    "0.1",     "1e300",   "-1e300",
                                  "5e-324", "1e999", "-1e999", "1e16",    "123456789.125",
                                  "2.5e-8", "1e21",  "1e-7",   "-2.0",    "9007199254740993.0"};

// Bytes the long kind may make in one input: enough for one text past the
// 1 MiB the library quotes itself, little enough to keep a run quick.
constexpr size_t kLongBudget = (size_t{1} << 20) + (size_t{1} << 18);

std::string g_dir;
int32_t g_handle = -1;
sqlite3 *g_db = nullptr;

// Shows the SQL and both texts before the failed check.
[[noreturn]] void fail(const char *what, const std::string &sql, const char *a = "",
                       const char *b = "") {
  std::fprintf(stderr, "sql: %.2000s\nlibrary: %.2000s\nfloor:   %.2000s\n", sql.c_str(), a, b);
  fuzz::fail(what);
}

class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
  uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  std::string bytes(size_t n) {
    n = std::min(n, static_cast<size_t>(end_ - p_));
    std::string s(reinterpret_cast<const char *>(p_), n);
    p_ += n;
    return s;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v |= uint64_t{byte()} << (8 * k);
    return v;
  }

 private:
  const uint8_t *p_;
  const uint8_t *end_;
};

std::string hex_text(const std::string &bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool g_repair = false;

std::string maybe_repaired(std::string s) {
  if (!g_repair) return s;
  for (size_t i = 0; i < s.size();) {
    const size_t n =
        baseline::utf8_sequence(reinterpret_cast<const unsigned char *>(s.data()), i, s.size());
    if (n == 0) {
      s[i++] = '?';
    } else {
      i += n;
    }
  }
  return s;
}

std::string text_literal(const std::string &bytes) {
  return "CAST(x'" + hex_text(maybe_repaired(bytes)) + "' AS TEXT)";
}

// A literal that SQLite reads back as d (NaN: SQLite turns it into NULL).
std::string real_literal(double d) {
  if (std::isnan(d)) return "(1e999-1e999)";
  if (std::isinf(d)) return d > 0 ? "1e999" : "-1e999";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  std::string s = buf;
  if (s.find_first_of(".e") == std::string::npos) s += ".0";  // a real, not an integer
  return s;
}

std::string cell(Reader &in, size_t &long_budget) {
  const uint8_t tag = in.byte();
  switch (tag & 7) {
    case 0: {
      const std::string pad(tag >> 3, 'a');
      return text_literal(pad + in.bytes(in.byte()));
    }
    case 1:
      return "x'" + hex_text(in.bytes(in.byte())) + "'";
    case 2: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(in.u64()));
      return buf;  // hex literals are two's complement 64-bit integers
    }
    case 3: {
      const uint64_t bits = in.u64();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return real_literal(d);
    }
    case 4:
      return "NULL";
    case 5: {
      const std::string piece = in.bytes(in.byte());
      size_t count = 1 + (in.byte() | (size_t{in.byte()} << 8));
      if (piece.size() * count > long_budget) count = 1;
      long_budget -= std::min(long_budget, piece.size() * count);
      return "replace(hex(zeroblob(" + std::to_string(count) + ")), '00', " + text_literal(piece) +
             ")";
    }
    case 6:
      return std::to_string(static_cast<int8_t>(in.byte()));
    default:
      return kReals[in.byte() % std::size(kReals)];
  }
}

std::string quoted_name(const std::string &name) {
  std::string out = "\"";
  for (char c : maybe_repaired(name)) {
    if (c == '\0') continue;
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// Steps sql on the floor's connection: true when every step succeeds, so a
// NULL from the floor means the writer refused the page.
bool steps_cleanly(const std::string &sql) {
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2(g_db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return false;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE;
}

// The library's page of sql under page_flags against the floor's.
void check_page(const std::string &sql, const char *no_params, int32_t offset, int32_t limit,
                uint32_t page_flags) {
  char *mine = sqlr_query_params(g_handle, sql.c_str(), no_params, offset, limit, page_flags);
  {
    // The same call again runs the statement the handle kept: the same answer.
    const std::string message = sqlr_last_error();
    char *warm = sqlr_query_params(g_handle, sql.c_str(), no_params, offset, limit, page_flags);
    if ((warm == nullptr) != (mine == nullptr) || (warm != nullptr && std::strcmp(warm, mine) != 0) ||
        message != sqlr_last_error()) {
      fail("a kept statement answers otherwise", sql, warm != nullptr ? warm : sqlr_last_error(),
           mine != nullptr ? mine : message.c_str());
    }
    sqlr_free_string(warm);
  }
  if (page_flags == 0) {
    const std::string message = sqlr_last_error();
    char *plain = sqlr_query(g_handle, sql.c_str(), offset, limit);
    if ((plain == nullptr) != (mine == nullptr) ||
        (plain != nullptr && std::strcmp(plain, mine) != 0) || message != sqlr_last_error()) {
      fail("sqlr_query and sqlr_query_params differ", sql, plain != nullptr ? plain : sqlr_last_error(),
           mine != nullptr ? mine : message.c_str());
    }
    sqlr_free_string(plain);
  }
  size_t len = 0;
  char *theirs = baseline::page(g_db, sql.c_str(), offset, limit, &len, page_flags);
  if (theirs != nullptr) {
    if (mine == nullptr) fail("the library failed where the floor wrote", sql, sqlr_last_error());
    if (sqlr_last_error()[0] != '\0') fail("success with a message", sql, sqlr_last_error());
    if (std::strlen(mine) != len || std::memcmp(mine, theirs, len) != 0) {
      fail("texts differ", sql, mine, theirs);
    }
  } else {
    if (!steps_cleanly(sql)) fail("generated SQL does not run", sql, sqlr_last_error());
    if (mine != nullptr) fail("the library wrote what the writer refuses", sql, mine);
    if (std::strncmp(sqlr_last_error(), "failed to serialize JSON: ", 26) != 0) {
      fail("wrong message for a page the writer refuses", sql, sqlr_last_error());
    }
  }
  sqlr_free_string(mine);
  std::free(theirs);
}

// The text pages against the JSON page of the same rows, decoded: every
// value kept, so only a name or the cap refuses them, and then all alike.
void check_text_pages(const std::string &sql, int32_t offset, int32_t limit, uint32_t lenient) {
  char *json = sqlr_query_params(g_handle, sql.c_str(), nullptr, offset, limit,
                                 page_decode::kJsonFlags | lenient);
  const std::string refusal = json == nullptr ? sqlr_last_error() : "";
  const uint32_t formats[] = {SQLR_PAGE_CSV, SQLR_PAGE_JSON_LINES | SQLR_PAGE_ROWS_AS_ARRAYS |
                                                 SQLR_PAGE_BLOB_OBJECTS};
  for (uint32_t format : formats) {
    char *text = sqlr_query_params(g_handle, sql.c_str(), nullptr, offset, limit,
                                   format | SQLR_PAGE_EXACT_VALUES | lenient);
    if (json == nullptr) {
      if (text != nullptr || refusal != sqlr_last_error()) {
        fail("a text page answers otherwise than the JSON page", sql,
             text != nullptr ? text : sqlr_last_error(), refusal.c_str());
      }
      continue;
    }
    if (text == nullptr) fail("a text page failed where the JSON page was written", sql, sqlr_last_error());
    std::string want;
    const bool decoded = (format & SQLR_PAGE_CSV) != 0 ? page_decode::csv_of(json, true, &want)
                                                        : page_decode::lines_of(json, &want);
    if (!decoded) fail("the JSON page does not decode", sql, json);
    if (want != text) fail("a text page differs from the JSON page decoded", sql, text, want.c_str());
    sqlr_free_string(text);
  }
  sqlr_free_string(json);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "sqlr-page-fuzz-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp", "");
  g_dir = tmpl;
  const std::string path = g_dir + "/empty.db";
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fail("fopen", path);
  std::fclose(f);
  g_handle = sqlr_open(path.c_str(), 0);
  if (g_handle < 0) fail("sqlr_open", path, sqlr_last_error());
  if (sqlite3_open_v2(path.c_str(), &g_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    fail("sqlite3_open_v2", path);
  }
  std::atexit([] {
    sqlr_close(g_handle);
    sqlite3_close(g_db);
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in(data, size);
  const int32_t offset = static_cast<int8_t>(in.byte());
  const int32_t limit = static_cast<int8_t>(in.byte());
  const uint8_t shape = in.byte();
  const int rows = 1 + (shape & 3);
  const uint32_t flags = (shape >> 2) & 15;
  const char *no_params = (shape & 0x40) != 0 ? "" : nullptr;
  g_repair = (shape & 0x80) != 0;
  const int cols = 1 + in.byte() % 40;
  std::string names[40];
  for (int c = 0; c < cols; ++c) names[c] = quoted_name(in.bytes(in.byte()));

  size_t long_budget = kLongBudget;
  std::string sql;
  for (int r = 0; r < rows; ++r) {
    sql += r == 0 ? "SELECT " : " UNION ALL SELECT ";
    for (int c = 0; c < cols; ++c) {
      if (c > 0) sql += ", ";
      sql += cell(in, long_budget);
      if (r == 0) sql += " AS " + names[c];
    }
  }

  for (const uint32_t page_flags :
       {flags, flags | SQLR_PAGE_ROWS_AS_ARRAYS, flags | SQLR_PAGE_EXACT_VALUES,
        flags | SQLR_PAGE_CSV, flags | SQLR_PAGE_JSON_LINES}) {
    check_page(sql, no_params, offset, limit, page_flags);
  }
  check_text_pages(sql, offset, limit, flags & SQLR_PAGE_LENIENT);
  return 0;
}
