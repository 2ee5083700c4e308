// Row-modifying execution: one UPDATE or DELETE on a handle opened writable.
//
// The classifier is lexical and treats square brackets as ordinary bytes, so
// "WITH [update] AS (...) INSERT ..." passes it as an UPDATE. A second gate
// therefore looks at what SQLite compiled: while sqlr_exec prepares, the
// connection's authorizer records every action coded at the top level (no
// trigger or view above it). Foreign-key actions also arrive at the top level,
// but they only ever update or delete; a RETURNING clause only reads.
#include "internal.h"

namespace {

struct ExecGate {
  const void *slot;
  bool wrote = false;    // a top-level UPDATE or DELETE was coded
  bool refused = false;  // anything else that changes something was coded
};

thread_local ExecGate *t_gate = nullptr;

// Activates the gate on this thread for one prepare.
class GateScope {
 public:
  explicit GateScope(ExecGate *gate) { t_gate = gate; }
  ~GateScope() { t_gate = nullptr; }
  GateScope(const GateScope &) = delete;
  GateScope &operator=(const GateScope &) = delete;
};

}  // namespace

namespace sqlr {

int exec_authorizer(void *slot, int action, const char *, const char *, const char *,
                    const char *inner) {
  ExecGate *gate = t_gate;
  if (gate == nullptr || gate->slot != slot || inner != nullptr) return SQLITE_OK;
  switch (action) {
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      gate->wrote = true;
      break;
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
      break;
    default:
      gate->refused = true;
      break;
  }
  // Refusal is decided after the prepare, so a text SQLite cannot compile
  // keeps SQLite's own reason.
  return SQLITE_OK;
}

}  // namespace sqlr

extern "C" int32_t sqlr_exec(int32_t handle, const char *sql) {
  sqlr_clear_error();
  if (sql == nullptr || sql[0] == '\0') {
    sqlr_set_error("sql is required");
    return -1;
  }
  const int32_t cls = sqlr_classify_sql(sql);
  if (cls != SQLR_SQL_UPDATE && cls != SQLR_SQL_DELETE) {
    sqlr_set_error("exec rejected: only UPDATE/DELETE allowed");
    return -1;
  }

  bool read_only = false;
  sqlr_conn *slot = sqlr::lookup_open(handle, &read_only);
  if (slot == nullptr) return -1;
  if (read_only) {
    sqlr_set_error("database opened read-only; reopen with writable=1 for UPDATE/DELETE");
    return -1;
  }
  sqlr::Armed armed(slot);

  sqlr::Stmt stmt;
  ExecGate gate{slot};
  int rc;
  {
    GateScope scope(&gate);
    rc = stmt.prepare(slot->db, sql);
    // A virtual table used for the first time on a connection connects while
    // the text compiles, and some (FTS3/4, R*Tree) compile statements of their
    // own then, which the gate cannot tell from the host's. Connected tables
    // stay connected, so a refused text is judged again on a second compile.
    if (rc == SQLITE_OK && (gate.refused || !gate.wrote)) {
      gate = ExecGate{slot};
      rc = stmt.prepare(slot->db, sql);
    }
  }
  if (rc != SQLITE_OK) {
    armed.disarm();
    sqlr_set_error("prepare failed: %s", sqlite3_errmsg(slot->db));
    return -1;
  }
  if (stmt.get() == nullptr || gate.refused || !gate.wrote || sqlite3_stmt_readonly(stmt.get())) {
    stmt.finalize();
    armed.disarm();
    sqlr_set_error("exec rejected: only UPDATE/DELETE allowed");
    return -1;
  }

  // A RETURNING clause yields rows; its changes are all made by the first
  // step, and the statement is run to its end so that they are complete.
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
  }
  const int32_t changed = rc == SQLITE_DONE ? sqlite3_changes(slot->db) : -1;
  stmt.finalize();
  armed.disarm();
  if (rc == SQLITE_DONE) return changed;
  sqlr::report_step_failure(slot, rc, "exec failed: %s");
  return -1;
}
