// One page of a result as a JSON document: the rows as raw text the library
// writes itself, counted against the cap as they are built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "json_text.h"
#include "json_quote.h"
#include "sqlite3.h"
#include "sqlr.h"
#include "yyjson.h"

namespace sqlr {

// What became of a page while it was stepped and built, once the statement
// had been admitted and prepared.
enum class PageOutcome {
  building,     // rows go on coming
  complete,     // the document holds the whole page
  step_failed,  // a step ended neither with a row nor with done
  row_failed,   // out of memory while building a row
  over_cap,     // the text would pass the cap
  doc_failed,   // out of memory for the document's frame
  refused,      // a value the writer refuses (see PageBuilder)
};

// The running count of the length of a JSON text, against the cap.
class SizeBudget {
 public:
  void start(size_t n) { used_ = n; }
  // Counts n more bytes; false once the text passes the cap.
  bool add(size_t n) {
    used_ += n;
    return used_ <= SQLR_MAX_JSON_BYTES;
  }
  // Counts n more bytes without asking; over() tells.
  void grow(size_t n) { used_ += n; }
  bool over() const { return used_ > SQLR_MAX_JSON_BYTES; }
  size_t used() const { return used_; }

 private:
  size_t used_ = 0;
};

// Bytes built in pieces: the whole text of a page, the JSON text of the row
// being built, or a text being repaired. Small ones never reach the heap;
// large ones are advised for huge pages, where the kernel honours that.
class RowText {
 public:
  RowText() = default;
  ~RowText() {
    if (buf_ != local_) std::free(buf_);
  }
  RowText(const RowText &) = delete;
  RowText &operator=(const RowText &) = delete;

  // Room for n more bytes at the end, or nullptr.
  char *room(size_t n) { return n <= cap_ - len_ ? buf_ + len_ : grow(n); }
  void append(const char *text, size_t n);  // after room(n)
  void set_end(const char *end) { len_ = static_cast<size_t>(end - buf_); }
  void truncate(size_t len) { len_ = len; }
  void clear() { len_ = 0; }
  size_t size() const { return len_; }
  const char *data() const { return buf_; }
  // The bytes as a terminated text of their own, which free() releases; the
  // buffer is empty afterwards. NULL when memory runs out.
  char *release();
  // Once the bytes outgrow a few MiB, grow them straight to n: a text that
  // can reach n is then never copied to a larger buffer.
  void grow_large_to(size_t n) { large_ = n; }

 private:
  char *grow(size_t n);

  char local_[4096];
  char *buf_ = local_;
  size_t len_ = 0;
  size_t cap_ = sizeof local_;
  size_t large_ = 0;
};

// One result column: its name as the document holds it, the JSON text that
// introduces it inside a row, and where the current row put its value.
struct Column {
  const char *name;  // the copy held by the document
  size_t name_len;
  const char *sep;  // ,"name": ({"name": for the first), or NULL: not quotable here
  size_t sep_len;
  // What goes before the value in a row: sep in an object row; [ or , in an
  // array row, which every column has. Readable in whole 16-byte blocks.
  const char *lead;
  size_t lead_len;
  size_t text_at;  // the current row's value within the row text
  size_t end;
  yyjson_mut_val *val;  // set instead when the writer must render the value
};

// Tells whether SQLite compiled a statement anew on a step since this was
// made, as it does on the first step after the schema changed.
class RecompileWatch {
 public:
  explicit RecompileWatch(sqlite3_stmt *stmt)
      : stmt_(stmt), count_(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0)) {}
  bool happened() const {
    return sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_REPREPARE, 0) != count_;
  }

 private:
  sqlite3_stmt *stmt_;
  int count_;
};

