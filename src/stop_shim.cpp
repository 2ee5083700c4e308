// A stand-in for the stop check until the watchdog's own header provides it:
// the same test as the allocator's (limits.cpp), on the slot watched here.
#include "internal.h"
#include "stop.h"

namespace sqlr {

const sqlr_conn *watched_slot();  // limits.cpp

bool operation_stopped() {
  const sqlr_conn *slot = watched_slot();
  if (slot == nullptr) return false;
  if (slot->cancelled.load(std::memory_order_relaxed) != 0) return true;
  const int64_t started = slot->started_at.load(std::memory_order_relaxed);
  if (started <= 0) return false;
  if (static_cast<int64_t>(time(nullptr)) - started <= SQLR_OP_TIMEOUT_SECS - 1) return false;
  note_clock_stop();
  return true;
}

}  // namespace sqlr
