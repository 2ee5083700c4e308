// Read-only query paging.
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#include <tmmintrin.h>
#define SQLR_QUOTE_SIMD 1
#endif

#include "internal.h"

namespace {

// Outcome of stepping and building a page, past the checks and the prepare.
enum class Page { complete, step_failed, row_failed, over_cap, doc_failed };

// One result column: its name as the document holds it, the JSON text that
// introduces it inside a row, and where the current row put its value.
struct Column {
  const char *name;  // the copy held by the document
  size_t name_len;
  const char *sep;  // ,"name": ({"name": for the first), or NULL: not quotable here
  size_t sep_len;
  size_t text_at;  // the current row's value within the row text
  size_t end;
  yyjson_mut_val *val;  // set instead when the writer must render the value
};

constexpr std::array<uint64_t, 20> make_powers_of_ten() {
  std::array<uint64_t, 20> t{};
  uint64_t p = 1;
  for (uint64_t &x : t) {
    x = p;
    p *= 10;  // wraps after 10^19, unused
  }
  return t;
}
constexpr std::array<uint64_t, 20> kPow10 = make_powers_of_ten();

// Digits (and sign) of v as the writer prints it. Exact, not merely a lower
// bound: how soon the running estimate trips decides which message a page that
// is both oversize and unwritable gets, so it must not change.
size_t int_text_len(int64_t v) {
  const uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // floor(bit width * log10(2)) is the digit count or one less.
  const unsigned t = (static_cast<unsigned>(64 - __builtin_clzll(u | 1)) * 1233) >> 12;
  return t + 1 - ((u | 1) < kPow10[t] ? 1 : 0) + (v < 0 ? 1 : 0);
}

// The JSON text of the row being built, reused for every row of a call.
// Small rows never reach the heap for it.
class RowText {
 public:
  RowText() = default;
  ~RowText() {
    if (buf_ != local_) std::free(buf_);
  }
  RowText(const RowText &) = delete;
  RowText &operator=(const RowText &) = delete;

  // Room for n more bytes at the end, or nullptr.
  char *room(size_t n) {
    if (n > cap_ - len_) {
      const size_t want = len_ + n > 2 * cap_ ? len_ + n : 2 * cap_;
      char *grown = static_cast<char *>(std::malloc(want));
      if (grown == nullptr) return nullptr;
      std::memcpy(grown, buf_, len_);
      if (buf_ != local_) std::free(buf_);
      buf_ = grown;
      cap_ = want;
    }
    return buf_ + len_;
  }
  void append(const char *text, size_t n) {  // after room(n)
    std::memcpy(buf_ + len_, text, n);
    len_ += n;
  }
  void set_end(const char *end) { len_ = static_cast<size_t>(end - buf_); }
  void truncate(size_t len) { len_ = len; }
  void clear() { len_ = 0; }
  size_t size() const { return len_; }
  const char *data() const { return buf_; }

