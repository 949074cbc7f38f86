#include <windows.h>

#include "platform/file_lock.h"
#include "platform/path_text.h"
#include "platform/win32_text.h"

namespace lark::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE to_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

// LockFileEx locks belong to the handle, so two threads of one process that each open the lock
// file exclude each other, as two processes do. The whole possible range is locked; the file
// itself stays empty.
Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_file) {
  HANDLE h = CreateFileW(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return make_error("cannot open lock file " + path_to_text_lossy(lock_file) + ": " +
                      win32::error_text(GetLastError()));
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(h);  // a link in its place: the reparse point itself was opened, not its target
    return make_error("cannot open lock file " + path_to_text_lossy(lock_file) + ": not a regular file");
  }
  OVERLAPPED range{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &range)) {
    Error e = make_error("cannot lock " + path_to_text_lossy(lock_file) + ": " +
                         win32::error_text(GetLastError()));
    CloseHandle(h);
    return e;
  }
  return FileLock(reinterpret_cast<std::intptr_t>(h));
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock::~FileLock() {
  if (handle_ == -1) return;
  HANDLE h = to_handle(handle_);
  OVERLAPPED range{};
  UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &range);  // closing releases it as well
  CloseHandle(h);
}

}  // namespace lark::platform
