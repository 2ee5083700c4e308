// Read-only query paging.
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "frame.h"
#include "json_quote.h"

namespace {

namespace quote = sqlr::quote;

// Outcome of stepping and building a page, past the checks and the prepare.
// refused: the page holds a value the writer refuses (a REAL that is not
// finite, a text or name that is not well-formed UTF-8), so it fails as
// serializing it would.
enum class Page { complete, step_failed, row_failed, over_cap, doc_failed, refused };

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

// The writer's own text for one REAL, written where the row text made room
// for it: its single-value writer takes its one buffer from this allocator.
class RealText {
 public:
  // More than the writer asks for a number (32 bytes and the terminator).
  static constexpr size_t kRoom = 48;

  RealText() : alc_{take, retake, give_back, this} {}
  RealText(const RealText &) = delete;
  RealText &operator=(const RealText &) = delete;

  // Writes d at out (kRoom bytes) and returns its length; 0 when the writer
  // does not write it, with *refused telling whether it refuses d outright
  // (not finite) rather than wanting more room than offered.
  size_t write(char *out, double d, bool *refused) {
    at_ = out;
    yyjson_mut_val v;
    yyjson_mut_set_real(&v, d);
    size_t len = 0;
    yyjson_write_err err;
    if (yyjson_mut_val_write_opts(&v, 0, &alc_, &len, &err) == nullptr) {
      *refused = err.code == YYJSON_WRITE_ERROR_NAN_OR_INF;
      return 0;
    }
    return len;
  }

 private:
  static void *take(void *ctx, size_t size) {
    return size <= kRoom ? static_cast<RealText *>(ctx)->at_ : nullptr;
  }
  static void *retake(void *ctx, void *, size_t, size_t size) { return take(ctx, size); }
  static void give_back(void *, void *) {}

