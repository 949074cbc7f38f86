/*
 * Finds an agent's commune and signoff files under .claude and, through a seen set the caller
 * keeps between scans, reports each one once per appearance.
 */
#include "lark/drop_files.h"

#include "common/file_ops.h"
#include "platform/path_text.h"

namespace lark {

std::vector<DropFile> scan_drop_files(const std::filesystem::path& directory, std::string_view agent_id) {
  std::vector<DropFile> found;
  for (const char* kind : {"commune", "signoff"}) {
    const std::filesystem::path path =
        directory / ".claude" / platform::path_from_text(std::string(agent_id) + "-" + kind + ".md");
    if (!path_exists(path)) continue;
    std::error_code ec;
    // This can fail, for instance when the file vanishes after the check above; the path as built
    // is used then.
    const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    found.push_back({kind, slash_path_text(ec ? path : canonical), path});
  }
  return found;
}

std::vector<DropFile> take_new_drop_files(std::set<std::string>& seen, const std::vector<DropFile>& found) {
  std::set<std::string> still_there;
  for (const DropFile& f : found) still_there.insert(f.path_text);
  // Forgetting paths missing from this scan lets a file that was deleted and later recreated count
  // as new.
  std::erase_if(seen, [&](const std::string& p) { return !still_there.count(p); });
  std::vector<DropFile> fresh;
  for (const DropFile& f : found) {
    if (seen.insert(f.path_text).second) fresh.push_back(f);
  }
  return fresh;
}

}  // namespace lark
