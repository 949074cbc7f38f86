/*
 * Wraps file calls for the stores: a whole-file write goes to a sibling temporary and is then
 * renamed over the target, while path text is brought to forward slashes with no long-path prefix.
 */
#include "store/file_ops.h"

#include "platform/fs.h"
#include "platform/path_text.h"

namespace lark {

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  const std::filesystem::path name = target.filename();
  std::string base = "epoch";
  if (!name.empty()) {
    if (auto text = platform::path_to_text(name)) base = *text;
  }
  const std::filesystem::path tmp_name = platform::path_from_text(base + ".tmp");
  // With no final component, as in "data/", the temporary goes inside the directory:
  // "data/epoch.tmp".
  if (name.empty()) return target / tmp_name;
  return target.parent_path() / tmp_name;
}

Status write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path tmp = atomic_temp_path(target);
  if (Status s = platform::write_file(tmp, bytes); !s) return s;
  // Renaming only after a successful write leaves the old target in place when writing fails.
  return platform::rename_replace(tmp, target);
}

std::string slash_path_text(const std::filesystem::path& path) {
  std::string text = platform::path_to_text_lossy(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  // "\\?\UNC\server\share" is the long form of "\\server\share": dropping only the "\\?\" would
  // leave the relative path "UNC/server/share".
  if (text.rfind("//?/UNC/", 0) == 0) {
    // Erases "?/UNC/" and keeps the two leading slashes: "//?/UNC/srv/docs" becomes "//srv/docs".
    // This prefix is tested first because the shorter "//?/" matches it too.
    text.erase(2, 6);
  } else if (text.rfind("//?/", 0) == 0) {
    text.erase(0, 4);
  }
  return text;
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

Status create_dirs(const std::filesystem::path& path) {
  return platform::create_private_dirs(path);
}

}  // namespace lark