// Builds the page document: "columns", "rows", "offset", "limit" and
// "returned", and counts the length of its text exactly for every value the
// writer accepts, so an oversize page stops before the library has spent the
// memory for it.
//
// Rows go into the document mostly as raw JSON text the library writes itself
// (json_raw.h), which the writer copies as it is: a row whose values all have
// such text is one raw value. Only texts and names too long to quote here
// (or any, without the fast quoting path), and values the row text had no
// room for, need values of their own; a row holding one becomes an object
// whose members are key/value pairs, where each raw value carries the text of
// the members that follow it up to the next such value. The text is the same
// either way.
//
// A value the writer refuses (a REAL that is infinite or NaN, a text or name
// that is not well-formed UTF-8) makes the page fail as serializing it would;
// from there on the rest is still counted (a page past the cap fails for its
// size first) but no longer kept. Such a value counts as one byte (a REAL) or
// its bytes and two quotes (a text).
//
// The page options (SQLR_PAGE_*) change single values and add "more"; each is
// counted at the length it writes, so the cap holds for every combination:
// "more" as ,"more":true up front and one byte more for false; a BLOB object
// as its base64 text and the 11 bytes around it; a big integer as its digits
// and two quotes; under SQLR_PAGE_LENIENT a non-finite REAL as null, and a
// text with bad bytes as the text it becomes (two bytes more per bad byte).
//
// Under SQLR_PAGE_ROWS_AS_ARRAYS a row is an array of its values in column
// order: its fixed text is the brackets and commas alone, and a run of raw
// values becomes one raw element of the row's array, which the writer puts
// commas around as it does between members.
class PageBuilder {
 public:
  PageBuilder(yyjson_mut_doc *doc, sqlite3_stmt *stmt, uint32_t flags = 0)
      : doc_(doc),
        stmt_(stmt),
        more_((flags & SQLR_PAGE_MORE) != 0),
        blob_objects_((flags & SQLR_PAGE_BLOB_OBJECTS) != 0),
        big_ints_((flags & SQLR_PAGE_BIG_INTS_AS_STRINGS) != 0),
        lenient_((flags & SQLR_PAGE_LENIENT) != 0),
        arrays_((flags & SQLR_PAGE_ROWS_AS_ARRAYS) != 0) {}
  PageBuilder(const PageBuilder &) = delete;
  PageBuilder &operator=(const PageBuilder &) = delete;

  // Every page option this builder knows.
  static constexpr uint32_t kKnownFlags = SQLR_PAGE_MORE | SQLR_PAGE_BLOB_OBJECTS |
                                          SQLR_PAGE_BIG_INTS_AS_STRINGS | SQLR_PAGE_LENIENT |
                                          SQLR_PAGE_ROWS_AS_ARRAYS;

  // The four leading members and the column names; false when memory runs out.
  bool begin(int64_t offset, int32_t limit);
  // Begins again after SQLite compiled the statement anew on its first step
  // (the schema had changed since it was compiled), so that the names, their
  // count and every value come from the statement that ran. Only before the
  // first row; false when memory runs out.
  bool restart();
  // Builds the statement's current row into the page: building while the page
  // goes on, else over_cap or row_failed. The caller holds the connection's
  // mutex (HeldConnection).
  PageOutcome add_row();
  // After the last row: complete, with "returned" (and "more": whether a row
  // followed the page) added, or why the page cannot be written (over_cap,
  // refused, doc_failed).
  PageOutcome finish(bool more);
  // The text of a complete page, the host's to free; NULL with the error text
  // set when it cannot be made. The document is freed either way.
  char *text(Doc &doc);

  int32_t returned() const { return returned_; }
  // The length of the page's text, counted exactly as it was built.
  size_t length() const { return budget_.used(); }

 private:
  void make_separator(Column &c, char lead);
  char *open_member(Column &c, size_t n);
  void close_member(Column &c, const char *end);
  template <class Write>
  bool place(Column &c, size_t n, Write write);
  template <class Make>
  bool keep(Column &c, Make make);

  bool value(int i);
  bool integer_value(Column &c, sqlite3_value *v);
  bool big_integer_value(Column &c, int64_t v);
  bool real_value(Column &c, sqlite3_value *v);
  bool text_value(Column &c, sqlite3_value *v);
  bool string_value(Column &c, const unsigned char *s, size_t len, bool *malformed);
  bool repaired_text_value(Column &c, const unsigned char *s, size_t len);
  bool blob_value(Column &c, sqlite3_value *v);
  bool null_value(Column &c);
  yyjson_mut_val *object_row();
  yyjson_mut_val *array_row();
  void write_head();
  bool leave_direct();
  bool write_tail(bool more);

  yyjson_mut_doc *doc_;
  sqlite3_stmt *stmt_;
  const bool more_;
  const bool blob_objects_;
  const bool big_ints_;
  const bool lenient_;
  const bool arrays_;
  const quote::Quoter quoter_;
  yyjson_mut_val *root_ = nullptr;
  yyjson_mut_val *rows_ = nullptr;
  int ncols_ = 0;
  static constexpr size_t kLocalColumns = 32;
  Column local_cols_[kLocalColumns];
  std::unique_ptr<Column[]> heap_cols_;
  Column *cols_ = local_cols_;
  size_t row_fixed_ = 0;  // the text of a row besides its values
  SizeBudget budget_;
  bool refused_ = false;  // a value the writer refuses is in the page
  int32_t returned_ = 0;
  int64_t offset_ = 0;
  int32_t limit_ = 0;
  // While direct_, row_ holds the page's whole text as it will be handed
  // out: the head up to "rows":[ and each row behind it. A row that needs
  // values of its own ends that (leave_direct) and the document takes over.
  RowText row_;
  bool direct_ = false;
  size_t rows_at_ = 0;    // where the rows start in row_, while direct_
  size_t row_mark_ = 0;   // where the current row's text (and its comma) starts
  RowText repaired_;      // a lenient text with its bad bytes replaced
};

}  // namespace sqlr
