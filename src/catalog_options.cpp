// The options of sqlr_catalog.
#include "catalog_options.h"

#include <cstring>

#include "messages.h"
#include "yyjson.h"

namespace {

// Frees the parsed document on each return below, including those that refuse a key.
// yyjson_doc_free takes NULL, so a failed parse needs no case of its own.
struct FreeDoc {
  yyjson_doc *doc;
  ~FreeDoc() { yyjson_doc_free(doc); }
};

// False for a value of another type too, so a number or null given for a word ends in that key's
// own message.
bool is(yyjson_val *v, const char *word) {
  return yyjson_is_str(v) && std::strcmp(yyjson_get_str(v), word) == 0;
}

// The values index seen in read_catalog_options: a new key goes before unknown, and that array
// grows with it.
enum class Key { budget_ms, counts, sizes, check, unknown };

Key key_of(const char *name) {
  if (std::strcmp(name, "budget_ms") == 0) return Key::budget_ms;
  if (std::strcmp(name, "counts") == 0) return Key::counts;
  if (std::strcmp(name, "sizes") == 0) return Key::sizes;
  if (std::strcmp(name, "check") == 0) return Key::check;
  return Key::unknown;
}

}  // namespace

namespace sqlr {

bool read_catalog_options(Frame &frame, const char *text, CatalogOptions *options) {
  *options = CatalogOptions{};
  // The defaults are already set, so a key left out keeps its default, and "{}" means the same as
  // no text.
  if (text == nullptr || text[0] == '\0') return true;
  yyjson_read_err err;
  // Without yyjson's in-situ flag the parser leaves its input unchanged, which is what makes the
  // const_cast sound.
  FreeDoc parsed{yyjson_read_opts(const_cast<char *>(text), std::strlen(text), 0, nullptr, &err)};
  // Running out of memory says nothing about the text, so it is told apart from a syntax error.
  if (parsed.doc == nullptr && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) {
    return frame.fail(MSG_CATALOG_OPTIONS_NOMEM);
  }
  if (parsed.doc == nullptr) return frame.fail(MSG_CATALOG_OPTIONS_INVALID, err.msg, err.pos);
  yyjson_val *root = yyjson_doc_get_root(parsed.doc);
  if (!yyjson_is_obj(root)) return frame.fail(MSG_CATALOG_OPTIONS);
  bool seen[4] = {false, false, false, false};
  yyjson_val *name, *value;
  yyjson_obj_iter it = yyjson_obj_iter_with(root);
  while ((name = yyjson_obj_iter_next(&it)) != nullptr) {
    value = yyjson_obj_iter_get_val(name);
    const char *key = yyjson_get_str(name);
    const Key k = key_of(key);
    if (k == Key::unknown) return frame.fail(MSG_CATALOG_UNKNOWN, key);
    // The parser keeps repeated keys; without this check the later value would silently win.
    if (seen[static_cast<int>(k)]) return frame.fail(MSG_CATALOG_DUPLICATE, key);
    seen[static_cast<int>(k)] = true;
    switch (k) {
      case Key::budget_ms: {
        // An integer only: 1.5 or "100" is a mistake worth saying.
        const bool integer = yyjson_is_int(value);
        const int64_t ms = integer ? yyjson_get_sint(value) : 0;
        // Accepts 1 to 30000, so the cast to int32_t below loses nothing. 18446744073709551615
        // reads as -1 when signed; the unsigned test refuses it first.
        if (!integer || (yyjson_is_uint(value) && yyjson_get_uint(value) > kMaxBudgetMs) ||
            ms < 1 || ms > kMaxBudgetMs) {
          return frame.fail(MSG_CATALOG_BUDGET);
        }
        options->budget_ms = static_cast<int32_t>(ms);
        break;
      }
      case Key::counts:
        if (is(value, "auto")) {
          options->counts = Counts::automatic;
        } else if (is(value, "exact")) {
          options->counts = Counts::exact;
        } else if (is(value, "none")) {
          options->counts = Counts::none;
        } else {
          return frame.fail(MSG_CATALOG_COUNTS);
        }
        break;
      case Key::sizes:
        if (!yyjson_is_bool(value)) return frame.fail(MSG_CATALOG_SIZES);
        options->sizes = yyjson_get_bool(value);
        break;
      case Key::check:
        if (is(value, "quick")) {
          options->quick_check = true;
        } else if (is(value, "none")) {
          options->quick_check = false;
        } else {
          return frame.fail(MSG_CATALOG_CHECK);
        }
        break;
      // Already refused before the switch.
      case Key::unknown:
        break;
    }
  }
  return true;
}

}  // namespace sqlr
