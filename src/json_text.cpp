// Serialization of finished documents into the texts handed to the host.
#include <cstdlib>

#include "internal.h"

extern "C" {

char *sqlr_strdup_json(yyjson_mut_doc *doc) {
  if (doc == nullptr) {
    sqlr_set_error("null JSON document");
    return nullptr;
  }
  size_t length = 0;
  char *text = yyjson_mut_write_opts(doc, 0, nullptr, &length, nullptr);
  if (text == nullptr) {
    sqlr_set_error("failed to serialize JSON");
    return nullptr;
  }
  if (length > SQLR_MAX_JSON_BYTES) {
    std::free(text);
    sqlr_set_error("JSON result exceeds 100MB limit");
    return nullptr;
  }
  return text;
}

void sqlr_free_string(char *text) { std::free(text); }

}  // extern "C"
