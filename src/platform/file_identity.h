#pragma once
// Which file a path names, independent of how the path is spelled: letter case and 8.3 short
// names on Windows, hard links, and symbolic links (followed) everywhere. Thread-safe.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace lark::platform {

// The volume and the file's number on it: st_dev and st_ino on POSIX; on Windows the volume
// serial number and the file id (128 bits where the file system gives one, else the 64-bit
// file index). Equal identities name the same file for as long as both exist.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t id_high = 0;
  std::uint64_t id_low = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Nothing when the path names no file or its identity cannot be read. On Windows the file (or
// folder) is opened without access rights and with every sharing mode, so nobody is blocked.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// True when both paths name one existing file; false when either cannot be identified.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace lark::platform
