#include "store/process_age.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kit/child_process.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace lark {
namespace {

constexpr std::int64_t kSec = 1'000'000'000;

TEST(MayOwnRecord, ALaterProcessCannotHaveWrittenTheRecord) {
  struct Case {
    const char* label;
    std::optional<std::int64_t> started;
    std::int64_t record;
    bool owns;
  } cases[] = {
      {"started before writing", 100 * kSec, 101 * kSec, true},
      {"within the slack", 102 * kSec, 101 * kSec, true},
      {"started after the record: pid reused", 104 * kSec, 101 * kSec, false},
      {"start unknown", std::nullopt, 101 * kSec, true},
  };
  for (const Case& c : cases) EXPECT_EQ(may_own_record(c.started, c.record), c.owns) << c.label;
}

TEST(MayBeParent, AParentStartsNoLaterThanItsChild) {
  EXPECT_TRUE(may_be_parent(10 * kSec, 11 * kSec));
  EXPECT_TRUE(may_be_parent(10 * kSec, 10 * kSec));
  EXPECT_FALSE(may_be_parent(12 * kSec, 11 * kSec));
  EXPECT_TRUE(may_be_parent(std::nullopt, 11 * kSec));
  EXPECT_TRUE(may_be_parent(12 * kSec, std::nullopt));
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(ProcessStartTime, OrdersOurselvesAndALaterChild) {
  const auto self = platform::process_start_time_ns(platform::current_pid());
  ASSERT_TRUE(self);
  EXPECT_LE(*self, now_ns());
  EXPECT_GT(*self, now_ns() - 3600 * kSec);
  auto child = platform::ChildProcess::start(testing::program_path("write_own_pid"), {});
  ASSERT_TRUE(child) << child.message();
  const auto started = platform::process_start_time_ns(child->pid());
  child->wait_for_exit(std::chrono::seconds(60));
  if (started) {  // it may have ended before it could be asked
    EXPECT_GE(*started, *self);
  }
  EXPECT_EQ(platform::process_start_time_ns(0xFFFFFFF0u), std::nullopt);
}

// Asking about a process while it ends and is reaped (the kernel then fails the read of a
// file it has just opened) answers "not known" or "not alive", and never throws.
TEST(ProcessStartTime, AProcessEndingWhileAskedIsAnAnswerNotAnError) {
  for (int round = 0; round < 150; ++round) {
    auto child = platform::ChildProcess::start(testing::program_path("write_own_pid"), {});
    ASSERT_TRUE(child) << child.message();
    const std::uint32_t pid = child->pid();
    std::atomic<bool> reaped{false};
    std::vector<std::thread> askers;
    for (int i = 0; i < 4; ++i) {
      askers.emplace_back([&] {
        while (!reaped.load()) {
          (void)platform::process_start_time_ns(pid);
          (void)platform::is_process_alive(pid);
        }
      });
    }
    child->wait_for_exit(std::chrono::seconds(60));
    reaped.store(true);
    for (std::thread& asker : askers) asker.join();
  }
}

// Our own record, written now, names a live owner; one written before we started does not.
TEST(RecordOwnerAlive, ComparesTheRecordWithTheProcessStart) {
  const std::uint32_t self = platform::current_pid();
  EXPECT_TRUE(record_owner_alive(self, now_ns()));
  const auto started = platform::process_start_time_ns(self);
  ASSERT_TRUE(started);
  EXPECT_FALSE(record_owner_alive(self, *started - 10 * kSec));
  EXPECT_FALSE(record_owner_alive(0xFFFFFFF0u, now_ns()));
}

}  // namespace
}  // namespace lark
