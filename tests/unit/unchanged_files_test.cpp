#include "listener/unchanged_files.h"

#include <gtest/gtest.h>

#include "platform/local_volume.h"
#include "support/test_support.h"

namespace lark {
namespace {

// When a pass may skip a group's files: only after a look under the folder's present arm
// and quiet waits since.
TEST(UnchangedFiles, OnlyQuietWaitsAfterALookUnderThePresentArmVouch) {
  testing::TempDir dir;
  const auto perch = dir.path() / "perch";
  const auto later = dir.path() / "later";
  std::filesystem::create_directories(perch);
  if (!platform::on_local_volume(perch)) GTEST_SKIP() << "the test folder is not on a local volume";
  platform::ChangeWatch watch;
  watch.add(perch, {"ready"});
  watch.add(later, {"drop.md"});

  struct Case {
    const char* name;
    FileGroup group;
    bool look_first;                 // the pass looked at the files
    std::vector<bool> waits;         // how each wait since ended: quiet or not
    bool create_and_rearm = false;   // the folder appears and is armed after the look
    bool unchanged;
    std::chrono::milliseconds since_look{0};  // how long after the look the pass asks
  };
  const Case cases[] = {
      {"never looked at", FileGroup::ready_file, false, {true}, false, false},
      {"looked at, one quiet wait", FileGroup::ready_file, true, {true}, false, true},
      {"looked at, quiet waits", FileGroup::ready_file, true, {true, true, true}, false, true},
      {"looked at, no wait yet", FileGroup::ready_file, true, {}, false, true},
      {"a wait that reported something", FileGroup::ready_file, true, {true, false, true}, false, false},
      // On Linux the parent's watch vouches for a missing folder: nothing can be in it.
      {"a missing folder", FileGroup::drop_files, true, {true}, false, !testing::on_windows()},
      {"armed after the look", FileGroup::drop_files, true, {true}, true, false},
      {"a group with no folder", FileGroup::pulse_file, true, {true}, false, false},
      {"quiet waits, just within the trust", FileGroup::ready_file, true, {true, true}, false, true,
       kLongestTrust - std::chrono::milliseconds(1)},
      {"quiet waits for longer than the trust", FileGroup::ready_file, true, {true, true}, false, false, kLongestTrust},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnchangedFiles files;
    files.set_folder(FileGroup::ready_file, perch);
    files.set_folder(FileGroup::drop_files, later);
    const auto looked_at = UnchangedFiles::Clock::now();
    if (c.look_first) files.looked(c.group, &watch, looked_at);
    if (c.create_and_rearm) {
      std::filesystem::create_directories(later);
      watch.rearm();
      ASSERT_NE(watch.trusted_arm(later), 0u);
    }
    for (bool quiet : c.waits) files.after_wait(quiet);
    EXPECT_EQ(files.unchanged(c.group, &watch, looked_at + c.since_look), c.unchanged);
    EXPECT_FALSE(files.unchanged(c.group, nullptr)) << "without a watch every pass looks";
    // The next look, under the present arm, is vouched for again by a quiet wait.
    files.looked(c.group, &watch);
    files.after_wait(true);
    EXPECT_EQ(files.unchanged(c.group, &watch), watch.trusted_arm(c.group == FileGroup::ready_file ? perch : later) != 0 &&
                                                    c.group != FileGroup::pulse_file);
  }
}

// A wait may outlast the poll interval only while every group that has a folder is vouched
// for, and only until the earliest of their next looks.
TEST(UnchangedFiles, AllUnchangedUntilTheEarliestLookThatTrustAsksFor) {
  testing::TempDir dir;
  const auto perch = dir.path() / "perch";
  const auto pulses = dir.path() / "pulses";
  std::filesystem::create_directories(perch);
  std::filesystem::create_directories(pulses);
  if (!platform::on_local_volume(perch)) GTEST_SKIP() << "the test folder is not on a local volume";
  platform::ChangeWatch watch;
  watch.add(perch, {"ready"});
  watch.add(pulses, {"a1.json"});
  const auto t0 = UnchangedFiles::Clock::now();
  const auto later = t0 + std::chrono::seconds(1);

  struct Case {
    const char* name;
    bool look_ready, look_pulses;
    bool quiet_wait;
    std::optional<UnchangedFiles::Clock::time_point> until;
  };
  const Case cases[] = {
      {"both looked at, a quiet wait", true, true, true, t0 + kLongestTrust},
      {"one group not looked at", true, false, true, std::nullopt},
      {"a wait that reported something", true, true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnchangedFiles files;
    files.set_folder(FileGroup::ready_file, perch);
    files.set_folder(FileGroup::pulse_file, pulses);
    if (c.look_ready) files.looked(FileGroup::ready_file, &watch, t0);
    if (c.look_pulses) files.looked(FileGroup::pulse_file, &watch, later);
    files.after_wait(c.quiet_wait);
    EXPECT_EQ(files.all_unchanged_until(&watch, later), c.until);
    EXPECT_EQ(files.all_unchanged_until(nullptr, later), std::nullopt) << "without a watch every pass looks";
  }
  UnchangedFiles none;
  EXPECT_EQ(none.all_unchanged_until(&watch), std::nullopt) << "no group to vouch for";
}

}  // namespace
}  // namespace lark
