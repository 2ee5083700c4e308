// The busy wait: what an operation does when it meets a database that
// another connection holds locked.
#pragma once

#include "internal.h"

namespace sqlr {

// SQLite's busy handler for every connection, with the slot as argument.
// With the slot's timeout 0 it gives up at once, as SQLite does with no
// handler; otherwise it sleeps in short steps until the lock may be tried
// again, and gives up when the timeout runs out, the host cancels, or the
// operation reaches its time limit.
int busy_wait(void *slot, int count);

// The busy wait gave up since the last arming on this thread because the
// operation was cancelled or past its time; SQLite reports that as a locked
// database. A stop for the time also leaves the clock-stop mark.
bool busy_wait_stopped();
void clear_busy_stop();

}  // namespace sqlr
