// The gate of sqlr_exec: the connection's authorizer, which records what the
// host's statement does while it compiles and refuses, while it runs, all but
// reads and row changes. Below sqlr_open, which installs the authorizer, and
// sqlr_exec, which opens the gate.
#pragma once

#include "frame.h"

namespace sqlr {

// What one exec's statement was seen to do.
struct ExecGate {
  const void *slot;
  bool wrote = false;            // a top-level UPDATE or DELETE was coded
  bool refused = false;          // anything else that changes something was coded
  bool running = false;          // the statement is being stepped
  bool refused_running = false;  // and asked for something refused
};

// Activates the gate on this thread for one prepare or one run.
class GateScope {
 public:
  explicit GateScope(ExecGate *gate);
  ~GateScope();
  GateScope(const GateScope &) = delete;
  GateScope &operator=(const GateScope &) = delete;
};

// Compiles the host's text under the gate as the frame's statement. False
// with the frame ended and the message set, also when the text compiles to
// something other than one UPDATE or DELETE.
bool prepare_write(Frame &frame, ExecGate &gate, const char *sql);

// Installed once per connection by sqlr_open. Outside sqlr_exec it allows
// everything. While sqlr_exec compiles its statement on the calling thread it
// allows everything too and only records what the statement does (the exec
// judges that after the prepare); while the statement runs, it denies what a
// running exec may not do.
int exec_authorizer(void *slot, int action, const char *a1, const char *a2,
                    const char *db_name, const char *inner);

}  // namespace sqlr
