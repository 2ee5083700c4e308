// Whether the operation running on this thread has been told to stop, for
// the code that waits or loops where neither SQLite's interrupt flag nor the
// progress handler is looked at (the file layer, the page cache).
#pragma once

namespace sqlr {

// The operation on this thread is cancelled or past its time. A stop for the
// time leaves the clock-stop mark, as the watchdog's own check does, so that
// the operation reports the time-out. False on a thread with no operation.
bool operation_stopped();

// Marks the operation on this thread as refused memory because it stopped,
// so that SQLite's "out of memory" comes back as the stop (refusal_as_stop).
void note_stop_refusal();

}  // namespace sqlr
