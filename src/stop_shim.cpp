// operation_stopped through the allocator's watch of the thread's operation
// (limits.cpp), until the operation frame answers it itself.
#include "stop.h"

namespace sqlr {

bool watched_operation_stopped();

bool operation_stopped() { return watched_operation_stopped(); }

}  // namespace sqlr
