// Values for a statement's parameters, read from a JSON text and bound
// before the first step.
#pragma once

#include "error.h"
#include "sqlite3.h"
#include "sqlr.h"
#include "yyjson.h"

namespace sqlr {

// The message of a refused params text and its code (SQLR_ERR_*).
// bind_params formats it here instead of into the thread's error text, so the
// caller can still finalize the statement and disarm the time limit before it
// hands both on.
using ParamsError = Message;

// The document read from a params text. TEXT values are bound straight out
// of it (no copy of a long string), so it must outlive every step of the
// statement it served: declare it before the Stmt, whose finalize then runs
// first, or keep it as long as the statement lives.
class ParamsDoc {
 public:
  ParamsDoc() = default;
  ~ParamsDoc() { yyjson_doc_free(doc_); }
  ParamsDoc(const ParamsDoc &) = delete;
  ParamsDoc &operator=(const ParamsDoc &) = delete;

  // Hands the document over to a holder that outlives this object (a
  // cursor's statement); free it with yyjson_doc_free.
  yyjson_doc *release() {
    yyjson_doc *doc = doc_;
    doc_ = nullptr;
    return doc;
  }

 private:
  friend bool bind_params(sqlite3_stmt *, const char *, ParamsDoc &, ParamsError &);
  yyjson_doc *doc_ = nullptr;
};

// Binds the values of params (a JSON array by index, or an object by name)
// to stmt, which has not been stepped. NULL or "" binds nothing. False when
// the text is refused, with the reason in error; some parameters may be bound
// by then, so the statement is only fit to be finalized. doc must be fresh.
bool bind_params(sqlite3_stmt *stmt, const char *params, ParamsDoc &doc, ParamsError &error);

}  // namespace sqlr
