/*
 * Compares two paths by file identity; if either has none the answer is false, even for equal
 * spellings.
 */
#include "platform/file_identity.h"

namespace lark::platform {

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::optional<FileIdentity> ia = file_identity(a);
  if (!ia) return false;
  const std::optional<FileIdentity> ib = file_identity(b);
  return ib && *ia == *ib;
}

}  // namespace lark::platform
