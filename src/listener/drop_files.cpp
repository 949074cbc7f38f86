#include "listener/drop_files.h"

#include "store/file_ops.h"
#include "platform/fs.h"
#include "platform/path_text.h"

namespace lark {

std::vector<DropFile> drop_file_paths(const std::filesystem::path& directory, std::string_view agent_id) {
  std::vector<DropFile> paths;
  for (const char* kind : {"commune", "signoff"}) {
    paths.push_back({kind, {},
                     directory / ".claude" / platform::path_from_text(std::string(agent_id) + "-" + kind + ".md")});
  }
  return paths;
}

std::vector<DropFile> scan_drop_files(const std::filesystem::path& directory, std::string_view agent_id) {
  return scan_drop_files(drop_file_paths(directory, agent_id));
}

std::vector<DropFile> scan_drop_files(const std::vector<DropFile>& candidates) {
  std::vector<DropFile> found;
  for (const DropFile& candidate : candidates) {
    // A link is an entry too, dangling or not: it is refused rather than passed over.
    if (platform::entry_kind(candidate.path) == platform::EntryKind::Missing) continue;
    if (Status own = platform::check_own_file(candidate.path); !own) {
      found.push_back({candidate.kind, slash_path_text(candidate.path), candidate.path, own.message()});
      continue;
    }
    // Only the folder is resolved: a file swapped for a link after the check still names
    // itself, not the link's target.
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::canonical(candidate.path.parent_path(), ec);
    const std::filesystem::path shown = ec ? candidate.path : folder / candidate.path.filename();
    found.push_back({candidate.kind, slash_path_text(shown), candidate.path, {}});
  }
  return found;
}

namespace {

// Refused entries are kept apart from usable ones at the same path; no path starts with a
// line feed.
std::string seen_key(const DropFile& f) { return f.refused.empty() ? f.path_text : "\n" + f.path_text; }

}  // namespace

std::vector<DropFile> take_new_drop_files(std::set<std::string>& seen, const std::vector<DropFile>& found) {
  std::set<std::string> still_there;
  for (const DropFile& f : found) still_there.insert(seen_key(f));
  std::erase_if(seen, [&](const std::string& p) { return !still_there.count(p); });
  std::vector<DropFile> fresh;
  for (const DropFile& f : found) {
    if (seen.insert(seen_key(f)).second) fresh.push_back(f);
  }
  return fresh;
}

}  // namespace lark
