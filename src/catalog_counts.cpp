// The catalog's work within its budget: estimates of every b-tree from a few
// random descents, then exact counts from the smallest b-tree of each table
// that holds one entry per row, cheapest first, then (when asked for) the
// counts of views and virtual tables, the sizes, and the quick check.
//
// The budget is the stop's (stop.h): everything that gives way to a cancel
// gives way to it, and an operation that ran out of it goes on. A walk the
// budget cut short keeps the entries it met, which is a count of at least
// that many rows; a table no walk finished is told by its estimate when
// that is larger.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "codes.h"
#include "error.h"
#include "file_catalog.h"
#include "messages.h"
#include "stop.h"

namespace {

using sqlr::Catalog;
using sqlr::Kind;
using sqlr::Rows;
using sqlr::Tree;

// Descents per b-tree: enough that the estimate of a b-tree whose pages are
// filled alike is within a few percent, at a few dozen page reads for a
// table of fifty million rows.
constexpr int kProbePaths = 16;

int stop_now(void *) { return sqlr::operation_stopped() ? 1 : 0; }

enum class Outcome { done, budget, damaged, failed };

// What a result other than success means here. The budget is asked first:
// once it has run out, a refused page or allocation is its doing.
Outcome outcome_of(int rc) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE) return Outcome::done;
  if (sqlr::budget_stopped()) return Outcome::budget;
  const int primary = sqlr::refusal_as_stop(rc) & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return Outcome::damaged;
  return Outcome::failed;
}

// The failure of a read below SQL, which leaves no message with the
// connection: a stop says why it stopped, anything else SQLite's words for rc.
sqlr::Failure fail_read(Catalog &c, int rc) {
  rc = sqlr::refusal_as_stop(rc);
  if ((rc & 0xff) == SQLITE_INTERRUPT) return c.frame.fail_step(SQLITE_INTERRUPT, MSG_CATALOG_STEP);
  char text[SQLR_ERR_CAP];
  std::snprintf(text, sizeof text, MSG_CATALOG_STEP, sqlite3_errstr(rc));
  return c.frame.fail_coded(sqlr::sqlite_code(rc, SQLR_ERR_SQL), text);
}

// A table whose b-tree does not read as one: said once, and its figures left out.
void mark_damaged(Catalog &c, int32_t object, int rc) {
  sqlr::Object &o = c.objects[object];
  if (o.unreadable) return;
  o.unreadable = true;
  yyjson_mut_val *w = c.warn("unreadable", o.name);
  c.answer.add(w, "reason", c.answer.text(sqlite3_errstr(rc)));
}

// Holds the budget for the scope; the marks its stop left go with it.
class BudgetScope {
 public:
  explicit BudgetScope(int64_t deadline_ns) { sqlr::budget_begin(deadline_ns); }
  ~BudgetScope() { sqlr::budget_end(); }
  BudgetScope(const BudgetScope &) = delete;
  BudgetScope &operator=(const BudgetScope &) = delete;
};

bool counts_rows(const sqlr::Object &o) { return o.kind == Kind::table || o.kind == Kind::shadow; }

// Every b-tree the call needs an estimate of: those that may be counted,
// and with sizes all of them. False when the call failed; *spent when the
// budget ran out first.
bool probe_trees(Catalog &c, bool *spent) {
  const bool counting = c.options.counts != sqlr::Counts::none;
  for (Tree &t : c.trees) {
    const sqlr::Object &o = c.objects[t.object];
    if (o.unreadable || !(c.options.sizes || (counting && t.full))) continue;
    const int rc = sqlr_sqlite_btree_probe(c.frame.db(), t.root, t.index ? 1 : 0, kProbePaths,
                                           t.root * 2654435761u, &t.shape);
    switch (outcome_of(rc)) {
      case Outcome::done:
        t.probed = true;
        if (t.shape.exact) {
          t.walked = true;
          t.tally.entries = static_cast<int64_t>(t.shape.entries);
          t.tally.pages = 1;
        }
        break;
      case Outcome::budget:
        *spent = true;
        return true;
      case Outcome::damaged:
        mark_damaged(c, t.object, rc);
        break;
      case Outcome::failed:
        return fail_read(c, rc);
    }
  }
  return true;
}

