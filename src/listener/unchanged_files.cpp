#include "listener/unchanged_files.h"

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
  return watch && g.looked_under != 0 && !g.folder.empty() && now - g.looked_at < kLongestTrust &&
         watch->trusted_arm(g.folder) == g.looked_under;
}

void UnchangedFiles::looked(FileGroup group, const platform::ChangeWatch* watch, Clock::time_point now) {
  Group& g = at(group);
  g.looked_under = watch && !g.folder.empty() ? watch->trusted_arm(g.folder) : 0;
  g.looked_at = now;
}

}  // namespace lark
