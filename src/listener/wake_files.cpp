/*
 * Turns a list of watched groups into a ChangeWatch for the wait and into the folder each group
 * has in UnchangedFiles, both from the same entries.
 */
#include "listener/wake_files.h"

namespace lark {

std::unique_ptr<platform::ChangeWatch> watch_wake_files(const std::vector<WatchedFiles>& watched) {
  auto watch = std::make_unique<platform::ChangeWatch>();
  for (const WatchedFiles& files : watched) watch->add(files.folder, files.names, files.changes);
  return watch;
}

void set_watched_folders(UnchangedFiles& unchanged, const std::vector<WatchedFiles>& watched) {
  for (const WatchedFiles& files : watched) unchanged.set_folder(files.group, files.folder);
}

}  // namespace lark
