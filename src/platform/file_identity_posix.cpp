/*
 * Identifies a file through one stat() call, which needs no read permission on it.
 */
#include <sys/stat.h>

#include "platform/file_identity.h"

namespace lark::platform {

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st;
  // A dangling symbolic link fails here too.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), 0, static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace lark::platform
