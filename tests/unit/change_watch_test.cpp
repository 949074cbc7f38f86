#include "platform/change_watch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "platform/armed_folder.h"
#include "platform/fs.h"
#include "platform/local_volume.h"
#include "platform/socket.h"
#include "support/test_support.h"

namespace lark {
namespace {

using namespace std::chrono_literals;

// A listening socket nobody connects to: the waits below can only end by a change or by time.
platform::Socket quiet_listener() {
  Result<platform::Socket> s = platform::listen_tcp({0x7F000001, 0}, 4);
  if (!s) throw std::runtime_error(s.message());
  return std::move(s).value();
}

// Does the action, then waits up to `limit` for the watch to report a change.
bool reported(platform::ChangeWatch& watch, const platform::Socket& listening, const std::function<void()>& action,
              std::chrono::milliseconds limit = 5s) {
  action();
  return platform::wait_for_activity(&listening, {}, &watch, limit).changed;
}

// Only the named entries end a wait; the others are read and forgotten.
TEST(ChangeWatch, NamedEntriesWakeAWaitAndOthersDoNot) {
  testing::TempDir dir;
  const platform::Socket listening = quiet_listener();
  platform::ChangeWatch watch;
  watch.add(dir.path(), {"wanted", "also.json"});
  ASSERT_TRUE(watch.all_armed());
  struct Case {
    const char* name;
    std::function<void()> action;
    bool wakes;
  };
  const Case cases[] = {
      {"another file created", [&] { testing::write_text(dir.path() / "other", "x"); }, false},
      {"the named file created", [&] { testing::write_text(dir.path() / "wanted", "x"); }, true},
      {"the named file written again", [&] { testing::write_text(dir.path() / "wanted", "yy"); }, true},
      {"the named file removed", [&] { std::filesystem::remove(dir.path() / "wanted"); }, true},
      {"renamed onto a named file",
       [&] {
         testing::write_text(dir.path() / "also.json.tmp", "[]");
         ASSERT_TRUE(platform::rename_replace(dir.path() / "also.json.tmp", dir.path() / "also.json").ok());
       },
       true},
      // The file renamed in is another file than the one that was there: its writes count too.
      {"the renamed-in file written in place", [&] { testing::write_text(dir.path() / "also.json", "[1]"); }, true},
      {"another file written again", [&] { testing::write_text(dir.path() / "other", "yy"); }, false},
      {"another file removed", [&] { std::filesystem::remove(dir.path() / "other"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A short limit where nothing should come: the wait then ends by time, reporting nothing.
    EXPECT_EQ(reported(watch, listening, c.action, c.wakes ? 5000ms : 300ms), c.wakes);
    // What is left over from one case must not leak into the next.
    while (platform::wait_for_activity(&listening, {}, &watch, 50ms).changed) {
    }
  }
}

// A folder that does not exist yet is watched once rearm() finds it.
TEST(ChangeWatch, AMissingFolderIsArmedWhenItAppears) {
  testing::TempDir dir;
  const platform::Socket listening = quiet_listener();
  platform::ChangeWatch watch;
  const auto later = dir.path() / "later";
  watch.add(later, {"drop.md"});
  EXPECT_FALSE(watch.all_armed());
  watch.rearm();
  EXPECT_FALSE(watch.all_armed());
  std::filesystem::create_directories(later);
  watch.rearm();
  ASSERT_TRUE(watch.all_armed());
  EXPECT_TRUE(reported(watch, listening, [&] { testing::write_text(later / "drop.md", "x"); }));
}

// A watched folder that goes away ends the wait, and a new one of the same name is armed again.
TEST(ChangeWatch, ARemovedFolderIsReportedAndArmedAgain) {
  testing::TempDir dir;
  const platform::Socket listening = quiet_listener();
  platform::ChangeWatch watch;
  const auto perch = dir.path() / "perch";
  std::filesystem::create_directories(perch);
  watch.add(perch, {"ready"});
  ASSERT_TRUE(watch.all_armed());
  if (testing::on_windows()) {
    // Wine keeps a folder removed under an open handle visible, reports no change and does
    // not mark it delete-pending, so there is nothing to see; the listener's timed pass is
    // the fallback there.
    GTEST_SKIP() << "a removed folder is not reliably reported on Windows (never under wine)";
  }
  const std::uint64_t first_arm = watch.trusted_arm(perch);
  EXPECT_TRUE(reported(watch, listening, [&] { std::filesystem::remove_all(perch); }));
  for (int i = 0; i < 20 && watch.all_armed(); ++i) (void)platform::wait_for_activity(&listening, {}, &watch, 50ms);
  EXPECT_FALSE(watch.all_armed());
  EXPECT_EQ(watch.trusted_arm(perch), 0u);
  std::filesystem::create_directories(perch);
  watch.rearm();
  ASSERT_TRUE(watch.all_armed());
  if (first_arm != 0) {
    EXPECT_NE(watch.trusted_arm(perch), first_arm);
  }
  EXPECT_TRUE(reported(watch, listening, [&] { testing::write_text(perch / "ready", ""); }));
}

// A folder moved away is reported (Linux) or found by the next look at what the path names
// (Windows, where the watch's handle follows the folder and no notice tells of the move), and
// the watch then follows the path, not the folder: a new folder at the path is armed and its
// files are reported, the moved one's are not.
TEST(ChangeWatch, AFolderMovedAwayIsFoundAndTheNewOneAtItsPathWatched) {
  testing::TempDir dir;
  const platform::Socket listening = quiet_listener();
  platform::ChangeWatch watch;
  const auto perch = dir.path() / "perch";
  const auto moved = dir.path() / "moved";
  std::filesystem::create_directories(perch);
  watch.add(perch, {"ready"});
  const std::uint64_t first_arm = watch.trusted_arm(perch);
  if (testing::on_windows()) {
    std::filesystem::rename(perch, moved);
    std::this_thread::sleep_for(platform::kArmedFolderRelook + 100ms);
  } else {
    EXPECT_TRUE(reported(watch, listening, [&] { std::filesystem::rename(perch, moved); }));
    EXPECT_FALSE(watch.all_armed());
  }
  watch.rearm();
  EXPECT_TRUE(watch.found_missing(perch));
  // On Linux the parent's watch vouches that nothing is there until it reports the folder.
  EXPECT_EQ(watch.trusted_arm(perch) != 0, !testing::on_windows() && platform::on_local_volume(dir.path()));
  std::filesystem::create_directories(perch);
  watch.rearm();
  ASSERT_TRUE(watch.all_armed());
  if (first_arm != 0) {
    EXPECT_NE(watch.trusted_arm(perch), first_arm);
  }
  EXPECT_FALSE(reported(watch, listening, [&] { testing::write_text(moved / "ready", ""); }, 300ms));
  EXPECT_TRUE(reported(watch, listening, [&] { testing::write_text(perch / "ready", ""); }));
}

// A watch the system refuses for lack of room leaves the listener on its timed passes: that
// is worth a notice, which names the limit; other failures (a missing folder) are not.
TEST(WatchLimitNotice, NamesTheLimitThatWasReached) {
  struct Case {
    const char* label;
    int error;
    bool creating;
    const char* names;  // nullptr: no notice
  };
  const std::vector<Case> cases =
      testing::on_windows()
          ? std::vector<Case>{{"out of quota", 1816, false, "out of resources"},
                              {"no system resources", 1450, false, "out of resources"},
                              {"missing folder", 2, false, nullptr},
                              {"access denied", 5, false, nullptr}}
          : std::vector<Case>{{"instances", EMFILE, true, "max_user_instances"},
                              {"watches", ENOSPC, false, "max_user_watches"},
                              {"missing folder", ENOENT, false, nullptr},
                              {"not a folder", ENOTDIR, false, nullptr},
                              {"no room while adding is not the instance limit", EMFILE, false, nullptr}};
  for (const Case& c : cases) {
    const std::optional<std::string> notice = platform::watch_limit_notice(c.error, c.creating);
    if (!c.names) {
      EXPECT_EQ(notice, std::nullopt) << c.label;
      continue;
    }
    ASSERT_TRUE(notice.has_value()) << c.label;
    EXPECT_NE(notice->find(c.names), std::string::npos) << *notice;
    EXPECT_NE(notice->find("timed passes"), std::string::npos) << *notice;
  }
}

// The arm number: trusted only on a local volume, 0 while unwatched (on Linux a missing folder
// is watched through its parent), new with each arm; and a
// folder whose arm found nothing is known to be missing.
TEST(ChangeWatch, ArmNumbersAndMissingFolders) {
  testing::TempDir dir;
  const auto here = dir.path() / "here";
  const auto later = dir.path() / "later";
  std::filesystem::create_directories(here);
  platform::ChangeWatch watch;
  watch.add(here, {"ready"});
  watch.add(later, {"drop.md"});
  EXPECT_EQ(watch.trusted_arm(here) != 0, platform::on_local_volume(here));
  EXPECT_FALSE(watch.found_missing(here));
  EXPECT_EQ(watch.trusted_arm(later) != 0, !testing::on_windows() && platform::on_local_volume(dir.path()));
  EXPECT_TRUE(watch.found_missing(later));
  EXPECT_EQ(watch.trusted_arm(dir.path() / "never added"), 0u);
  EXPECT_FALSE(watch.found_missing(dir.path() / "never added"));

  std::filesystem::create_directories(later);
  watch.rearm();
  EXPECT_FALSE(watch.found_missing(later));
  EXPECT_EQ(watch.trusted_arm(later) != 0, platform::on_local_volume(later));
  if (watch.trusted_arm(here) != 0) {
    EXPECT_NE(watch.trusted_arm(later), watch.trusted_arm(here));
  }
}

// Sockets still end the wait as before, with or without a watch.
TEST(ChangeWatch, ConnectionsAndBytesEndTheWaitToo) {
  const platform::Socket listening = quiet_listener();
  const auto endpoint = platform::local_endpoint(listening);
  ASSERT_TRUE(endpoint.ok());
  platform::ChangeWatch watch;
  for (platform::ChangeWatch* w : {&watch, static_cast<platform::ChangeWatch*>(nullptr)}) {
    SCOPED_TRACE(w ? "with a watch" : "without one");
    Result<platform::Socket> peer = platform::connect_tcp(*endpoint, std::chrono::steady_clock::now() + 2s);
    ASSERT_TRUE(peer.ok()) << peer.message();
    EXPECT_TRUE(platform::wait_for_activity(&listening, {}, w, 5s).connection_waiting);
    Result<platform::Socket> accepted = platform::accept_connection(listening);
    ASSERT_TRUE(accepted.ok()) << accepted.message();
    EXPECT_TRUE(platform::wait_for_activity(&listening, {&*accepted}, w, 200ms).readable.empty());
    ASSERT_TRUE(platform::write_all(*peer, "x", std::chrono::steady_clock::now() + 2s).ok());
    const platform::Activity activity = platform::wait_for_activity(nullptr, {&*accepted}, w, 5s);
    EXPECT_EQ(activity.readable, std::vector<std::size_t>{0});
  }
}

}  // namespace
}  // namespace lark
