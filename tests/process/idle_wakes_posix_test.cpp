// How often an idle listener wakes, read from the kernel's count of the times it went to
// sleep of its own accord (each wait is one).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "delivery/agent_endpoint.h"
#include "platform/fs.h"
#include "store/aviary.h"
#include "store/file_ops.h"
#include "store/perch_path.h"
#include "support/listener_sandbox.h"
#include "support/test_support.h"

namespace lark {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 20s;
constexpr auto kEventLimit = 10s;

long waits_of(std::uint32_t pid) {
  const Result<std::string> status = platform::read_file(fmt::format("/proc/{}/status", pid));
  if (!status) return -1;
  const std::string key = "\nvoluntary_ctxt_switches:";
  const auto at = status->find(key);
  return at == std::string::npos ? -1 : std::strtol(status->c_str() + at + key.size(), nullptr, 10);
}

// With every folder it looks at watched, a timed pass would find nothing a notice does not
// announce at once: an idle listener waits for the next look that trust asks for, not for one
// poll interval, and is still woken at once by what it watches.
TEST(IdleWakes, AWatchedIdleListenerWakesSeldomAndStillAtOnce) {
  testing::ListenerSandbox sandbox("lark-idle-wakes");
  // The host's plugin folder exists; the project has no .claude folder yet (the drop folder is
  // vouched for through the project folder's watch).
  std::filesystem::create_directories(sandbox.profile() / ".claude" / "plugins");
  platform::ChildProcess run = sandbox.start_listener("a1");
  ASSERT_TRUE(testing::ListenerSandbox::wait_registered("a1", run.pid(), kStartLimit)) << run.stderr_text();
  ASSERT_TRUE(testing::eventually([] { return path_exists(perch_path("a1") / ".idle-ready"); }, kStartLimit));
  std::this_thread::sleep_for(1s);  // the first passes look at everything under the watch

  const long before = waits_of(run.pid());
  ASSERT_GE(before, 0) << "no count of voluntary context switches";
  std::this_thread::sleep_for(3s);  // six passes at the 500 ms poll interval
  const long woken = waits_of(run.pid()) - before;
  EXPECT_LT(woken, 4) << "an idle listener woke " << woken << " times in 3 s";

  ASSERT_TRUE(deliver_message("a1", "s", "after the quiet").ok());
  EXPECT_TRUE(run.wait_for_stdout("<EVENT type=\"msg\" from=\"s\">after the quiet</EVENT>\n", kEventLimit))
      << run.stderr_text();
  std::this_thread::sleep_for(2s);
  testing::write_text(flat_perch_dir("a1") / ".stop", "");
  EXPECT_EQ(run.wait_for_exit(kEventLimit), 0) << run.stderr_text();
}

}  // namespace
}  // namespace lark
