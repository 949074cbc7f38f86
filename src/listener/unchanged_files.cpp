/*
 * Remembers for each file group the arm number and time of its last look, and compares both with
 * the watch's present state to tell whether a pass may skip it.
 */
#include "listener/unchanged_files.h"

#include <algorithm>

namespace lark {

void UnchangedFiles::set_folder(FileGroup group, const std::filesystem::path& folder) {
  at(group) = Group{folder, 0, {}};
}

void UnchangedFiles::after_wait(bool quiet) {
  if (quiet) return;
  for (Group& group : groups_) group.looked_under = 0;
}

bool UnchangedFiles::unchanged(FileGroup group, const platform::ChangeWatch* watch, Clock::time_point now) const {
  const Group& g = at(group);
  // Tested apart from the comparison below: a group reset to 0 must not match a folder whose
  // trusted_arm is also 0.
  return watch && g.looked_under != 0 && !g.folder.empty() && now - g.looked_at < kLongestTrust &&
         watch->trusted_arm(g.folder) == g.looked_under;
}

std::optional<UnchangedFiles::Clock::time_point> UnchangedFiles::all_unchanged_until(
    const platform::ChangeWatch* watch, Clock::time_point now) const {
  std::optional<Clock::time_point> until;
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    const Group& g = groups_[i];
    if (g.folder.empty()) continue;
    if (!unchanged(static_cast<FileGroup>(i), watch, now)) return std::nullopt;
    // The group looked at longest ago sets the limit: looks at 10 s and 12 s give 15 s.
    until = std::min(until.value_or(Clock::time_point::max()), g.looked_at + kLongestTrust);
  }
  return until;
}

void UnchangedFiles::looked(FileGroup group, const platform::ChangeWatch* watch, Clock::time_point now) {
  Group& g = at(group);
  g.looked_under = watch && !g.folder.empty() ? watch->trusted_arm(g.folder) : 0;
  g.looked_at = now;
}

}  // namespace lark
