// The page document of a query: raw row text, its columns, and the count of
// the text's length against the cap.
#include "page.h"

#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "error.h"
#include "json_raw.h"
#include "messages.h"
#include "yyjson_adapter.h"

namespace sqlr {

namespace {

// Texts below this size are written into a buffer that grows cheaply; above
// it the writer's first buffer is sized for the whole text.
constexpr size_t kPresizeFrom = size_t{1} << 20;

// ,"more":true; false is one byte longer.
constexpr size_t kMoreLength = 12;

// The largest integer a double holds exactly with all below it, 2^53 - 1.
constexpr int64_t kMaxSafeInteger = (int64_t{1} << 53) - 1;

// A page's text is written once, front to back, into fresh memory, and each
// 4 KiB page of it costs a fault (and the process's memory-map lock, which
// the threads of a host share). Buffers from this size on are advised for
// transparent huge pages, which fault once per 2 MiB; where the kernel says
// "never" the advice does nothing.
constexpr size_t kHugeFrom = size_t{8} << 20;
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

void advise_huge(char *p, size_t n) {
  // Only the whole huge pages inside the buffer can be backed by one.
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t begin = (at + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (at + n) & ~(kHugePage - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}

// ],"offset":,"limit":,"returned":,"more":false} with room for three numbers.
constexpr size_t kTailRoom = 48 + 3 * 20;

// The tagged forms of SQLR_PAGE_EXACT_VALUES.
constexpr char kInfinity[] = "{\"real\":\"Infinity\"}";
constexpr char kNegInfinity[] = "{\"real\":\"-Infinity\"}";
constexpr char kNaN[] = "{\"real\":\"NaN\"}";
constexpr char kTextOpen[] = "{\"text_base64\":\"";
constexpr size_t kTextOpenLength = sizeof kTextOpen - 1;

// What opens an array row and what goes between its values, padded to the
// whole block that open_member copies.
alignas(16) constexpr char kArrayOpen[16] = "[";
alignas(16) constexpr char kArrayNext[16] = ",";

}  // namespace

// Room for n more bytes, which the buffer does not have now.
char *RowText::grow(size_t n) {
  const size_t want = len_ + n > 2 * cap_ ? len_ + n : 2 * cap_;
  char *grown = nullptr;
  if (want >= kHugeFrom && cap_ < kHugeFrom) {
    // Smaller buffers come from memory the allocator reuses call after call.
    // A large one is fresh memory: advised before the bytes so far are
    // copied in, so that they too land on huge pages, and as large as the
    // text can get (address space, not memory: only what is written is
    // touched), so it is never copied again.
    const size_t size = want < large_ ? large_ : want;
    void *fresh = nullptr;
    if (posix_memalign(&fresh, kHugePage, size) != 0) return nullptr;
    grown = static_cast<char *>(fresh);
    advise_huge(grown, size);
    std::memcpy(grown, buf_, len_);
    if (buf_ != local_) std::free(buf_);
    cap_ = size;
  } else {
    // realloc can move a large buffer without copying it through memory.
    grown = static_cast<char *>(buf_ == local_ ? std::malloc(want) : std::realloc(buf_, want));
    if (grown == nullptr) return nullptr;
    if (buf_ == local_) std::memcpy(grown, local_, len_);
    cap_ = want;
  }
  buf_ = grown;
  return buf_ + len_;
}

char *RowText::release() {
  char *text = nullptr;
  if (buf_ == local_) {
    text = static_cast<char *>(std::malloc(len_ + 1));
    if (text == nullptr) return nullptr;
    std::memcpy(text, local_, len_);
  } else {
    // The room past the text goes back; a shrink that fails keeps it.
    text = static_cast<char *>(std::realloc(buf_, len_ + 1));
    if (text == nullptr) {
      if (len_ == cap_) return nullptr;
      text = buf_;
    }
  }
  text[len_] = '\0';
  buf_ = local_;
  len_ = 0;
  cap_ = sizeof local_;
  return text;
}

void RowText::append(const char *text, size_t n) {
  std::memcpy(buf_ + len_, text, n);
  len_ += n;
}

void PageBuilder::refuse(const Column &c, Refusal::Kind kind) {
  if (refused_) return;
  refused_ = true;
  refusal_ = {kind, offset_ + returned_ + 1, static_cast<int>(&c - cols_), c.name};
}

bool PageBuilder::begin(int64_t offset, int32_t limit) {
  offset_ = offset;
  limit_ = limit;
  ncols_ = sqlite3_column_count(stmt_);
  if (format_ == Format::csv) return begin_csv();
  // JSON Lines has no document around its rows: the names are only keys.
  const bool envelope = format_ == Format::json;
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
  budget_.start(!envelope ? 0
                          : 58 + (raw::int_length(offset) - 1) + (raw::int_length(limit) - 1) +
                                (more_ ? kMoreLength : 0));
  if (ncols_ > 0) {
    if (static_cast<size_t>(ncols_) > kLocalColumns) {
      heap_cols_.reset(new (std::nothrow) Column[static_cast<size_t>(ncols_)]);
      if (!heap_cols_) return false;
      cols_ = heap_cols_.get();
    }
    row_fixed_ = 2 + static_cast<size_t>(ncols_ - 1);  // braces or brackets, commas
    if (envelope) budget_.grow(static_cast<size_t>(ncols_ - 1));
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
    c = {yyjson_mut_get_str(v), len, nullptr, 0, nullptr, 0, 0, 0, nullptr};
    make_separator(c, i == 0 ? '{' : ',');
    if (arrays_) {
      c.lead = i == 0 ? kArrayOpen : kArrayNext;
      c.lead_len = 1;
    } else {
      c.lead = c.sep;
      c.lead_len = c.sep_len;
    }
    // The name quoted: once in "columns", and as the key in every row.
    size_t quoted = c.sep != nullptr ? c.sep_len - 2
                                     : quote::quoted_length(
                                           reinterpret_cast<const unsigned char *>(name), len);
    if (quoted == 0) {  // refused by the writer
      refuse(c, Refusal::column_name);
      quoted = len + 2;
    }
    if (envelope) budget_.grow(quoted);
    if (!arrays_) row_fixed_ += quoted + 1;  // the key and its colon
  }
  if (!envelope) {
    // Every line is written into the text: a row the writer renders is put
    // in its place (render_line).
    direct_ = true;
    row_.grow_large_to(SQLR_MAX_JSON_BYTES + (size_t{8} << 20));
    return true;
  }
  // A page whose names all have their text here is written whole, as it will
  // be handed out, without the writer.
  direct_ = !refused_ && ncols_ > 0;
  for (int i = 0; i < ncols_ && direct_; ++i) direct_ = cols_[i].sep != nullptr;
  if (direct_) {
    // The page text never passes the cap by more than the room asked for
    // one value (a text of up to 1 MiB, six bytes a byte at most).
    row_.grow_large_to(SQLR_MAX_JSON_BYTES + (size_t{8} << 20));
    write_head();
  }
  return true;
}

bool PageBuilder::restart() {
  heap_cols_.reset();
  cols_ = local_cols_;
  refused_ = false;
  refusal_ = Refusal{};
  direct_ = false;
  row_.clear();
  rows_at_ = 0;
  row_mark_ = 0;
  return begin(offset_, limit_);
}

// {"columns":[...],"rows":[ into the page text, each name as its separator
// holds it quoted.
void PageBuilder::write_head() {
  static constexpr char kColumns[] = "{\"columns\":[";
  static constexpr char kRows[] = "],\"rows\":[";
  size_t n = sizeof kColumns - 1 + sizeof kRows - 1;
  for (int i = 0; i < ncols_; ++i) n += cols_[i].sep_len - 1;  // the name, a comma
  if (row_.room(n) == nullptr) {
    direct_ = false;
    return;
  }
  row_.append(kColumns, sizeof kColumns - 1);
  for (int i = 0; i < ncols_; ++i) {
    if (i > 0) row_.append(",", 1);
    row_.append(cols_[i].sep + 1, cols_[i].sep_len - 2);  // without lead and colon
  }
  row_.append(kRows, sizeof kRows - 1);
  rows_at_ = row_.size();
}

// The rows so far become one raw value among the document's rows (the writer
// puts the commas between them, so the text stays the same), and the
// document holds the rest of the page. The current row's text stays where
// it is, for object_row. False when memory runs out.
bool PageBuilder::leave_direct() {
  direct_ = false;
  if (row_mark_ == rows_at_) return true;
  yyjson_mut_val *rows = yyjson_mut_rawncpy(doc_, row_.data() + rows_at_, row_mark_ - rows_at_);
  return rows != nullptr && yyjson_mut_arr_append(rows_, rows);
}

PageOutcome PageBuilder::add_row() {
  if (format_ == Format::lines) return add_line();
  if (format_ == Format::csv) return add_csv_row();
  // Every way out short of the row: for its size, or for lack of memory.
  const auto stopped = [this] {
    return budget_.over() ? PageOutcome::over_cap : PageOutcome::row_failed;
  };
  budget_.grow(row_fixed_ + (returned_ > 0 ? 1 : 0));
  if (direct_) {
    row_mark_ = row_.size();
    if (returned_ > 0) {
      if (row_.room(1) == nullptr) return stopped();
      row_.append(",", 1);
    }
  } else {
    row_.clear();
  }
  bool whole = ncols_ > 0;  // the row can be a single raw value
  for (int i = 0; i < ncols_; ++i) {
    if (!value(i)) return stopped();
    // Every column has its lead while the page is direct.
    whole &= cols_[i].val == nullptr && (direct_ || cols_[i].lead != nullptr);
  }
  if (refused_) {  // counted, not kept
    if (direct_) row_.truncate(row_mark_);
    ++returned_;
    return PageOutcome::building;
  }
  if (whole) {
    if (row_.room(1) == nullptr) return stopped();
    row_.append(arrays_ ? "]" : "}", 1);
  }
  if (!whole && direct_ && !leave_direct()) return stopped();
  if (!direct_) {
    yyjson_mut_val *row = whole ? yyjson_mut_rawncpy(doc_, row_.data(), row_.size())
                                : (arrays_ ? array_row() : object_row());
    if (row == nullptr || !yyjson_mut_arr_append(rows_, row)) return stopped();
  }
  ++returned_;
  return PageOutcome::building;
}

// One row of JSON Lines: its text as the JSON page writes the row, then a
// newline in place of the comma between rows.
PageOutcome PageBuilder::add_line() {
  const auto stopped = [this] {
    return budget_.over() ? PageOutcome::over_cap : PageOutcome::row_failed;
  };
  budget_.grow(row_fixed_ + 1);
  row_mark_ = row_.size();
  bool whole = ncols_ > 0;
  for (int i = 0; i < ncols_; ++i) {
    if (!value(i)) return stopped();
    whole &= cols_[i].val == nullptr && cols_[i].lead != nullptr;
  }
  if (refused_) {  // counted, not kept
    row_.truncate(row_mark_);
    ++returned_;
    return PageOutcome::building;
  }
  if (whole) {
    char *out = row_.room(2);
    if (out == nullptr) return stopped();
    out[0] = arrays_ ? ']' : '}';
    out[1] = '\n';
    row_.set_end(out + 2);
  } else if (!render_line()) {
    return stopped();
  }
  ++returned_;
  return PageOutcome::building;
}

// The current row made a value of the document, as a JSON page would hold
// it, and written by the writer in place of the row's text so far. The
// writer accepts every value the row kept (a refused one stops the page
// before), so only memory can fail it.
bool PageBuilder::render_line() {
  yyjson_mut_val *row = arrays_ ? array_row() : object_row();
  if (row == nullptr) return false;
  size_t n = 0;
  char *text = yyjson_mut_val_write_opts(row, 0, nullptr, &n, nullptr);
  if (text == nullptr) return false;
  row_.truncate(row_mark_);
  char *out = row_.room(n + 1);
  if (out != nullptr) {
    std::memcpy(out, text, n);
    out[n] = '\n';
    row_.set_end(out + n + 1);
  }
  std::free(text);
  return out != nullptr;
}

PageOutcome PageBuilder::finish(bool more) {
  if (format_ != Format::json) {
    // No "returned" or "more": the text is the rows alone.
    if (budget_.over()) return PageOutcome::over_cap;
    return refused_ ? PageOutcome::refused : PageOutcome::complete;
  }
  budget_.grow(raw::int_length(returned_) - 1 + (more_ && !more ? 1 : 0));
  if (budget_.over()) return PageOutcome::over_cap;
  if (refused_) return PageOutcome::refused;
  if (direct_) return write_tail(more) ? PageOutcome::complete : PageOutcome::doc_failed;
  if (!yyjson_mut_obj_add_int(doc_, root_, "returned", returned_)) return PageOutcome::doc_failed;
  if (more_ && !yyjson_mut_obj_add_bool(doc_, root_, "more", more)) return PageOutcome::doc_failed;
  const size_t text = budget_.used();
  if (text >= kPresizeFrom) yy::presize_writer(doc_, text + text / 16 + 65536);
  return PageOutcome::complete;
}

// ],"offset":..,"limit":..,"returned":..(,"more":..)} ends the page text, the
// members in the order the document has them.
bool PageBuilder::write_tail(bool more) {
  char *out = row_.room(kTailRoom);
  if (out == nullptr) return false;
  const auto member = [&out](const char *key, size_t n, int64_t v) {
    std::memcpy(out, key, n);
    out = raw::write_int(out + n, v, raw::int_length(v));
  };
  *out++ = ']';
  member(",\"offset\":", 10, offset_);
  member(",\"limit\":", 9, limit_);
  member(",\"returned\":", 12, returned_);
  if (more_) {
    static constexpr char kTrue[] = ",\"more\":true";
    static constexpr char kFalse[] = ",\"more\":false";
    const char *text = more ? kTrue : kFalse;
    const size_t n = more ? sizeof kTrue - 1 : sizeof kFalse - 1;
    std::memcpy(out, text, n);
    out += n;
  }
  *out++ = '}';
  row_.set_end(out);
  return true;
}

char *PageBuilder::text(Doc &doc) {
  if (!direct_) return doc.to_text();
  doc.free();
  // Counted exactly as it was built; the cap holds here as for the writer.
  if (row_.size() > SQLR_MAX_JSON_BYTES) {
    sqlr_set_error(MSG_JSON_TOO_LARGE);
    return nullptr;
  }
  char *out = row_.release();
  if (out == nullptr) sqlr_set_error(MSG_SERIALIZE_FAILED);
  return out;
}

// The text that introduces column c's member inside a row, when its name can
// be quoted here. Without it the column only ever starts a key/value pair,
// whose key the writer renders.
void PageBuilder::make_separator(Column &c, char lead) {
  const size_t mark = row_.size();
  char *buf = row_.room(c.name_len + 4);  // lead, quotes, colon
  if (buf == nullptr) return;
  buf[0] = lead;
  char *end = nullptr;
  const size_t quote_room = quoter_.room(c.name_len);
  if (quote::plain_ascii(c.name, c.name_len)) {  // most names: nothing to escape
    buf[1] = '"';
    std::memcpy(buf + 2, c.name, c.name_len);
    buf[c.name_len + 2] = '"';
    end = buf + c.name_len + 3;
  } else if (quote_room > 0 && (buf = row_.room(quote_room + 2)) != nullptr) {
    buf[0] = lead;
    end = quoter_.quote(buf + 1, reinterpret_cast<const unsigned char *>(c.name), c.name_len);
  }
  if (end == nullptr) return;
  *end++ = ':';
  const size_t len = static_cast<size_t>(end - buf);
  // Padded to whole 16-byte blocks, which is how open_member copies it.
  const size_t padded = (len + 15) & ~size_t{15};
  char *sep = yy::string_room(doc_, padded);
  if (sep != nullptr) {
    std::memcpy(sep, buf, len);
    std::memset(sep + len, 0, padded + 1 - len);
    c.sep = sep;
    c.sep_len = len;
  }
  row_.truncate(mark);
}

// Room for column c's lead and n bytes of value text; the value goes at the
// returned pointer. NULL when the row text cannot grow. The lead is copied in
// whole 16-byte blocks, so the last one can run up to 15 bytes past it: the
// 16 bytes on top of n leave room for that whatever n is.
inline char *PageBuilder::open_member(Column &c, size_t n) {
  char *p = row_.room(c.lead_len + 16 + n);
  if (p == nullptr) return nullptr;
  for (size_t k = 0; k < c.lead_len; k += 16) std::memcpy(p + k, c.lead + k, 16);
  row_.set_end(p + c.lead_len);
  c.text_at = row_.size();
  return p + c.lead_len;
}

inline void PageBuilder::close_member(Column &c, const char *end) {
  row_.set_end(end);
  c.end = row_.size();
}

// The first way a value enters the row: its raw text, which write(out) puts
// at out (room for n bytes) and whose end it returns, or nullptr to decline.
// False when there is no raw text for it: n is 0, the row text cannot grow,
// or write declined.
template <class Write>
inline bool PageBuilder::place(Column &c, size_t n, Write write) {
  if (n == 0) return false;
  const size_t mark = row_.size();
  char *out = open_member(c, n);
  if (out == nullptr) return false;
  if (char *end = write(out)) {
    close_member(c, end);
    return true;
  }
  row_.truncate(mark);
  return false;
}

// The other way: a value of its own, which make() creates and the writer
// renders. Not made once the page is refused. False when memory runs out.
template <class Make>
inline bool PageBuilder::keep(Column &c, Make make) {
  if (refused_) return true;
  return (c.val = make()) != nullptr;
}

// Reads column i of the current row into the row text, or into a value of its
// own. False when the row stops: for its size, or for lack of memory.
//
// The column's value is taken once and read through the value functions,
// which do not take the connection's mutex each time: the caller holds it
// while the page is read (HeldConnection), which is what makes that value
// safe to read, and reads (a text made from a number included) give what the
// column functions give.
inline bool PageBuilder::value(int i) {
  Column &c = cols_[i];
  c.val = nullptr;
  sqlite3_value *v = sqlite3_column_value(stmt_, i);
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      return integer_value(c, v);
    case SQLITE_FLOAT:
      return real_value(c, v);
    case SQLITE_TEXT:
      return text_value(c, v);
    case SQLITE_BLOB:
      return blob_value(c, v);
    default:
      return null_value(c);
  }
}

inline bool PageBuilder::integer_value(Column &c, sqlite3_value *v) {
  const int64_t n = sqlite3_value_int64(v);
  if (big_ints_ && (n > kMaxSafeInteger || n < -kMaxSafeInteger)) return big_integer_value(c, n);
  const size_t digits = raw::int_length(n);
  if (!budget_.add(digits)) return false;
  return place(c, digits, [&](char *out) { return raw::write_int(out, n, digits); }) ||
         keep(c, [&] { return yyjson_mut_sint(doc_, n); });
}

// Its digits as a string, for hosts whose numbers are doubles.
bool PageBuilder::big_integer_value(Column &c, int64_t v) {
  const size_t digits = raw::int_length(v);
  if (!budget_.add(digits + 2)) return false;
  return place(c, digits + 2, [&](char *out) { return raw::write_int_quoted(out, v, digits); }) ||
         keep(c, [&] {
           char text[24];
           raw::write_int(text, v, digits);
           return yyjson_mut_strncpy(doc_, text, digits);
         });
}

inline bool PageBuilder::real_value(Column &c, sqlite3_value *v) {
  const double d = sqlite3_value_double(v);
  size_t len = 0;
  bool refused = false;
  if (place(c, raw::kRealRoom, [&](char *out) {
        char *end = raw::write_real(out, d, &refused);
        if (end != nullptr) len = static_cast<size_t>(end - out);
        return end;
      })) {
    return budget_.add(len);
  }
  if (!std::isfinite(d)) {
    if (exact_) return exact_real_value(c, d);
    if (lenient_) return null_value(c);
  }
  if (refused) refuse(c, Refusal::real);
  // Not written here: counted as one byte, as a refused REAL always was.
  if (!budget_.add(1)) return false;
  return keep(c, [&] { return yyjson_mut_real(doc_, d); });
}

// A REAL the writer refuses, in its tagged form.
bool PageBuilder::exact_real_value(Column &c, double d) {
  const char *text = std::isnan(d) ? kNaN : d > 0 ? kInfinity : kNegInfinity;
  const size_t n = std::strlen(text);
  if (!budget_.add(n)) return false;
  return place(c, n,
               [&](char *out) {
                 std::memcpy(out, text, n);
                 return out + n;
               }) ||
         keep(c, [&] { return yyjson_mut_rawn(doc_, text, n); });
}

inline bool PageBuilder::text_value(Column &c, sqlite3_value *v) {
  const char *text = reinterpret_cast<const char *>(sqlite3_value_text(v));
  if (text == nullptr) return false;  // out of memory inside SQLite
  const size_t len = std::strlen(text);
  if (!budget_.add(len + 2)) return false;
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
  bool malformed = false;
  if (!string_value(c, bytes, len, &malformed)) return false;
  if (!malformed) return true;
  if (exact_) return exact_text_value(c, bytes, len);
  if (lenient_) return repaired_text_value(c, bytes, len);
  refuse(c, Refusal::text);  // the writer refuses it
  return true;
}

// A text that is not well-formed UTF-8 as {"text_base64":"..."} of its len
// bytes, whose len + 2 bytes are already counted.
bool PageBuilder::exact_text_value(Column &c, const unsigned char *s, size_t len) {
  const size_t b64 = static_cast<size_t>(b64_length(static_cast<int64_t>(len)));
  const size_t n = kTextOpenLength + b64 + 2;
  if (!budget_.add(n - (len + 2))) return false;
  const auto write = [&](char *out) {
    std::memcpy(out, kTextOpen, kTextOpenLength);
    b64_encode_into(out + kTextOpenLength, s, static_cast<int64_t>(len));
    out += kTextOpenLength + b64;
    out[0] = '"';
    out[1] = '}';
    return out + 2;
  };
  return place(c, n, write) || keep(c, [&]() -> yyjson_mut_val * {
           char *out = yy::string_room(doc_, n);
           if (out == nullptr) return nullptr;
           *write(out) = '\0';
           return yyjson_mut_rawn(doc_, out, n);
         });
}

// The len bytes at s as a string value, their len + 2 bytes already counted;
// *malformed (and nothing placed or counted) when they are not well-formed
// UTF-8. False when the row stops.
inline bool PageBuilder::string_value(Column &c, const unsigned char *s, size_t len,
                                      bool *malformed) {
  size_t quoted = 0;  // its length as written, quotes included
  if (place(c, quoter_.room(len), [&](char *out) {
        char *end = quoter_.quote(out, s, len);
        if (end != nullptr) quoted = static_cast<size_t>(end - out);
        *malformed = end == nullptr;
        return end;
      })) {
    return budget_.add(quoted - (len + 2));  // the escapes
  }
  if (!*malformed) {  // left to the writer: its escapes count all the same
    quoted = quote::quoted_length(s, len);
    *malformed = quoted == 0;
  }
  if (*malformed) return true;
  if (!budget_.add(quoted - (len + 2))) return false;
  return keep(c, [&] { return yyjson_mut_strncpy(doc_, reinterpret_cast<const char *>(s), len); });
}

// A text that is not well-formed UTF-8, written with its bad bytes replaced
// (json_quote.h), its len + 2 bytes already counted.
bool PageBuilder::repaired_text_value(Column &c, const unsigned char *s, size_t len) {
  const size_t grown = 2 * quote::bad_bytes(s, len);
  if (!budget_.add(grown)) return false;
  repaired_.clear();
  char *out = repaired_.room(len + grown);
  if (out == nullptr) return false;
  repaired_.set_end(quote::repair(out, s, len));
  bool malformed = false;
  return string_value(c, reinterpret_cast<const unsigned char *>(repaired_.data()), len + grown,
                      &malformed);
}

inline bool PageBuilder::blob_value(Column &c, sqlite3_value *v) {
  const void *data = sqlite3_value_blob(v);
  const int n = sqlite3_value_bytes(v);
  const size_t len = raw::b64_quoted_length(n) + (blob_objects_ ? raw::kBlobObjectExtra : 0);
  if (!budget_.add(len)) return false;
  if (data == nullptr && n > 0) return false;  // out of memory inside SQLite
  const auto write = [&](char *out) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    return blob_objects_ ? raw::write_b64_object(out, bytes, n)
                         : raw::write_b64_quoted(out, bytes, n);
  };
  return place(c, len, write) || keep(c, [&]() -> yyjson_mut_val * {
           char *out = yy::string_room(doc_, len);
           if (out == nullptr) return nullptr;
           *write(out) = '\0';
           return yyjson_mut_rawn(doc_, out, len);
         });
}

inline bool PageBuilder::null_value(Column &c) {
  if (!budget_.add(raw::kNullLength)) return false;
  return place(c, raw::kNullLength, raw::write_null) ||
         keep(c, [&] { return yyjson_mut_null(doc_); });
}

// The current row as an object of key/value pairs: a run of members with raw
// text becomes one raw value under the run's first key.
yyjson_mut_val *PageBuilder::object_row() {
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
      while (j < ncols_ && cols_[j].val == nullptr && cols_[j].lead != nullptr) ++j;
      val = yyjson_mut_rawncpy(doc_, row_.data() + first.text_at, cols_[j - 1].end - first.text_at);
      i = j;
    }
    if (key == nullptr || val == nullptr || !yyjson_mut_obj_add(row, key, val)) return nullptr;
  }
  return row;
}

// The current row as an array: each run of values with raw text (the commas
// between them included) becomes one raw element.
yyjson_mut_val *PageBuilder::array_row() {
  yyjson_mut_val *row = yyjson_mut_arr(doc_);
  if (row == nullptr) return nullptr;
  for (int i = 0; i < ncols_;) {
    yyjson_mut_val *val = cols_[i].val;
    if (val != nullptr) {
      ++i;
    } else {
      int j = i + 1;
      while (j < ncols_ && cols_[j].val == nullptr) ++j;
      val = yyjson_mut_rawncpy(doc_, row_.data() + cols_[i].text_at,
                               cols_[j - 1].end - cols_[i].text_at);
      i = j;
    }
    if (val == nullptr || !yyjson_mut_arr_append(row, val)) return nullptr;
  }
  return row;
}

}  // namespace sqlr
