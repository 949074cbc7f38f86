#pragma once
// The host's drop files: "<project>/.claude/<agent>-commune.md" and "-signoff.md".
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lark {

struct DropFile {
  std::string kind;             // "commune" or "signoff"
  std::string path_text;        // canonical path when it resolves, in slash form
  std::filesystem::path path;   // the joined path, for reading its modification time
  // Why the file is not taken, empty when it is: the project folder may be shared, and only a
  // regular file of the listener's own user speaks for its host. A refused file's path_text is
  // the joined path, so a link's target is never named.
  std::string refused{};
};

// The agent's two drop-file paths in the directory, kinds in the order commune, signoff; only
// kind and path are filled in.
std::vector<DropFile> drop_file_paths(const std::filesystem::path& directory, std::string_view agent_id);

// Existing drop files of the agent, kinds in the order commune, signoff, refused ones included.
std::vector<DropFile> scan_drop_files(const std::filesystem::path& directory, std::string_view agent_id);
// The same over paths from drop_file_paths, for a caller that looks every pass.
std::vector<DropFile> scan_drop_files(const std::vector<DropFile>& candidates);

// The found files not yet in seen, in found order. Paths no longer found are forgotten first,
// so a file that is removed and created again is reported again. A refused file and a usable
// one at the same path are different entries: a refused file replaced by a good one is new.
std::vector<DropFile> take_new_drop_files(std::set<std::string>& seen, const std::vector<DropFile>& found);

}  // namespace lark
