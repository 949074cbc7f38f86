/*
 * wait_deadline combines a slice in milliseconds with an optional wall-clock second into a point
 * on the steady clock, and platform::wait_timeout turns such a point into the time left. The first
 * reads the clocks itself, so its results are bracketed by readings taken around the call; the
 * second is given the present time and is compared exactly.
 */
#include <gtest/gtest.h>

#include "runtime/clock.h"
#include "listener/wait_loop.h"
#include "platform/change_watch.h"

namespace lark {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(WaitDeadline, NoAlarmOrAFarOneWaitsOneSlice) {
  // INT64_MAX seconds do not fit in 64-bit nanoseconds, so this case also checks that a far alarm
  // does not wrap into a past one.
  for (std::optional<std::int64_t> next : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{now_secs() + 3600},
                                           std::optional<std::int64_t>{INT64_MAX}}) {
    const auto before = steady_clock::now();
    const auto deadline = wait_deadline(500, next);
    EXPECT_GE(deadline, before + 500ms);
    EXPECT_LE(deadline, steady_clock::now() + 500ms);
  }
}

TEST(WaitDeadline, APassedOrCurrentAlarmDoesNotWait) {
  for (std::int64_t next : {INT64_MIN, std::int64_t{-5}, now_secs() - 10, now_secs()}) {
    const auto deadline = wait_deadline(500, next);
    EXPECT_LE(deadline, steady_clock::now()) << next;
  }
}

TEST(WaitDeadline, AnAlarmInsideTheSliceEndsTheWaitAtItsSecond) {
  const std::int64_t next = now_secs() + 1;
  // The steady clock is read before the wall clock, so any delay between them makes second_start
  // too early, not too late, and the lower bound below still holds.
  const auto mono = steady_clock::now();
  const std::int64_t wall_ns = static_cast<std::int64_t>(epoch_nanos());
  const auto deadline = wait_deadline(5000, next);
  const auto second_start = mono + nanoseconds(next * 1'000'000'000 - wall_ns);
  EXPECT_GE(deadline, second_start);
  EXPECT_LE(deadline, second_start + 5ms);
  // The slice still wins when it ends first.
  const auto short_slice = wait_deadline(10, next);
  // Only an upper bound: the next second may begin in under 10 ms.
  EXPECT_LE(short_slice, steady_clock::now() + 10ms);
}

// The timeout handed to the wait keeps the part of a millisecond: rounded up, an alarm's wait
// would end up to a millisecond after its second.
TEST(WaitTimeout, IsTheTimeLeftToTheNanosecond) {
  const steady_clock::time_point now = steady_clock::now();
  const struct {
    const char* name;
    steady_clock::duration ahead;
    nanoseconds timeout;
  } cases[] = {
      {"a part of a millisecond", 300us, 300us},
      {"a millisecond and a half", 1500us, 1500us},
      {"one nanosecond", 1ns, 1ns},
      {"the alarm's second plus the margin", 999'980'000ns, 999'980'000ns},
      {"due now", 0ns, 0ns},
      {"past", -5ms, 0ns},
      {"weeks ahead", hours(24 * 40), platform::kLongestWait},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::wait_timeout(now + c.ahead, now), c.timeout) << c.name;
  }
}

}  // namespace
}  // namespace lark
