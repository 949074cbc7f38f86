#pragma once
// An exclusive advisory lock on a lock file: around read-modify-write cycles on a shared file
// (the pulse files), and for a listener's whole run (one listener per agent). The lock is taken
// on a sibling file, never on the data file itself, so the data file can still be replaced
// whole by a rename while the lock is held, and readers that take no lock are never blocked.
//
// Each FileLock opens the lock file on a descriptor (handle) of its own, so the lock excludes
// other threads of this process as well as other processes. The system drops the lock when
// its holder ends, also by a crash. Not reentrant: a thread that already holds the lock on a
// file and acquires it again waits for itself forever.
//
// The lock covers one byte far beyond any content, so the lock file itself stays readable by
// everyone (Windows locks byte ranges against reads too): a holder may write a short text into
// it (its pid) for others to report.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace lark::platform {

// Whether a lock handed to a child (adopt_inherited) stays held after the parent has ended:
// on POSIX the child shares the locked description; on Windows the lock is the parent's.
bool inherited_lock_outlives_parent();

class FileLock {
 public:
  // Creates the lock file if missing (it is never removed: removing it would let two holders
  // lock two different files of the same name) and waits until the exclusive lock is held.
  // An error when the file cannot be opened or locked.
  static Result<FileLock> acquire(const std::filesystem::path& lock_file);

  // The same without waiting: nothing when someone else holds the lock right now.
  static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& lock_file);

  // Takes over a lock handle (descriptor) inherited from the parent process, which holds the
  // lock and hands its run over to us. An error unless the handle is open on lock_file itself
  // (same file, not merely the same name); on POSIX also unless the lock is held through it.
  // On Windows the lock stays the parent's: it holds as long as the parent lives. The adopted
  // handle is no longer inheritable.
  static Result<FileLock> adopt_inherited(std::intptr_t handle, const std::filesystem::path& lock_file);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock. An adopted one only closes its handle: the lock stays with the parent
  // (and on POSIX with everyone else who still has the shared descriptor open).
  ~FileLock();

  // Replaces the lock file's content with text. For the holder only.
  Status write_content(std::string_view text) const;

  // Taken over from the parent by adopt_inherited.
  bool adopted() const { return !owned_; }

  // The descriptor on POSIX, the HANDLE on Windows: for handing the lock to a child process.
  std::intptr_t native_handle() const { return handle_; }

 private:
  FileLock(std::intptr_t handle, bool owned) : handle_(handle), owned_(owned) {}
  std::intptr_t handle_;  // file descriptor on POSIX, HANDLE on Windows; -1 when moved from
  bool owned_ = true;     // false for a lock adopted from the parent
};

}  // namespace lark::platform
