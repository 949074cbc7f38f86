#pragma once
// File operations whose portable std::filesystem forms fall short on one platform: mingw's
// last_write_time has whole-second resolution, its rename does not replace, and files the CRT
// opens block a rename over them on Windows. Thread-safe.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lark::platform {

// Last-write time in nanoseconds since 1970 at the file system's full resolution, or nothing.
std::optional<std::int64_t> modification_time_ns(const std::filesystem::path& path);

// What the file system says about a file without opening it: enough to notice a change.
struct FileStamp {
  std::int64_t mtime_ns = 0;
  std::uint64_t size = 0;
  std::uint64_t file_id = 0;  // inode on POSIX; 0 on Windows, where it would need an open
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// True where a file that some handle holds open cannot be removed or replaced (Windows, for
// files opened without delete sharing, as SQLite opens its databases). Callers that would
// keep a file open between operations do not, there.
bool open_files_block_removal();

// Reads the whole file. On Windows the file is opened with delete sharing, so a writer can
// still rename a new version over it while we read.
Result<std::string> read_file(const std::filesystem::path& path);

// Creates or truncates the file and writes the bytes.
Status write_file(const std::filesystem::path& path, std::string_view bytes);

// Renames from onto to, replacing an existing target.
Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Asks the system to flush the file's data to stable storage; best effort.
void flush_file(const std::filesystem::path& path);

}  // namespace lark::platform
