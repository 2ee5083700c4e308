// Serialization of finished documents into the texts handed to the host.
#include "json_text.h"

#include <cstdlib>

#include "error.h"
#include "messages.h"

extern "C" {

char *sqlr_strdup_json(yyjson_mut_doc *doc) {
  if (doc == nullptr) {
    sqlr_set_error(MSG_NULL_DOCUMENT);
    return nullptr;
  }
  size_t length = 0;
  char *text = yyjson_mut_write_opts(doc, 0, nullptr, &length, nullptr);
  if (text == nullptr) {
    sqlr_set_error(MSG_SERIALIZE_FAILED);
    return nullptr;
  }
  if (length > SQLR_MAX_JSON_BYTES) {
    std::free(text);
    sqlr_set_error(MSG_JSON_TOO_LARGE);
    return nullptr;
  }
  return text;
}

void sqlr_free_string(char *text) { std::free(text); }

}  // extern "C"
