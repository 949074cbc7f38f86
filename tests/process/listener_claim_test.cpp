// One listener per agent: the listener lock, and how real listener processes meet it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "store/aviary.h"
#include "store/file_ops.h"
#include "store/info_record.h"
#include "store/listener_lock.h"
#include "store/perch_path.h"
#include "store/registry.h"
#include "listener/claim.h"
#include "kit/child_process.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/listener_sandbox.h"

namespace lark {
namespace {

using namespace std::chrono_literals;
using platform::ChildProcess;

constexpr auto kStartLimit = 30s;

std::string duplicate_line(std::string_view agent, std::uint32_t pid, bool forced = false) {
  const std::string next = forced ? fmt::format("it did not stop in time; try 'lark stop {}'", agent)
                                  : fmt::format("stop it with 'lark stop {}' or start with --force", agent);
  return fmt::format("\x1b[31m\xE2\x9A\xA0 DUPLICATE:{} already has an active listener (pid {}); {}\x1b[0m\n", agent,
                     pid, next);
}

std::string terminated_line(std::string_view agent) {
  return fmt::format("\x1b[36m\xE2\x9C\x96 TERMINATED:{}\x1b[0m\n", agent);
}

TEST(ListenerLock, HeldLockIsRefusedWithoutWaitingAndFreedOnRelease) {
  testing::TempHome home;
  auto first = testing::must(try_claim_listener("a1", 4242));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(listener_lock_holder("a1"), 4242u);
  // Another open of the same file, as a second listener would make: refused at once.
  auto second = testing::must(try_claim_listener("a1", 4343));
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(listener_lock_holder("a1"), 4242u);
  first.reset();
  auto third = testing::must(try_claim_listener("a1", 4444));
  EXPECT_TRUE(third.has_value());
  EXPECT_EQ(listener_lock_holder("a1"), 4444u);
}

TEST(ListenerLock, InheritedHandleMustBeTheAgentsOwnLock) {
  testing::TempHome home;
  auto other = testing::must(try_claim_listener("other", 1));
  ASSERT_TRUE(other.has_value());
  auto own = testing::must(try_claim_listener("a1", 2));
  ASSERT_TRUE(own.has_value());
  // The handle of another agent's lock, or no handle at all, is no claim on this agent.
  EXPECT_FALSE(adopt_listener_lock_at(listener_lock_path("a1"), other->native_handle()).ok());
  EXPECT_FALSE(adopt_listener_lock_at(listener_lock_path("a1"), -1).ok());
}

TEST(ListenerLock, ForcedStartWaitsLongerForSlowerListeners) {
  EXPECT_EQ(force_wait_for(500), 5s);
  EXPECT_EQ(force_wait_for(10'000), 20s);
  EXPECT_EQ(force_wait_for(86'400'000), 60s);
}

class OneListener : public ::testing::Test {
 protected:
  ChildProcess start(std::string_view agent, const std::vector<std::string>& flags = {}) {
    return sandbox_.start_listener(agent, flags);
  }
  static bool registered(std::string_view agent, const ChildProcess& run) {
    return testing::ListenerSandbox::wait_registered(agent, run.pid(), kStartLimit);
  }
  static void stop(std::string_view agent, ChildProcess& run) {
    ASSERT_TRUE(platform::write_file(flat_perch_dir(agent) / ".stop", "").ok());
    EXPECT_EQ(run.wait_for_exit(kStartLimit), 0) << run.stderr_text();
  }

  testing::ListenerSandbox sandbox_{"lark-claim"};
};

// info.json still names a pid that now belongs to some other live process (here: this test);
// with the lock free, that is no listener.
TEST_F(OneListener, StalePidOfAnUnrelatedProcessDoesNotBlockAStart) {
  ASSERT_TRUE(create_dirs(flat_perch_dir("a1")).ok());
  ASSERT_TRUE(platform::write_file(flat_info_path("a1"), fmt::format("{{\"pid\":{}}}", platform::current_pid())).ok());
  ChildProcess run = start("a1");
  ASSERT_TRUE(registered("a1", run)) << run.stderr_text();
  EXPECT_EQ(run.stderr_text().find("DUPLICATE"), std::string::npos) << run.stderr_text();
  stop("a1", run);
}

// A listener that finds the agent taken says so even when the holder marked its record busy
// (as a start-up delivery does).
TEST_F(OneListener, SecondStartIsRefusedWhileTheRecordSaysBusy) {
  ChildProcess first = start("a1");
  ASSERT_TRUE(registered("a1", first)) << first.stderr_text();
  mark_info_busy(flat_info_path("a1"));
  ChildProcess second = start("a1");
  EXPECT_EQ(second.wait_for_exit(kStartLimit), 1);
  EXPECT_EQ(second.stderr_text(), duplicate_line("a1", first.pid()));
  EXPECT_FALSE(first.wait_for_exit(0ms).has_value());
  stop("a1", first);
}

// --force replaces a running listener instead of joining it: the holder is asked to stop and
// the new run starts once the old one has let go.
TEST_F(OneListener, ForcedStartStopsTheHolderFirst) {
  ChildProcess first = start("a1");
  ASSERT_TRUE(registered("a1", first)) << first.stderr_text();
  ChildProcess second = start("a1", {"--force"});
  const auto first_status = first.wait_for_exit(kStartLimit);
  ASSERT_TRUE(first_status.has_value()) << "the holder still runs beside the forced start";
  EXPECT_EQ(*first_status, 0);
  EXPECT_NE(first.stderr_text().find(terminated_line("a1")), std::string::npos) << first.stderr_text();
  ASSERT_TRUE(registered("a1", second)) << second.stderr_text();
  EXPECT_NE(second.stderr_text().find("READY:a1"), std::string::npos) << second.stderr_text();
  EXPECT_EQ(listener_lock_holder("a1"), second.pid());
  // Its own stop request was used up: the new run keeps going.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(second.wait_for_exit(0ms).has_value()) << second.stderr_text();
  stop("a1", second);
}

// A holder that does not let go within the wait keeps the agent, and the request is withdrawn.
TEST_F(OneListener, ForcedStartGivesUpOnAHolderThatKeepsTheLock) {
  auto held = testing::must(try_claim_listener("a1", 4242));
  ASSERT_TRUE(held.has_value());
  ChildProcess forced = start("a1", {"--force"});
  EXPECT_EQ(forced.wait_for_exit(kStartLimit), 1);
  EXPECT_EQ(forced.stderr_text(), duplicate_line("a1", 4242, true));
  EXPECT_FALSE(path_exists(flat_perch_dir("a1") / ".stop"));
  EXPECT_FALSE(lookup_agent_address("a1", aviary_dir()).has_value());
}

}  // namespace
}  // namespace lark
