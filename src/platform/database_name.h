#pragma once
// How SQLite is given a database file. Its default Windows VFS stops near MAX_PATH (260
// characters), which nested perches of long agent ids pass, and the system's long-path switch
// may be off; so on Windows a long path goes in the extended-length form ("\\?\C:\...",
// "\\?\UNC\server\share\...") through SQLite's "win32-longpath" VFS, which takes such names.
// Short paths, and every path on POSIX, are given as they are to the default VFS.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace lark::platform {

struct DatabaseName {
  std::string file;            // UTF-8, as sqlite3_open_v2 takes it
  const char* vfs = nullptr;  // nothing: SQLite's default
};

DatabaseName database_name(const std::filesystem::path& file);

// Beyond this many characters a path (plus SQLite's "-journal", "-wal" and "-shm" side files)
// no longer fits the classic limit.
inline constexpr std::size_t kClassicPathLimit = 240;

// The extended-length form of an absolute Windows path text with backslashes: "\\?\" before a
// drive path, "\\?\UNC\" instead of the two backslashes of a network path; a text already in
// that form (or a device path "\\.\") stays as it is. Portable text work, tested everywhere.
std::string extended_length_text(std::string_view absolute);

}  // namespace lark::platform
