// The busy wait: what an operation does when it meets a database that
// another connection holds locked.
#pragma once

#include "registry.h"

namespace sqlr {

// SQLite's busy handler for every connection, with the slot as argument.
// With the slot's timeout 0 it gives up at once, as SQLite does with no
// handler; otherwise it sleeps in short steps until the lock may be tried
// again, and gives up when the timeout runs out, the host cancels, or the
// operation reaches its time limit.
int busy_wait(void *slot, int count);

}  // namespace sqlr