 private:
  char local_[4096];
  char *buf_ = local_;
  size_t len_ = 0;
  size_t cap_ = sizeof local_;
};

// Two-digit pairs "00" to "99", for writing integers two digits a step.
constexpr std::array<char, 200> make_pairs() {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}
constexpr std::array<char, 200> kPairs = make_pairs();

// Writes the last digits of u backwards so that they end at end; 32-bit steps
// are cheaper than 64-bit ones, so 64-bit values are cut into 8-digit parts.
char *write_u32_back(char *end, uint32_t u) {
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

// Writes the decimal digits (and sign) of v, digits bytes, as the writer does.
void write_int(char *out, int64_t v, size_t digits) {
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (v < 0) *out = '-';
  char *end = out + digits;
  while (u >= 100000000) {
    const uint64_t q = u / 100000000;
    uint32_t part = static_cast<uint32_t>(u - 100000000 * q);
    for (int k = 0; k < 4; ++k) {  // exactly eight digits, zeros included
      end -= 2;
      std::memcpy(end, &kPairs[2 * (part % 100)], 2);
      part /= 100;
    }
    u = q;
  }
  write_u32_back(end, static_cast<uint32_t>(u));
}

#if SQLR_QUOTE_SIMD
// TEXT values enter the document as raw JSON that the library quotes itself:
// the writer copies a raw value as it is, and its byte-at-a-time escaping and
// UTF-8 check are the slowest part of a page of long non-ASCII texts. The
// bytes are exactly those yyjson writes for the string with flags 0. A text
// that is not well-formed UTF-8 stays an ordinary string, so the writer still
// refuses it and the call fails as before.
namespace quote {

// Texts longer than this are left to the writer, keeping the row text small.
constexpr size_t kMaxText = size_t{1} << 20;

// Room quote_text needs: every byte escaped to six, the quotes, and slack for
// whole-block stores past the end.
constexpr size_t capacity(size_t n) { return 6 * n + 34; }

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

// Writes the JSON string of the n bytes at s, quotes included, to out (room
// for capacity(n) bytes). Returns its end, or nullptr when s is not
// well-formed UTF-8.
SQLR_SSSE3 char *quote_text(char *out, const unsigned char *s, size_t n) {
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

bool available() {
  static const bool ok = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3") != 0);
  return ok;
}

}  // namespace quote
#endif

// Builds the page document. Keeps a running lower bound of the length of the
// final text (escapes only add to it), so an oversize page stops before the
// library has spent the memory for it.
//
// Rows go into the document mostly as raw JSON text the library writes
// itself, which the writer copies as it is: a row whose values all have such
// text is one raw value. Only REAL values (the writer's number format) and
// texts left to the writer (not well-formed UTF-8, or very long) need values
// of their own; a row holding one becomes an object whose members are
// key/value pairs, where each raw value carries the text of the members that
// follow it up to the next such value. The text is the same either way.
class PageBuilder {
 public:
  PageBuilder(yyjson_mut_doc *doc, sqlite3_stmt *stmt) : doc_(doc), stmt_(stmt) {
#if SQLR_QUOTE_SIMD
    quote_ = quote::available();
#endif
  }

  // The four leading members and the column names.
  bool begin(int32_t offset, int32_t limit) {
    ncols_ = sqlite3_column_count(stmt_);
    root_ = yyjson_mut_obj(doc_);
    yyjson_mut_val *columns = yyjson_mut_arr(doc_);
    rows_ = yyjson_mut_arr(doc_);
    if (root_ == nullptr || columns == nullptr || rows_ == nullptr) return false;
    yyjson_mut_doc_set_root(doc_, root_);
    if (!yyjson_mut_obj_add_val(doc_, root_, "columns", columns) ||
        !yyjson_mut_obj_add_val(doc_, root_, "rows", rows_) ||
        !yyjson_mut_obj_add_int(doc_, root_, "offset", offset) ||
        !yyjson_mut_obj_add_int(doc_, root_, "limit", limit)) {
      return false;
    }
    // {"columns":[],"rows":[],"offset":0,"limit":0,"returned":0}
    estimate_ = 58;
    if (ncols_ > 0) {
      if (static_cast<size_t>(ncols_) > kLocalColumns) {
        heap_cols_.reset(new (std::nothrow) Column[static_cast<size_t>(ncols_)]);
        if (!heap_cols_) return false;
        cols_ = heap_cols_.get();
      }
      row_fixed_ = 2 + static_cast<size_t>(ncols_ - 1);
      estimate_ += static_cast<size_t>(ncols_ - 1);
    } else {
      row_fixed_ = 2;
    }
    for (int i = 0; i < ncols_; ++i) {
      const char *name = sqlite3_column_name(stmt_, i);
      if (name == nullptr) return false;
      const size_t len = std::strlen(name);
      yyjson_mut_val *v = yyjson_mut_strncpy(doc_, name, len);
      if (v == nullptr || !yyjson_mut_arr_append(columns, v)) return false;
      // Rows take their keys from the document's copy instead of copying anew.
      cols_[i] = {yyjson_mut_get_str(v), len, nullptr, 0, 0, 0, nullptr};
      make_separator(cols_[i], i == 0 ? '{' : ',');
      estimate_ += len + 2;
      row_fixed_ += len + 3;
    }
    return true;
  }

  // Builds the current row. False with over_cap() telling why.
  bool add_row() {
    estimate_ += row_fixed_ + (returned_ > 0 ? 1 : 0);
    row_.clear();
    bool whole = ncols_ > 0;  // the row can be a single raw value
    for (int i = 0; i < ncols_; ++i) {
      if (!value(i)) return false;
      whole = whole && cols_[i].val == nullptr && cols_[i].sep != nullptr;
    }
    yyjson_mut_val *row;
    if (whole) {
      char *end = row_.room(1);
      if (end == nullptr) return false;
      row_.append("}", 1);
      row = yyjson_mut_rawncpy(doc_, row_.data(), row_.size());
    } else {
      row = object_row();
    }
    if (row == nullptr || !yyjson_mut_arr_append(rows_, row)) return false;
    ++returned_;
    return true;
  }

  bool finish() {
    if (!yyjson_mut_obj_add_int(doc_, root_, "returned", returned_)) return false;
    presize_writer();
    return true;
  }

  bool over_cap() const { return estimate_ > SQLR_MAX_JSON_BYTES; }
  int32_t returned() const { return returned_; }

 private:
  // Counts len more text bytes; false once the text is sure to pass the cap.
  bool count(size_t len) {
    estimate_ += len;
    return estimate_ <= SQLR_MAX_JSON_BYTES;
  }

  // yyjson sizes the writer's first buffer from the number of values in the
  // document, 16 bytes each, and grows it by half whenever it fills. A page of
  // raw row text has few values, so its text would be grown several times,
  // and a growth the allocator cannot do in place copies everything written
  // so far into fresh memory. Values reserved here and never used make the
  // first buffer hold the whole text; they cost address space, not memory.
  void presize_writer() {
    const size_t known = estimate_ + escaped_;
    if (known < kPresizeFrom) return;                // small texts grow cheaply
    const size_t want = known + known / 16 + 65536;  // escapes the writer adds, slack
    (void)unsafe_yyjson_mut_val(doc_, want / sizeof(yyjson_mut_val));  // may fail: harmless
  }

  // The text that introduces column c's member inside a row, when its name
  // can be quoted here. Without it the column only ever starts a key/value
  // pair, whose key the writer renders.
  void make_separator(Column &c, char lead) {
    const size_t mark = row_.size();
    char *buf = row_.room(c.name_len + 4);  // lead, quotes, colon
    if (buf == nullptr) return;
    buf[0] = lead;
    char *end = nullptr;
    if (plain_ascii(c.name, c.name_len)) {  // most names: nothing to escape
      buf[1] = '"';
      std::memcpy(buf + 2, c.name, c.name_len);
      buf[c.name_len + 2] = '"';
      end = buf + c.name_len + 3;
    }
#if SQLR_QUOTE_SIMD
    else if (quote_ && c.name_len <= quote::kMaxText &&
             (buf = row_.room(quote::capacity(c.name_len) + 2)) != nullptr) {
      buf[0] = lead;
      end = quote::quote_text(buf + 1, reinterpret_cast<const unsigned char *>(c.name), c.name_len);
    }
#endif
    if (end == nullptr) return;
    *end++ = ':';
    const size_t len = static_cast<size_t>(end - buf);
    // Padded to whole 16-byte blocks, which is how open_member copies it.
    const size_t padded = (len + 15) & ~size_t{15};
    char *sep = unsafe_yyjson_mut_str_alc(doc_, padded);
    if (sep != nullptr) {
      std::memcpy(sep, buf, len);
      std::memset(sep + len, 0, padded + 1 - len);
      c.sep = sep;
      c.sep_len = len;
    }
    row_.truncate(mark);
  }

  // Printable ASCII other than '"' and '\\': written as it is.
  static bool plain_ascii(const char *s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const unsigned char b = static_cast<unsigned char>(s[i]);
      if (b < 0x20 || b > 0x7E || b == '"' || b == '\\') return false;
    }
    return true;
  }

  // Room for column c's separator and n bytes of value text; the value goes
  // at the returned pointer. NULL when the row text cannot grow.
  char *open_member(Column &c, size_t n) {
    char *p = row_.room(c.sep_len + 16 + n);
    if (p == nullptr) return nullptr;
    for (size_t k = 0; k < c.sep_len; k += 16) std::memcpy(p + k, c.sep + k, 16);
    row_.set_end(p + c.sep_len);
    c.text_at = row_.size();
    return p + c.sep_len;
  }
  void close_member(Column &c, const char *end) {
    row_.set_end(end);
    c.end = row_.size();
  }

  // Reads column i of the current row into the row text, or into a value of
  // its own. False when the row cannot be built.
  bool value(int i) {
    Column &c = cols_[i];
    c.val = nullptr;
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER: {
        const int64_t v = sqlite3_column_int64(stmt_, i);
        const size_t digits = int_text_len(v);
        if (!count(digits)) return false;
        if (char *out = open_member(c, digits)) {
          write_int(out, v, digits);
          close_member(c, out + digits);
          return true;
        }
        return (c.val = yyjson_mut_sint(doc_, v)) != nullptr;
      }
      case SQLITE_FLOAT:
        if (!count(1)) return false;
        return (c.val = yyjson_mut_real(doc_, sqlite3_column_double(stmt_, i))) != nullptr;
      case SQLITE_TEXT: {
        const char *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, i));
        if (text == nullptr) return false;  // out of memory inside SQLite
        const size_t len = std::strlen(text);
        if (!count(len + 2)) return false;
#if SQLR_QUOTE_SIMD
        if (quote_ && len <= quote::kMaxText) {
          const size_t mark = row_.size();
          if (char *out = open_member(c, quote::capacity(len))) {
            const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
            if (char *end = quote::quote_text(out, bytes, len)) {
              close_member(c, end);
              escaped_ += static_cast<size_t>(end - out) - (len + 2);
              return true;
            }
            row_.truncate(mark);  // not well-formed: the writer will refuse it
          }
        }
#endif
        return (c.val = yyjson_mut_strncpy(doc_, text, len)) != nullptr;
      }
      case SQLITE_BLOB: {
        const void *data = sqlite3_column_blob(stmt_, i);
        const int n = sqlite3_column_bytes(stmt_, i);
        const int64_t len = sqlr::b64_length(n);
        if (!count(static_cast<size_t>(len) + 2)) return false;
        if (data == nullptr && n > 0) return false;  // out of memory inside SQLite
        // Base64 never needs escaping: it is written as raw text, quoted.
        const size_t raw = static_cast<size_t>(len) + 2;
        char *out = open_member(c, raw);
        if (out == nullptr) {
          out = unsafe_yyjson_mut_str_alc(doc_, raw);  // raw + 1 bytes
          if (out == nullptr) return false;
          out[raw] = '\0';
          c.val = yyjson_mut_rawn(doc_, out, raw);
          if (c.val == nullptr) return false;
        }
        out[0] = '"';
        if (n > 0) sqlr::b64_encode_into(out + 1, static_cast<const unsigned char *>(data), n);
        out[raw - 1] = '"';
        if (c.val == nullptr) close_member(c, out + raw);
        return true;
      }
      default:
        if (!count(4)) return false;
        if (char *out = open_member(c, 4)) {
          std::memcpy(out, "null", 4);
          close_member(c, out + 4);
          return true;
        }
        return (c.val = yyjson_mut_null(doc_)) != nullptr;
    }
  }

  // The current row as an object of key/value pairs: a run of members with
  // raw text becomes one raw value under the run's first key.
  yyjson_mut_val *object_row() {
    yyjson_mut_val *row = yyjson_mut_obj(doc_);
    if (row == nullptr) return nullptr;
    for (int i = 0; i < ncols_;) {
      const Column &first = cols_[i];
      yyjson_mut_val *key = yyjson_mut_strn(doc_, first.name, first.name_len);
      yyjson_mut_val *val = first.val;
      if (val != nullptr) {
        ++i;
      } else {
        int j = i + 1;
        while (j < ncols_ && cols_[j].val == nullptr && cols_[j].sep != nullptr) ++j;
        val =
            yyjson_mut_rawncpy(doc_, row_.data() + first.text_at, cols_[j - 1].end - first.text_at);
        i = j;
      }
      if (key == nullptr || val == nullptr || !yyjson_mut_obj_add(row, key, val)) return nullptr;
    }
    return row;
  }

  yyjson_mut_doc *doc_;
  sqlite3_stmt *stmt_;
  bool quote_ = false;
  yyjson_mut_val *root_ = nullptr;
  yyjson_mut_val *rows_ = nullptr;
  int ncols_ = 0;
  static constexpr size_t kLocalColumns = 32;
  Column local_cols_[kLocalColumns];
  std::unique_ptr<Column[]> heap_cols_;
  Column *cols_ = local_cols_;
  static constexpr size_t kPresizeFrom = size_t{1} << 20;
  size_t row_fixed_ = 0;
  size_t estimate_ = 0;
  size_t escaped_ = 0;  // what quoting added to texts beyond the estimate
  int32_t returned_ = 0;
  RowText row_;
};

}  // namespace

