// The busy wait. SQLite's own busy timeout sleeps where neither a cancel nor
// the watchdog reaches it (no statement instruction runs while it waits for
// a lock), so the library waits in a handler of its own that looks at both
// between short sleeps.
#include "busy.h"

#include <cerrno>
#include <ctime>

#include "operation.h"
#include "stop.h"

namespace {

constexpr int64_t kNsPerMs = 1'000'000;

// Pauses between two tries of the lock: short at first, so that a lock held
// for a moment costs little; then longer, so that a long one costs few tries.
constexpr int64_t kRetryMs[] = {1, 2, 5, 10, 15, 20, 25};
constexpr int kRetrySteps = sizeof kRetryMs / sizeof kRetryMs[0];

// Longest sleep between two looks at the cancel flag and the clock, which is
// how late a cancel may end the wait.
constexpr int64_t kPollNs = 2 * kNsPerMs;

void sleep_ns(int64_t ns) {
  timespec left{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

namespace sqlr {

int busy_wait(void *arg, int count) {
  const sqlr_conn *slot = static_cast<const sqlr_conn *>(arg);
  const int32_t ms = slot != nullptr ? slot->busy_timeout_ms.load(std::memory_order_relaxed) : 0;
  if (ms <= 0) return 0;
  // The handler runs on the thread whose operation waits, and each wait
  // starts with count 0, so the operation's record needs no lock.
  Operation &op = operation();
  if (count == 0) op.wait_started_ns = sqlr::monotonic_ns();
  const int64_t give_up_at = op.wait_started_ns + ms * kNsPerMs;
  int64_t pause = kRetryMs[count < kRetrySteps ? count : kRetrySteps - 1] * kNsPerMs;
  for (;;) {
    // The watchdog's own check: a cancel, or the operation's time (which it
    // marks as a stop for the clock).
    if (sqlr_progress_cb(arg) != 0) {
      sqlr::note_busy_stop();
      return 0;
    }
    const int64_t left = give_up_at - sqlr::monotonic_ns();
    if (left <= 0) return 0;
    if (pause <= 0) return 1;
    int64_t step = pause < left ? pause : left;
    if (step > kPollNs) step = kPollNs;
    sleep_ns(step);
    pause -= step;
  }
}

}  // namespace sqlr
