// Stepping a statement into a page, for query pages and cursor pages alike:
// the page options' check, the limit's clamp, the loop, and the message of a
// page that could not be handed out.
#pragma once

#include <cstdint>

#include "frame.h"
#include "page.h"

namespace sqlr {

// A page's rows as SQLite produces them. In: the rows to step past unread
// (a query's offset), the page's limit, and where the statement stands. Out:
// the last step's result, and whether the statement ended or a row past the
// page is waiting (on_row).
struct PageSteps {
  int32_t skip = 0;
  int32_t limit = 0;
  bool fresh = true;    // never stepped: its first step may compile it anew
  bool on_row = false;  // stands on a row not yet read (a cursor's next page)
  bool done = false;    // past the last row
  int32_t skipped = 0;
  int rc = SQLITE_DONE;
};

// A limit as the page functions read it: a negative one, or one past the
// largest page, means the largest page.
int32_t clamp_limit(int32_t limit);

// False, with the message set, when flags hold an option no page knows, or
// both text formats.
bool check_page_flags(Frame &frame, uint32_t flags);

// Steps the statement and builds its rows into page until the page is full,
// the statement ends, or a step or a row fails. Without a document
// (have_doc false) the first row to build fails. The outcome is building
// unless something failed.
PageOutcome step_page(PageBuilder &page, sqlite3_stmt *stmt, bool have_doc, PageSteps &steps);

// Ends the frame and sets the message of a page that could not be handed
// out (any outcome but complete; rc is the failed step's result; a refused
// page names its first refused value).
Failure fail_page(Frame &frame, const PageBuilder &page, PageOutcome outcome, int rc);

}  // namespace sqlr
