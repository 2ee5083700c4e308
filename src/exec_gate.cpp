// The gate of sqlr_exec: what a statement may do to be let through.
//
// The classifier is lexical and treats square brackets as ordinary bytes, so
// "WITH [update] AS (...) INSERT ..." passes it as an UPDATE. A second gate
// therefore looks at what SQLite compiled: while sqlr_exec prepares, the
// connection's authorizer records every action coded at the top level (no
// trigger or view above it). Foreign-key actions also arrive at the top level,
// but they only ever update or delete; a RETURNING clause only reads.
//
// What the compiled program does is not all a statement runs: table-valued
// pragmas and virtual tables compile and run statements of their own while it
// is stepped (pragma_optimize runs ANALYZE, which creates sqlite_stat1). So
// the gate stays on while the statement runs and refuses, there, every pragma
// but the ones that only report and every action that is not a read or a row
// change; the statement then fails and SQLite rolls it back.
#include "exec_gate.h"

#include "operation.h"

namespace {

using sqlr::ExecGate;

// Pragmas that only report. Those marked `with_argument` report whatever
// argument they get (a table, an index, a row count); the others set their
// value when given one, so they pass only without.
struct ReadOnlyPragma {
  const char *name;
  bool with_argument;
};
// clang-format off
constexpr ReadOnlyPragma kReadOnlyPragmas[] = {
    {"collation_list", true}, {"compile_options", true}, {"database_list", true},
    {"foreign_key_check", true}, {"foreign_key_list", true}, {"function_list", true},
    {"index_info", true}, {"index_list", true}, {"index_xinfo", true}, {"integrity_check", true},
    {"module_list", true}, {"pragma_list", true}, {"quick_check", true}, {"table_info", true},
    {"table_list", true}, {"table_xinfo", true},
    {"analysis_limit", false}, {"application_id", false}, {"auto_vacuum", false},
    {"automatic_index", false}, {"busy_timeout", false}, {"cache_size", false},
    {"cache_spill", false}, {"cell_size_check", false}, {"checkpoint_fullfsync", false},
    {"count_changes", false}, {"data_version", false}, {"default_cache_size", false},
    {"defer_foreign_keys", false}, {"empty_result_callbacks", false}, {"encoding", false},
    {"foreign_keys", false}, {"freelist_count", false}, {"full_column_names", false},
    {"fullfsync", false}, {"hard_heap_limit", false}, {"ignore_check_constraints", false},
    {"journal_mode", false}, {"journal_size_limit", false}, {"legacy_alter_table", false},
    {"locking_mode", false}, {"max_page_count", false}, {"page_count", false}, {"page_size", false},
    {"query_only", false}, {"read_uncommitted", false}, {"recursive_triggers", false},
    {"reverse_unordered_selects", false}, {"schema_version", false}, {"secure_delete", false},
    {"short_column_names", false}, {"soft_heap_limit", false}, {"synchronous", false},
    {"temp_store", false}, {"threads", false}, {"trusted_schema", false}, {"user_version", false},
    {"writable_schema", false},
};
// clang-format on

bool read_only_pragma(const char *name, const char *argument) {
  if (name == nullptr) return false;
  for (const ReadOnlyPragma &p : kReadOnlyPragmas) {
    if (sqlite3_stricmp(name, p.name) == 0) return argument == nullptr || p.with_argument;
  }
  return false;
}

// What a running statement may do through the statements it runs: read,
// change rows (virtual tables keep their own tables so) and ask what a pragma
// reports; never change the schema, attach, analyze or open a savepoint.
bool allowed_while_running(int action, const char *a1, const char *a2) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      return true;
    case SQLITE_PRAGMA:
      return read_only_pragma(a1, a2);
    default:
      return false;
  }
}

}  // namespace

namespace sqlr {

GateScope::GateScope(ExecGate *gate) { operation().gate = gate; }

GateScope::~GateScope() { operation().gate = nullptr; }

bool prepare_write(Frame &frame, ExecGate &gate, const char *sql) {
  int rc;
  {
    GateScope scope(&gate);
    rc = frame.prepare(sql);
    // A virtual table used for the first time on a connection connects while
    // the text compiles, and some (FTS3/4, R*Tree) compile statements of their
    // own then, which the gate cannot tell from the host's. Connected tables
    // stay connected, so a refused text is judged again on a second compile.
    if (rc == SQLITE_OK && (gate.refused || !gate.wrote)) {
      gate = ExecGate{frame.slot()};
      rc = frame.prepare(sql);
    }
  }
  if (rc != SQLITE_OK) return frame.fail_sqlite(MSG_PREPARE_FAILED);
  if (frame.stmt() == nullptr || gate.refused || !gate.wrote ||
      sqlite3_stmt_readonly(frame.stmt())) {
    return frame.fail(MSG_EXEC_REJECTED);
  }
  return true;
}

int exec_authorizer(void *slot, int action, const char *a1, const char *a2, const char *,
                    const char *inner) {
  ExecGate *gate = operation().gate;
  if (gate == nullptr || gate->slot != slot) return SQLITE_OK;
  if (gate->running) {
    if (allowed_while_running(action, a1, a2)) return SQLITE_OK;
    gate->refused_running = true;
    return SQLITE_DENY;
  }
  if (inner != nullptr) return SQLITE_OK;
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

