// A caught signal ends a listener's wait at once, whichever thread the kernel gave it to: with a
// long wait the run would otherwise see a termination request only at the wait's end.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/change_watch.h"
#include "platform/console.h"
#include "support/test_support.h"

namespace lark {
namespace {

using namespace std::chrono_literals;

TEST(InterruptWake, ASignalCaughtByAnotherThreadEndsALongWaitAtOnce) {
  static std::atomic<bool> flag{false};
  ASSERT_TRUE(platform::install_interrupt_handler(&flag));
  testing::TempDir dir;
  platform::ChangeWatch watch;
  watch.add(dir.path(), {"never"});
  auto waited = std::async(std::launch::async, [&] {
    const auto start = std::chrono::steady_clock::now();
    (void)platform::wait_for_activity(nullptr, {}, &watch, 30s);
    return std::chrono::steady_clock::now() - start;
  });
  // raise() hands the signal to this thread, not to the one that waits.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::raise(SIGHUP), 0);
  EXPECT_TRUE(flag.load());
  EXPECT_LT(waited.get(), 20s) << "the wait ran to its time-out instead of ending with the signal";
}

}  // namespace
}  // namespace lark
