#include <windows.h>

#include <cstring>

#include "platform/file_identity.h"

namespace lark::platform {

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  // No access rights are needed to read the identity; backup semantics lets folders open too.
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<FileIdentity> identity;
  // ReFS numbers files with 128 bits; the 64-bit index alone could name two files there.
  FILE_ID_INFO id{};
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id)) {
    std::uint64_t halves[2];
    static_assert(sizeof halves == sizeof id.FileId.Identifier);
    std::memcpy(halves, id.FileId.Identifier, sizeof halves);
    identity = FileIdentity{id.VolumeSerialNumber, halves[1], halves[0]};
  } else if (GetFileInformationByHandle(h, &info)) {
    identity = FileIdentity{info.dwVolumeSerialNumber, 0,
                            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  }
  CloseHandle(h);
  return identity;
}

}  // namespace lark::platform