extern "C" char *sqlr_query(int32_t handle, const char *sql, int32_t offset, int32_t limit) {
  sqlr_clear_error();
  if (sql == nullptr || sql[0] == '\0') {
    sqlr_set_error("sql is required");
    return nullptr;
  }
  if (sqlr_classify_sql(sql) != SQLR_SQL_READ) {
    sqlr_set_error("query rejected: only SELECT/EXPLAIN/WITH-SELECT allowed");
    return nullptr;
  }
  if (limit < 0 || limit > SQLR_MAX_ROWS) limit = SQLR_MAX_ROWS;

  sqlr_conn *slot = sqlr::lookup_open(handle);
  if (slot == nullptr) return nullptr;
  sqlr::Armed armed(slot);

  sqlr::Stmt stmt;
  if (stmt.prepare(slot->db, sql) != SQLITE_OK) {
    armed.disarm();
    sqlr_set_error("prepare failed: %s", sqlite3_errmsg(slot->db));
    return nullptr;
  }
  // Second gate: the compiled statement itself must not write.
  if (stmt.get() == nullptr || !sqlite3_stmt_readonly(stmt.get())) {
    stmt.finalize();
    armed.disarm();
    sqlr_set_error("query rejected: only SELECT/EXPLAIN/WITH-SELECT allowed");
    return nullptr;
  }
  if (offset < 0) offset = 0;

  sqlr::Doc doc;
  PageBuilder page(doc.get(), stmt.get());
  Page outcome = Page::complete;
  if (doc.get() != nullptr && !page.begin(offset, limit)) outcome = Page::doc_failed;

  int rc = SQLITE_DONE;
  int32_t skipped = 0;
  while (outcome == Page::complete) {
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      outcome = Page::step_failed;
    } else if (skipped < offset) {
      ++skipped;  // produced by SQLite, never read
    } else if (page.returned() >= limit) {
      break;  // one row past a full page: produced, not read
    } else if (doc.get() == nullptr || !page.add_row()) {
      outcome = page.over_cap() ? Page::over_cap : Page::row_failed;
    }
  }
  if (outcome == Page::complete && doc.get() != nullptr && !page.finish()) {
    outcome = Page::doc_failed;
  }

  stmt.finalize();
  armed.disarm();
  switch (outcome) {
    case Page::complete:
      return doc.to_text();
    case Page::step_failed:
      doc.free();
      if (rc == SQLITE_INTERRUPT) {
        sqlr::report_interrupt(slot);
      } else {
        sqlr_set_error("query failed: %s", sqlite3_errmsg(slot->db));
      }
      return nullptr;
    case Page::row_failed:
      doc.free();
      sqlr_set_error("failed to build JSON row");
      return nullptr;
    case Page::over_cap:
      doc.free();
      sqlr_set_error("JSON result exceeds 100MB limit");
      return nullptr;
    case Page::doc_failed:
      break;
  }
  doc.free();
  sqlr_set_error("failed to serialize JSON");
  return nullptr;
}
