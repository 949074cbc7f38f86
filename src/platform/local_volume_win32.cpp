#include <windows.h>

#include <vector>

#include "platform/local_volume.h"

namespace lark::platform {

bool on_local_volume(const std::filesystem::path& folder) {
  // The volume's root ("C:\", a mount point, "\\server\share\"), which GetDriveTypeW asks about.
  std::vector<wchar_t> root(MAX_PATH + 1);
  if (!GetVolumePathNameW(folder.c_str(), root.data(), static_cast<DWORD>(root.size()))) return false;
  const UINT type = GetDriveTypeW(root.data());
  return type == DRIVE_FIXED || type == DRIVE_RAMDISK;
}

}  // namespace lark::platform
