// What sqlr_catalog gathers about a file before it writes the answer, shared
// by its two rooms: the description of the schema (file_catalog.cpp) and the
// work within the budget, counts, sizes and the check (catalog_counts.cpp).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "catalog_options.h"
#include "frame.h"
#include "sqlite_btree.h"
#include "stop.h"
#include "yyjson.h"

namespace sqlr {

// A growing array of plain records in malloc'd memory; push fails rather
// than throws.
template <typename T>
class Grow {
 public:
  Grow() = default;
  ~Grow() { std::free(items_); }
  Grow(const Grow &) = delete;
  Grow &operator=(const Grow &) = delete;

  bool push(const T &item) {
    if (size_ == cap_) {
      const size_t cap = cap_ == 0 ? 16 : cap_ * 2;
      void *grown = std::realloc(items_, cap * sizeof(T));
      if (grown == nullptr) return false;
      items_ = static_cast<T *>(grown);
      cap_ = cap;
    }
    items_[size_++] = item;
    return true;
  }
  T &operator[](size_t i) { return items_[i]; }
  const T &operator[](size_t i) const { return items_[i]; }
  size_t size() const { return size_; }
  T *begin() { return items_; }
  T *end() { return items_ + size_; }

 private:
  T *items_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

enum class Kind : uint8_t { table, view, virtual_table, shadow };

// How far a table's rows are known.
enum class Rows : uint8_t {
  none,      // not counted: a view or virtual table outside counts "exact", or counts "none"
  exact,     // every entry of a b-tree that holds one per row, or every row of a view
  at_least,  // the part counted before the budget ran out
  estimate,  // from random descents through the b-tree
  unknown,   // the budget ran out before the table was reached at all
};

// One b-tree: a table's own, or one of its indexes.
struct Tree {
  int32_t object = -1;
  uint32_t root = 0;
  bool index = false;  // an index b-tree (an index, or a WITHOUT ROWID table)
  bool full = false;   // one entry per row: the table's own, or an index without WHERE
  bool own = false;    // the table's own b-tree
  yyjson_mut_val *json = nullptr;  // the index's object in the answer; NULL for a table's own
  bool probed = false;
  sqlr_btree_shape shape{};
  // walked: the tally covers the whole b-tree; started: a walk met part of it.
  bool started = false;
  bool walked = false;
  bool sized = false;  // the tally counted overflow pages
  sqlr_btree_tally tally{};
};

// One table, view or virtual table of the main schema.
struct Object {
  const char *name = nullptr;  // the answer's own copy
  Kind kind = Kind::table;
  bool without_rowid = false;
  bool strict = false;
  bool checks = false;       // its declaration holds CHECK constraints
  bool generated = false;    // it has generated columns
  bool expr_index = false;   // an index on expressions or with a WHERE clause
  bool code_refused = false; // SQLite refused to compile it; said in the warnings
  bool unreadable = false;   // a b-tree of it could not be read; said in the warnings
  uint32_t root = 0;
  int32_t parent = -1;  // the virtual table whose shadow table this is
  const char *module = nullptr;
  uint8_t events = 0;  // the trigger events on it (kInsert, kUpdate, kDelete)
  int32_t first_tree = 0;
  int32_t trees = 0;
  int32_t count_tree = -1;
  yyjson_mut_val *columns = nullptr;
  yyjson_mut_val *primary_key = nullptr;
  yyjson_mut_val *foreign_keys = nullptr;
  yyjson_mut_val *indexes = nullptr;
  yyjson_mut_val *triggers = nullptr;
  yyjson_mut_val *calls = nullptr;  // the functions its code calls, each once
  size_t called = 0;
  yyjson_mut_val *pk_index = nullptr;  // a WITHOUT ROWID table's primary key index
  Rows rows = Rows::none;
  int64_t count = 0;
};

inline constexpr uint8_t kInsert = 1, kUpdate = 2, kDelete = 4;

// The answer being built, with what it will cost as text, told apart early
// so that no document grows far past what the cap would refuse.
struct Answer {
  yyjson_mut_doc *doc = nullptr;
  yyjson_mut_val *warnings = nullptr;
  int64_t bytes = 0;
  bool lost = false;  // an addition failed: memory ran out

  // A copy of text, counted; NULL (and lost) when memory ran out.
  yyjson_mut_val *text(const char *s) {
    const size_t n = std::strlen(s);
    bytes += static_cast<int64_t>(n) + 8;
    yyjson_mut_val *v = yyjson_mut_strncpy(doc, s, n);
    if (v == nullptr) lost = true;
    return v;
  }
  yyjson_mut_val *text_or_null(const char *s) { return s != nullptr ? text(s) : null(); }
  yyjson_mut_val *null() { return made(yyjson_mut_null(doc)); }
  yyjson_mut_val *integer(int64_t n) { return made(yyjson_mut_sint(doc, n)); }
  yyjson_mut_val *boolean(bool b) { return made(yyjson_mut_bool(doc, b)); }
  yyjson_mut_val *object() { return made(yyjson_mut_obj(doc)); }
  yyjson_mut_val *array() { return made(yyjson_mut_arr(doc)); }
  // Adds a member; key is a literal of the library's own.
  void add(yyjson_mut_val *obj, const char *key, yyjson_mut_val *v) {
    bytes += static_cast<int64_t>(std::strlen(key)) + 4;
    if (obj == nullptr || v == nullptr || !yyjson_mut_obj_add(obj, yyjson_mut_str(doc, key), v)) {
      lost = true;
    }
  }
  void append(yyjson_mut_val *arr, yyjson_mut_val *v) {
    if (arr == nullptr || v == nullptr || !yyjson_mut_arr_append(arr, v)) lost = true;
  }
  bool over_cap() const { return bytes > SQLR_MAX_JSON_BYTES; }

 private:
  yyjson_mut_val *made(yyjson_mut_val *v) {
    bytes += 8;
    if (v == nullptr) lost = true;
    return v;
  }
};

// Everything the two rooms share for one call.
struct Catalog {
  Frame &frame;
  const CatalogOptions &options;
  Answer &answer;
  Grow<Object> objects;
  Grow<Tree> trees;
  int64_t page_size = 0;
  // What the budget left unfinished.
  bool complete = true;
  yyjson_mut_val *check = nullptr;  // the check's report, when one was asked for

  Catalog(Frame &f, const CatalogOptions &o, Answer &a) : frame(f), options(o), answer(a) {}

  // Adds a warning {"kind":kind,"object":name,...}: the caller adds the rest.
  yyjson_mut_val *warn(const char *kind, const char *object) {
    yyjson_mut_val *w = answer.object();
    answer.add(w, "kind", answer.text(kind));
    if (object != nullptr) answer.add(w, "object", answer.text(object));
    answer.append(answer.warnings, w);
    return w;
  }
};

// A compile of one of the catalog's statements failed. SQLite reports a
// virtual table (the pragmas are ones) whose connect a stop cut short as an
// error of its own, "interrupted" coded SQLITE_ERROR, so a stopped operation
// says why it stopped.
inline Failure fail_compile(Frame &frame) {
  if (operation_stopped()) return frame.fail_step(SQLITE_INTERRUPT, MSG_CATALOG_STEP);
  return frame.fail_sqlite(MSG_CATALOG_PREPARE);
}

// The work within the budget (catalog_counts.cpp): estimates, counts,
// sizes and the check, cheapest first. False with the frame ended and the
// message set when the call fails (a cancel, the time limit, a failure that
// is not the file's own); running out of the budget is not one.
bool run_within_budget(Catalog &c);

}  // namespace sqlr
