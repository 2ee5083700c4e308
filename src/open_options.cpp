// The options of sqlr_open_options: one JSON object, each option at most
// once, nothing else in the text. The text is short by nature; one longer
// than kMaxText is refused unread past it, so a text without its terminator
// is never read far.
#include "open_options.h"

#include <cstring>

#include "error.h"
#include "messages.h"
#include "sqlr.h"
#include "yyjson.h"

namespace {

constexpr size_t kMaxText = 4096;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An integer option within lo..hi, into *out.
bool read_integer(const char *name, yyjson_val *v, int32_t lo, int32_t hi, int32_t *out) {
  // yyjson keeps a number without a sign as unsigned, one with a minus as signed.
  const bool in_range =
      yyjson_is_sint(v)   ? yyjson_get_sint(v) >= lo && yyjson_get_sint(v) <= hi
      : yyjson_is_uint(v) ? yyjson_get_uint(v) <= static_cast<uint64_t>(hi) &&
                                (lo <= 0 || yyjson_get_uint(v) >= static_cast<uint64_t>(lo))
                          : false;
  if (!in_range) {
    sqlr_set_error(MSG_OPEN_OPTION_RANGE, name, lo, hi);
    return false;
  }
  *out = static_cast<int32_t>(yyjson_get_sint(v));
  return true;
}

bool read_bool(const char *name, yyjson_val *v, bool *out) {
  if (!yyjson_is_bool(v)) {
    sqlr_set_error(MSG_OPEN_OPTION_BOOL, name);
    return false;
  }
  *out = yyjson_get_bool(v);
  return true;
}

// Owns the document for one read.
struct DocOwner {
  yyjson_doc *doc = nullptr;
  ~DocOwner() { yyjson_doc_free(doc); }
};

}  // namespace

namespace sqlr {

bool read_open_options(const char *text, OpenOptions *out) {
  *out = OpenOptions{};
  if (text == nullptr || text[0] == '\0') return true;
  const size_t len = strnlen(text, kMaxText + 1);
  if (len > kMaxText) {
    sqlr_set_error(MSG_OPEN_OPTIONS_INVALID, "longer than 4096 bytes", kMaxText);
    return false;
  }
  yyjson_read_err err;
  DocOwner owner;
  owner.doc = yyjson_read_opts(const_cast<char *>(text), len, YYJSON_READ_STOP_WHEN_DONE, nullptr,
                               &err);
  if (owner.doc == nullptr) {
    if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) {
      sqlr_set_error(MSG_OPEN_OPTIONS_NOMEM);
    } else {
      sqlr_set_error(MSG_OPEN_OPTIONS_INVALID, err.msg, err.pos);
    }
    return false;
  }
  size_t end = yyjson_doc_get_read_size(owner.doc);
  while (end < len && is_space(text[end])) ++end;
  if (end < len) {
    sqlr_set_error(MSG_OPEN_OPTIONS_INVALID, "unexpected content after document", end);
    return false;
  }
  yyjson_val *root = yyjson_doc_get_root(owner.doc);
  if (!yyjson_is_obj(root)) {
    sqlr_set_error(MSG_OPEN_OPTIONS_SHAPE);
    return false;
  }
  // The options by name, each read once: a second one is refused, not merged.
  enum Option : unsigned { kWritable = 1, kImmutable = 2, kBusy = 4, kLimit = 8 };
  static constexpr struct {
    const char *name;
    Option option;
  } kOptions[] = {{"writable", kWritable},
                  {"immutable", kImmutable},
                  {"busy_timeout_ms", kBusy},
                  {"time_limit_ms", kLimit}};
  unsigned seen = 0;
  size_t i, n;
  yyjson_val *key, *val;
  yyjson_obj_foreach(root, i, n, key, val) {
    const char *name = yyjson_get_str(key);
    unsigned option = 0;
    for (const auto &o : kOptions) {
      if (yyjson_equals_str(key, o.name)) option = o.option;  // the length too: no NUL cut
    }
    if (option == 0) {
      sqlr_set_error(MSG_OPEN_OPTION_UNKNOWN, name);
      return false;
    }
    if ((seen & option) != 0) {
      sqlr_set_error(MSG_OPEN_OPTION_DUPLICATE, name);
      return false;
    }
    seen |= option;
    const bool ok =
        option == kWritable    ? read_bool(name, val, &out->writable)
        : option == kImmutable ? read_bool(name, val, &out->immutable)
        : option == kBusy ? read_integer(name, val, 0, SQLR_MAX_BUSY_TIMEOUT_MS, &out->busy_timeout_ms)
                          : read_integer(name, val, 1, SQLR_OP_TIMEOUT_SECS * 1000, &out->time_limit_ms);
    if (!ok) return false;
  }
  // Nothing may change a file the library was told never changes.
  if (out->writable && out->immutable) {
    sqlr_set_error(MSG_OPEN_OPTIONS_IMMUTABLE);
    return false;
  }
  return true;
}

}  // namespace sqlr
