// The one clock reader: the monotonic clock in nanoseconds, which the time
// limits, the busy wait, the VFS's sleeps and the operations' statistics all
// read.
#pragma once

#include <cstdint>
#include <ctime>

namespace sqlr {

inline int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace sqlr
