#pragma once
// An exclusive advisory lock on a lock file, for read-modify-write cycles on a shared file
// (the pulse files). The lock is taken on a sibling file, never on the data file itself, so
// the data file can still be replaced whole by a rename while the lock is held, and readers
// that take no lock are never blocked.
//
// Each FileLock opens the lock file on a descriptor (handle) of its own, so the lock excludes
// other threads of this process as well as other processes. The system drops the lock when
// its holder ends, also by a crash. Not reentrant: a thread that already holds the lock on a
// file and acquires it again waits for itself forever.
#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace lark::platform {

class FileLock {
 public:
  // Creates the lock file if missing (it is never removed: removing it would let two holders
  // lock two different files of the same name) and waits until the exclusive lock is held.
  // An error when the file cannot be opened or locked.
  static Result<FileLock> acquire(const std::filesystem::path& lock_file);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock.
  ~FileLock();

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // file descriptor on POSIX, HANDLE on Windows; -1 when moved from
};

}  // namespace lark::platform