  yyjson_alc alc_;
  char *at_ = nullptr;
};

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
      // realloc can move a large buffer without copying it through memory.
      char *grown =
          static_cast<char *>(buf_ == local_ ? std::malloc(want) : std::realloc(buf_, want));
      if (grown == nullptr) return nullptr;
      if (buf_ == local_) std::memcpy(grown, local_, len_);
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

// Builds the page document. Keeps a running count of the length of the final
// text, exact for every value the writer accepts, so an oversize page stops
// before the library has spent the memory for it.
//
// Rows go into the document mostly as raw JSON text the library writes
// itself (REALs through the writer's own number writer), which the writer
// copies as it is: a row whose values all have such text is one raw value.
// Only texts and names too long to quote here need values of their own; a row
// holding one becomes an object whose members are key/value pairs, where each
// raw value carries the text of the members that follow it up to the next such
// value. The text is the same either way.
//
// Once a value the writer refuses is met, the page can only fail: the rest is
// counted (a page past the cap still fails for its size first) but no longer
// kept.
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
    // {"columns":[],"rows":[],"offset":0,"limit":0,"returned":0}, one digit each
    estimate_ = 58 + (int_text_len(offset) - 1) + (int_text_len(limit) - 1);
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
      Column &c = cols_[i];
      c = {yyjson_mut_get_str(v), len, nullptr, 0, 0, 0, nullptr};
      make_separator(c, i == 0 ? '{' : ',');
      // The name quoted: once in "columns", and as the key in every row.
      size_t quoted = c.sep != nullptr ? c.sep_len - 2
                                       : quote::quoted_length(
                                             reinterpret_cast<const unsigned char *>(name), len);
      if (quoted == 0) {  // refused by the writer
        refused_ = true;
        quoted = len + 2;
      }
      estimate_ += quoted;
      row_fixed_ += quoted + 1;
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
    if (refused_) {  // counted, not kept
      ++returned_;
      return true;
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

  // After the last row: whether the page can be written, and if so its last
  // member.
  Page finish() {
    estimate_ += int_text_len(returned_) - 1;
    if (over_cap()) return Page::over_cap;
    if (refused_) return Page::refused;
    if (!yyjson_mut_obj_add_int(doc_, root_, "returned", returned_)) return Page::doc_failed;
    presize_writer();
    return Page::complete;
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
    const size_t known = estimate_;  // the text's length
    if (known < kPresizeFrom) return;  // small texts grow cheaply
    const size_t want = known + known / 16 + 65536;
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
    if (quote::plain_ascii(c.name, c.name_len)) {  // most names: nothing to escape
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
        if (refused_) return true;
        return (c.val = yyjson_mut_sint(doc_, v)) != nullptr;
      }
      case SQLITE_FLOAT: {
        const double v = sqlite3_column_double(stmt_, i);
        const size_t mark = row_.size();
        if (char *out = open_member(c, RealText::kRoom)) {
          bool refused = false;
          if (const size_t len = real_.write(out, v, &refused)) {
            close_member(c, out + len);
            return count(len);
          }
          row_.truncate(mark);
          if (refused) {  // counted as one byte, as the writer would meet it
            refused_ = true;
            return count(1);
          }
        }
        if (!count(1)) return false;
        if (refused_) return true;
        return (c.val = yyjson_mut_real(doc_, v)) != nullptr;
      }
      case SQLITE_TEXT: {
        const char *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, i));
        if (text == nullptr) return false;  // out of memory inside SQLite
        const size_t len = std::strlen(text);
        if (!count(len + 2)) return false;
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
#if SQLR_QUOTE_SIMD
        if (quote_ && len <= quote::kMaxText) {
          const size_t mark = row_.size();
          if (char *out = open_member(c, quote::capacity(len))) {
            if (char *end = quote::quote_text(out, bytes, len)) {
              close_member(c, end);
              return count(static_cast<size_t>(end - out) - (len + 2));  // the escapes
            }
            row_.truncate(mark);  // not well-formed: the writer refuses it
            refused_ = true;
            return true;
          }
        }
#endif
        const size_t quoted = quote::quoted_length(bytes, len);
        if (quoted == 0) {
          refused_ = true;
          return true;
        }
        if (!count(quoted - (len + 2))) return false;
        if (refused_) return true;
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
          if (refused_) return true;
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
        if (refused_) return true;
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
  bool refused_ = false;  // a value the writer refuses is in the page
  int32_t returned_ = 0;
  RowText row_;
  RealText real_;
};

}  // namespace

extern "C" char *sqlr_query(int32_t handle, const char *sql, int32_t offset, int32_t limit) {
  sqlr_clear_error();
  if (sql == nullptr || sql[0] == '\0') return sqlr::fail(MSG_SQL_REQUIRED);
  if (sqlr_classify_sql(sql) != SQLR_SQL_READ) return sqlr::fail(MSG_QUERY_REJECTED);
  if (limit < 0 || limit > SQLR_MAX_ROWS) limit = SQLR_MAX_ROWS;

  sqlr::Frame frame;
  if (!frame.enter(handle) || !frame.prepare_read(sql)) return nullptr;
  if (offset < 0) offset = 0;

  sqlr::Doc doc;
  PageBuilder page(doc.get(), frame.stmt());
  Page outcome = Page::complete;
  if (doc.get() != nullptr && !page.begin(offset, limit)) outcome = Page::doc_failed;

  int rc = SQLITE_DONE;
  int32_t skipped = 0;
  while (outcome == Page::complete) {
    rc = sqlite3_step(frame.stmt());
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
  if (outcome == Page::complete && doc.get() != nullptr) outcome = page.finish();

  frame.end();
  switch (outcome) {
    case Page::complete:
      return doc.to_text();
    case Page::step_failed:
      return frame.fail_step(rc, MSG_QUERY_FAILED);
    case Page::row_failed:
      return frame.fail(MSG_ROW_FAILED);
    case Page::over_cap:
      return frame.fail(MSG_JSON_TOO_LARGE);
    case Page::doc_failed:
    case Page::refused:
      break;
  }
  return frame.fail(MSG_SERIALIZE_FAILED);
}
