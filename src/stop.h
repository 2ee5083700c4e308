// Whether the operation running on this thread must stop: cancelled, or
// over its time. Work that SQLite cannot interrupt (one call of an SQL
// function) asks this every few thousand steps.
#pragma once

namespace sqlr {

bool operation_stopped();

}  // namespace sqlr
