// Row-modifying execution: one UPDATE or DELETE on a handle opened writable,
// let through by the gate (exec_gate.cpp). Values for the statement's
// parameters are bound after both gates, which judge the text alone whatever
// the values, and before the first step.
#include "exec_gate.h"
#include "frame.h"
#include "messages.h"

namespace {

// sqlr_exec and sqlr_exec_params: with params NULL or "" nothing is bound,
// and the two answer alike in every byte.
int32_t exec_with(int32_t handle, const char *sql, const char *params) {
  sqlr_clear_error();
  sqlr::Frame frame(handle, params != nullptr ? "exec_params" : "exec");
  if (!frame.admit(sql, sqlr::kWrites, MSG_EXEC_REJECTED)) return -1;
  if (!frame.enter(sqlr::Access::write)) return -1;
  if (const int rc = frame.lift_query_only(); rc != SQLITE_OK) {
    return frame.fail_step(rc, MSG_EXEC_FAILED);
  }
  sqlr::ExecGate gate{frame.slot()};
  if (!sqlr::prepare_write(frame, gate, sql) || !frame.bind(params)) return -1;

  // A RETURNING clause yields rows; its changes are all made by the first
  // step, and the statement is run to its end so that they are complete.
  int rc;
  {
    gate.running = true;
    sqlr::GateScope scope(&gate);
    while ((rc = sqlite3_step(frame.stmt())) == SQLITE_ROW) {
    }
  }
  const int32_t changed = rc == SQLITE_DONE ? sqlite3_changes(frame.db()) : -1;
  frame.end();
  if (gate.refused_running) return frame.fail(MSG_EXEC_REJECTED);
  if (rc != SQLITE_DONE) return frame.fail_step(rc, MSG_EXEC_FAILED);
  frame.note_rows(changed);
  return changed;
}

}  // namespace

extern "C" int32_t sqlr_exec(int32_t handle, const char *sql) {
  return exec_with(handle, sql, nullptr);
}

extern "C" int32_t sqlr_exec_params(int32_t handle, const char *sql, const char *params) {
  return exec_with(handle, sql, params);
}
