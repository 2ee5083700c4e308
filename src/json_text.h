// The mutable JSON documents answers are built in, and their text.
#pragma once

#include "sqlr.h"
#include "yyjson.h"

extern "C" {

// Serializes a finished document under the size cap; NULL with the error text
// set on failure. The document is neither changed nor freed. Exported since
// the first version.
SQLR_API char *sqlr_strdup_json(yyjson_mut_doc *doc);

}  // extern "C"

namespace sqlr {

// Owns a mutable JSON document (may be NULL when its creation failed).
class Doc {
 public:
  Doc() : doc_(yyjson_mut_doc_new(nullptr)) {}
  ~Doc() { free(); }
  Doc(const Doc &) = delete;
  Doc &operator=(const Doc &) = delete;

  yyjson_mut_doc *get() const { return doc_; }
  void free() {
    if (doc_ != nullptr) {
      yyjson_mut_doc_free(doc_);
      doc_ = nullptr;
    }
  }
  // Serializes under the cap, then frees the document either way.
  char *to_text() {
    char *text = sqlr_strdup_json(doc_);
    free();
    return text;
  }

 private:
  yyjson_mut_doc *doc_;
};

}  // namespace sqlr