// Each table's count comes from its smallest b-tree with one entry per row,
// the one SQLite's own count(*) would read.
void choose_count_trees(Catalog &c) {
  for (sqlr::Object &o : c.objects) {
    if (!counts_rows(o) || o.unreadable) continue;
    for (int32_t i = o.first_tree; i < o.first_tree + o.trees; ++i) {
      const Tree &t = c.trees[i];
      if (!t.full || !t.probed) continue;
      if (o.count_tree < 0 || t.shape.pages < c.trees[o.count_tree].shape.pages) o.count_tree = i;
    }
  }
}

// Walks tree i to its end or the budget's; the tally keeps what it met.
bool walk(Catalog &c, int32_t i, bool *spent) {
  Tree &t = c.trees[i];
  if (t.walked && (t.sized || !c.options.sizes)) return true;
  t.tally = sqlr_btree_tally{};
  t.started = true;
  const int rc = sqlr_sqlite_btree_walk(c.frame.db(), t.root, t.index ? 1 : 0,
                                        c.options.sizes ? 1 : 0, stop_now, nullptr, &t.tally);
  switch (outcome_of(rc)) {
    case Outcome::done:
      t.walked = true;
      t.sized = c.options.sizes;
      return true;
    case Outcome::budget:
      *spent = true;
      return true;
    case Outcome::damaged:
      t.walked = false;
      mark_damaged(c, t.object, rc);
      return true;
    case Outcome::failed:
      break;
  }
  return fail_read(c, rc);
}

// Walks the given b-trees smallest first until the budget runs out.
bool walk_in_order(Catalog &c, sqlr::Grow<int32_t> &order, bool *spent) {
  std::stable_sort(order.begin(), order.end(), [&c](int32_t a, int32_t b) {
    return c.trees[a].shape.pages < c.trees[b].shape.pages;
  });
  for (int32_t i : order) {
    if (*spent) break;
    if (c.objects[c.trees[i].object].unreadable) continue;
    if (!walk(c, i, spent)) return false;
  }
  return true;
}

bool count_tables(Catalog &c, bool *spent) {
  sqlr::Grow<int32_t> order;
  for (const sqlr::Object &o : c.objects) {
    if (o.count_tree < 0 || c.trees[o.count_tree].walked) continue;
    if (!order.push(o.count_tree)) return c.frame.fail(MSG_SERIALIZE_FAILED);
  }
  return walk_in_order(c, order, spent);
}

// A view's or virtual table's rows, by running it: what the host asked for
// with counts "exact". The rows stepped before the budget ran out are a
// count of at least that many.
bool count_by_running(Catalog &c, bool *spent) {
  for (sqlr::Object &o : c.objects) {
    if (*spent) break;
    if (counts_rows(o) || o.code_refused) continue;
    char *sql = sqlite3_mprintf("SELECT 1 FROM \"%w\"", o.name);
    if (sql == nullptr) return fail_read(c, SQLITE_NOMEM);
    const int prepared = c.frame.prepare(sql);
    sqlite3_free(sql);
    int rc = prepared;
    int64_t n = 0;
    if (prepared == SQLITE_OK) {
      while ((rc = sqlite3_step(c.frame.stmt())) == SQLITE_ROW) ++n;
    }
    o.count = n;
    switch (outcome_of(rc)) {
      case Outcome::done:
        o.rows = Rows::exact;
        break;
      case Outcome::budget:
        o.rows = Rows::at_least;
        *spent = true;
        break;
      case Outcome::damaged:
        mark_damaged(c, static_cast<int32_t>(&o - c.objects.begin()), rc);
        break;
      case Outcome::failed:
        // SQLite's refusal of this one object (a module it lacks, a function
        // the untrusted schema may not call) is the file's, not the call's.
        if ((rc & 0xff) == SQLITE_ERROR) {
          yyjson_mut_val *w = c.warn("refused", o.name);
          c.answer.add(w, "reason", c.answer.text(sqlite3_errmsg(c.frame.db())));
          o.code_refused = true;
          break;
        }
        if (prepared != SQLITE_OK) return sqlr::fail_compile(c.frame);
        return c.frame.fail_step(rc, MSG_CATALOG_STEP);
    }
  }
  return true;
}

bool size_trees(Catalog &c, bool *spent) {
  sqlr::Grow<int32_t> order;
  for (size_t i = 0; i < c.trees.size(); ++i) {
    const Tree &t = c.trees[i];
    if (t.sized || !t.probed) continue;
    if (!order.push(static_cast<int32_t>(i))) return c.frame.fail(MSG_SERIALIZE_FAILED);
  }
  return walk_in_order(c, order, spent);
}

