// What inotify lets the watch filter in the kernel: writes to the files of a watched folder
// that nobody asked about do not even wake the waiting thread.
#include "platform/change_watch.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/socket.h"
#include "support/test_support.h"

namespace lark {
namespace {

using namespace std::chrono_literals;

long voluntary_switches_of_this_thread() {
  rusage usage{};
  EXPECT_EQ(::getrusage(RUSAGE_THREAD, &usage), 0);
  return usage.ru_nvcsw;
}

TEST(ChangeWatchPosix, WritesToOtherFilesOfTheFolderDoNotWakeTheWait) {
  testing::TempDir dir;
  testing::write_text(dir.path() / "other", "0");
  testing::write_text(dir.path() / "wanted", "0");
  Result<platform::Socket> listening = platform::listen_tcp({0x7F000001, 0}, 4);
  ASSERT_TRUE(listening.ok()) << listening.message();
  platform::ChangeWatch watch;
  watch.add(dir.path(), {"wanted"});
  ASSERT_TRUE(watch.all_armed());

  constexpr int kWrites = 50;
  const long before = voluntary_switches_of_this_thread();
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) {
      testing::write_text(dir.path() / "other", std::to_string(i));  // in place: the same file
      std::this_thread::sleep_for(2ms);
    }
  });
  // Ends by its time alone; each write woke it once before the writes were filtered.
  const platform::Activity activity = platform::wait_for_activity(&*listening, {}, &watch, 1s);
  const long woken = voluntary_switches_of_this_thread() - before;
  writer.join();
  EXPECT_FALSE(activity.changed);
  EXPECT_LT(woken, 10) << "the wait was woken " << woken << " times for " << kWrites << " writes";

  // The named file is still heard when written in place.
  testing::write_text(dir.path() / "wanted", "1");
  EXPECT_TRUE(platform::wait_for_activity(&*listening, {}, &watch, 5s).changed);
}

// A marker watched for its presence wakes the wait when it comes and goes, not when it is
// written again: the listener writes its idle marker around every delivery.
TEST(ChangeWatchPosix, AMarkerWatchedForItsPresenceIsNotHeardWhenWritten) {
  testing::TempDir dir;
  testing::write_text(dir.path() / "marker", "");
  Result<platform::Socket> listening = platform::listen_tcp({0x7F000001, 0}, 4);
  ASSERT_TRUE(listening.ok()) << listening.message();
  platform::ChangeWatch watch;
  watch.add(dir.path(), {"marker"}, platform::EntryChanges::presence);
  ASSERT_TRUE(watch.all_armed());

  testing::write_text(dir.path() / "marker", "again");  // in place: the same file
  EXPECT_FALSE(platform::wait_for_activity(&*listening, {}, &watch, 300ms).changed) << "a write was heard";
  std::filesystem::remove(dir.path() / "marker");
  EXPECT_TRUE(platform::wait_for_activity(&*listening, {}, &watch, 5s).changed) << "the removal was not heard";
  testing::write_text(dir.path() / "marker", "");
  EXPECT_TRUE(platform::wait_for_activity(&*listening, {}, &watch, 5s).changed) << "the creation was not heard";

  // The same name added for its writes too is heard when written.
  watch.add(dir.path(), {"marker"});
  testing::write_text(dir.path() / "marker", "written");
  EXPECT_TRUE(platform::wait_for_activity(&*listening, {}, &watch, 5s).changed) << "the write was not heard";
}

// One poll looks at the sockets and the notices together, so a wake by a connection also says
// whether a watched file changed.
TEST(ChangeWatchPosix, AWakeByAConnectionTakesTheNoticesWithIt) {
  testing::TempDir dir;
  Result<platform::Socket> listening = platform::listen_tcp({0x7F000001, 0}, 4);
  ASSERT_TRUE(listening.ok()) << listening.message();
  const auto endpoint = platform::local_endpoint(*listening);
  ASSERT_TRUE(endpoint.ok());
  platform::ChangeWatch watch;
  watch.add(dir.path(), {"wanted"});
  for (const bool written : {false, true}) {
    if (written) testing::write_text(dir.path() / "wanted", "1");
    Result<platform::Socket> peer = platform::connect_tcp(*endpoint, std::chrono::steady_clock::now() + 2s);
    ASSERT_TRUE(peer.ok()) << peer.message();
    const platform::Activity activity = platform::wait_for_activity(&*listening, {}, &watch, 5s);
    EXPECT_TRUE(activity.connection_waiting);
    EXPECT_TRUE(activity.changes_seen);
    EXPECT_EQ(activity.changed, written);
    ASSERT_TRUE(platform::accept_connection(*listening).ok());
  }
}

// A missing folder is watched through its parent: its creation ends a wait, and until then
// its absence is vouched for.
TEST(ChangeWatchPosix, AMissingFolderIsWatchedThroughItsParent) {
  testing::TempDir dir;
  const auto later = dir.path() / "later";
  Result<platform::Socket> listening = platform::listen_tcp({0x7F000001, 0}, 4);
  ASSERT_TRUE(listening.ok()) << listening.message();
  platform::ChangeWatch watch;
  watch.add(later, {"drop.md"});
  ASSERT_TRUE(watch.found_missing(later));
  testing::write_text(dir.path() / "unrelated", "x");  // another name in the parent
  EXPECT_FALSE(platform::wait_for_activity(&*listening, {}, &watch, 200ms).changed);
  std::filesystem::create_directories(later);
  EXPECT_TRUE(platform::wait_for_activity(&*listening, {}, &watch, 5s).changed);
  watch.rearm();
  EXPECT_TRUE(watch.all_armed());
  testing::write_text(later / "drop.md", "x");
  EXPECT_TRUE(platform::wait_for_activity(&*listening, {}, &watch, 5s).changed);
}

}  // namespace
}  // namespace lark
