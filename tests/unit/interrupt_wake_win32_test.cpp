// The console handler ends a listener's wait at once: with a long poll interval the run would
// otherwise see Ctrl-C, a closed console, logoff or shutdown only at the wait's end, after the
// few seconds Windows grants for the last three.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/change_watch.h"
#include "platform/console.h"
#include "support/test_support.h"

namespace lark {
namespace {

using namespace std::chrono_literals;

TEST(InterruptWake, AConsoleEventEndsALongWaitAtOnce) {
  if (!AllocConsole() && GetConsoleWindow() == nullptr) GTEST_SKIP() << "no console to raise an event on";
  static std::atomic<bool> flag{false};
  ASSERT_TRUE(platform::install_interrupt_handler(&flag));
  testing::TempDir dir;
  platform::ChangeWatch watch;
  watch.add(dir.path(), {"never"});
  std::thread raiser([] {
    std::this_thread::sleep_for(300ms);
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  });
  const auto start = std::chrono::steady_clock::now();
  const platform::Activity activity = platform::wait_for_activity(nullptr, {}, &watch, 20s);
  const auto waited = std::chrono::steady_clock::now() - start;
  raiser.join();
  if (!flag.load()) GTEST_SKIP() << "the system delivered no console event here";
  EXPECT_FALSE(activity.changed);
  EXPECT_LT(waited, 10s) << "the wait ran to its time-out instead of ending with the event";
}

}  // namespace
}  // namespace lark