// PRAGMA quick_check within what is left of the budget: its rows are
// problems found, or the one row "ok". It gives way to the budget through
// SQLite's progress handler.
bool quick_check(Catalog &c, bool spent) {
  sqlr::Answer &a = c.answer;
  c.check = a.object();
  a.add(c.check, "kind", a.text("quick"));
  yyjson_mut_val *problems = a.array();
  bool finished = false, ok = false;
  if (!spent) {
    if (c.frame.prepare("PRAGMA quick_check(100)") != SQLITE_OK) {
      if (!sqlr::budget_stopped()) return sqlr::fail_compile(c.frame);
    } else {
      int rc, rows = 0;
      bool only_ok = true;
      while ((rc = sqlite3_step(c.frame.stmt())) == SQLITE_ROW) {
        const char *line = reinterpret_cast<const char *>(sqlite3_column_text(c.frame.stmt(), 0));
        ++rows;
        if (line != nullptr && std::strcmp(line, "ok") == 0) continue;
        only_ok = false;
        a.append(problems, a.text_or_null(line));
      }
      switch (outcome_of(rc)) {
        case Outcome::done:
          finished = true;
          ok = only_ok && rows > 0;
          break;
        case Outcome::budget:
          break;
        case Outcome::damaged:
          finished = true;
          a.append(problems, a.text(sqlite3_errstr(rc)));
          break;
        case Outcome::failed:
          return c.frame.fail_step(rc, MSG_CATALOG_STEP);
      }
    }
  }
  a.add(c.check, "finished", a.boolean(finished));
  a.add(c.check, "ok", finished ? a.boolean(ok) : a.null());
  a.add(c.check, "problems", problems);
  if (!finished) c.complete = false;
  return true;
}

// What each table's figures come to once the budgeted work is over.
void settle_rows(Catalog &c) {
  const bool exact_only = c.options.counts == sqlr::Counts::exact;
  for (sqlr::Object &o : c.objects) {
    if (c.options.counts == sqlr::Counts::none) {
      o.rows = Rows::none;
      continue;
    }
    if (!counts_rows(o)) {
      if (exact_only && o.rows != Rows::exact) c.complete = false;
      continue;
    }
    if (o.unreadable) {
      o.rows = Rows::none;
      c.complete = false;
      continue;
    }
    const Tree *counted = o.count_tree >= 0 ? &c.trees[o.count_tree] : nullptr;
    const Tree *own = o.trees > 0 ? &c.trees[o.first_tree] : nullptr;
    const Tree *shape = own != nullptr && own->probed ? own : counted;
    if (counted != nullptr && counted->walked) {
      o.rows = Rows::exact;
      o.count = counted->tally.entries;
      continue;
    }
    c.complete = false;
    const int64_t partial = counted != nullptr && counted->started ? counted->tally.entries : 0;
    if (shape == nullptr || !shape->probed) {
      o.rows = partial > 0 || exact_only ? Rows::at_least : Rows::unknown;
      o.count = partial;
      continue;
    }
    const int64_t estimate = std::llround(shape->shape.entries);
    if (exact_only || partial >= estimate) {
      o.rows = Rows::at_least;
      o.count = partial;
    } else {
      o.rows = Rows::estimate;
      o.count = estimate;
    }
  }
  if (c.options.sizes) {
    for (const Tree &t : c.trees) {
      if (!t.sized && !c.objects[t.object].unreadable) c.complete = false;
    }
  }
}

}  // namespace

namespace sqlr {

bool run_within_budget(Catalog &c) {
  const bool counting = c.options.counts != Counts::none;
  if (!counting && !c.options.sizes && !c.options.quick_check) {
    settle_rows(c);
    return true;
  }
  BudgetScope budget(monotonic_ns() + int64_t{c.options.budget_ms} * 1'000'000);
  bool spent = false;
  if (!probe_trees(c, &spent)) return false;
  if (counting) {
    choose_count_trees(c);
    if (!spent && !count_tables(c, &spent)) return false;
    if (!spent && c.options.counts == Counts::exact && !count_by_running(c, &spent)) return false;
  }
  if (c.options.sizes && !spent && !size_trees(c, &spent)) return false;
  if (c.options.quick_check && !quick_check(c, spent)) return false;
  settle_rows(c);
  return true;
}

}  // namespace sqlr
