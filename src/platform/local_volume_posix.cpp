/*
 * Asks statfs for the folder's file system type and matches it against the list of local ones.
 */
#include <sys/vfs.h>

#include "platform/local_volume.h"

namespace lark::platform {

bool on_local_volume(const std::filesystem::path& folder) {
  struct statfs info {};
  if (::statfs(folder.c_str(), &info) != 0) return false;
  // Where f_type is a signed 32-bit field, widening 0x9123683E directly would give
  // 0xFFFFFFFF9123683E and miss the list.
  return is_local_linux_fs_type(static_cast<std::uint64_t>(static_cast<std::uint32_t>(info.f_type)));
}

}  // namespace lark::platform
