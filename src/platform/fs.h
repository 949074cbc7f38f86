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

// Reads the whole file. Only a regular file is read, and the open never blocks: a FIFO or a
// folder in its place is an error, not a wait. Links are followed (the host's own files may be
// links). On Windows the file is opened with delete sharing, so a writer can still rename a new
// version over it while we read.
Result<std::string> read_file(const std::filesystem::path& path);

// Creates or truncates the file and writes the bytes. The file is private to the user (0600
// on POSIX whatever the umask; Windows keeps the folder's ACLs). A link, reparse point, FIFO
// or folder at the path is an error and is left as it is: nothing is written through it.
Status write_file(const std::filesystem::path& path, std::string_view bytes);

// Creates or empties the file and sets its modification time to now, which a watcher is told
// of. Set explicitly: NTFS moves no time, and sends no notice, for a truncation that leaves
// the size as it was (an empty marker emptied again). Checked like write_file.
Status write_empty_marker(const std::filesystem::path& path);

// Makes sure a file that another library then opens by name (SQLite) is never made with the
// umask's modes: on POSIX it is created empty when missing and made 0600, without following a
// link, and no descriptor is opened, so fcntl locks this process holds on the file stay in
// place. On Windows the folder's ACLs already keep it private, so nothing is created or opened
// there: only a reparse point, folder or device in the file's place is an error. An existing
// file keeps its content.
Status prepare_private_file(const std::filesystem::path& path);

// Creates the folder and its missing parents, private to the user (0700 on POSIX whatever the
// umask). An existing folder of ours is made 0700 too; one reached through a link is left as
// it is. On Windows each folder made gets a protected DACL that lets only the user, SYSTEM and
// Administrators in; existing ones keep theirs. An existing folder is success.
Status create_private_dirs(const std::filesystem::path& path);

// Checks that an existing vask home is safe to keep private files in: on POSIX it must be
// owned by this user and not writable by group or others; a link to it must be ours or root's.
// The error names the folder and what is wrong. On Windows the folder's owner must be the
// user, SYSTEM or Administrators and its DACL may let no one else write (a home outside the
// profile inherits "Authenticated Users: Modify" from the drive's root).
Status check_home_is_private(const std::filesystem::path& home);

// Checks a folder below the vask home that lark keeps files in. It must be a real folder (not a
// link or reparse point, not reached through one at its own name) owned by this user, and no
// one else may write it. A folder of ours that others could write is made private (0700 on
// POSIX); anything else is an error that names the folder and what is wrong. Its parents are
// not looked at: callers check the chain from the home down.
Status check_private_dir(const std::filesystem::path& dir);

// Checks that a file someone else's folder holds is the user's own: a regular file, not a link
// or reparse point, owned by this user (on Windows also SYSTEM or Administrators) and, on
// POSIX, with no other hard link, which could name a file of the user's kept elsewhere. The
// error names the file and what is wrong.
Status check_own_file(const std::filesystem::path& path);

// What is at a path, without following a link or reparse point.
enum class EntryKind { Missing, File, Directory, Link, Other };
EntryKind entry_kind(const std::filesystem::path& path);

// Renames from onto to, replacing an existing target.
Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Asks the system to flush the file's data to stable storage; best effort.
void flush_file(const std::filesystem::path& path);

}  // namespace lark::platform
