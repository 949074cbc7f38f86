#pragma once
// Lets a pass skip looking at files its change watch vouches for. A timed pass is only the
// fallback for a notice that never came; when the last wait ran out with nothing at all, the
// files of a watched, trusted folder (ChangeWatch::trusted_arm) are as the last look saw
// them, provided that look was made under the folder's present arm. Anything else (a wait
// that reported something, a folder not watched or on a network drive, a folder armed since
// the last look) means looking again. So does a last look older than kLongestTrust: should a
// notice ever be lost all the same, what it announced is found within that time, not only at
// the next event.
// Owned by the wait loop's thread.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/change_watch.h"

namespace lark {

// The groups of files a pass looks at, each in one folder.
// installed_build: the host's plugin registry, which names the installed build (its
// executable lies elsewhere, so a build that appears there without a change to the registry is
// found by the look every kLongestTrust).
enum class FileGroup : std::size_t {
  pulse_file, drop_files, ready_file, stop_file, spool, idle_marker, installed_build, count
};

// How long files a watch vouches for may go without a look.
inline constexpr std::chrono::seconds kLongestTrust{5};

class UnchangedFiles {
 public:
  using Clock = std::chrono::steady_clock;

  // The folder that holds the group's files, as it was given to the watch.
  void set_folder(FileGroup group, const std::filesystem::path& folder);
  const std::filesystem::path& folder(FileGroup group) const { return at(group).folder; }

  // After each wait: one that did not run out quietly (quiet: Received::quiet) leaves every
  // group to be looked at again.
  void after_wait(bool quiet);

  // True when the group need not be looked at: it was looked at under the folder's present
  // trusted arm, less than kLongestTrust before `now`, and every wait since ran out quietly.
  // Always false without a watch.
  bool unchanged(FileGroup group, const platform::ChangeWatch* watch, Clock::time_point now = Clock::now()) const;

  // When every group that has a folder is unchanged at `now`: the earliest moment one of them
  // is due for a look again. Nothing when one is not (or no group has a folder).
  std::optional<Clock::time_point> all_unchanged_until(const platform::ChangeWatch* watch,
                                                       Clock::time_point now = Clock::now()) const;

  // The group has just been looked at.
  void looked(FileGroup group, const platform::ChangeWatch* watch, Clock::time_point now = Clock::now());

  // The group's files were changed by the caller itself: the next pass looks again.
  void forget(FileGroup group) { at(group).looked_under = 0; }

 private:
  struct Group {
    std::filesystem::path folder;
    std::uint64_t looked_under = 0;  // the arm number at the last look; 0: look again
    Clock::time_point looked_at{};
  };
  Group& at(FileGroup group) { return groups_[static_cast<std::size_t>(group)]; }
  const Group& at(FileGroup group) const { return groups_[static_cast<std::size_t>(group)]; }

  std::array<Group, static_cast<std::size_t>(FileGroup::count)> groups_;
};

}  // namespace lark
