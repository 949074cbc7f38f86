#include <windows.h>

#include "platform/error.h"
#include "platform/file_lock.h"
#include "platform/path_text.h"

namespace lark::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE to_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// The locked byte: at 2^62, far past any content the file will ever hold, so reads and
// writes of the content are never refused by the lock. Older builds locked the whole range,
// which contains this byte, so both exclude each other.
OVERLAPPED locked_range() {
  OVERLAPPED range{};
  range.OffsetHigh = 0x40000000;
  return range;
}

Result<HANDLE> open_lock_file(const std::filesystem::path& lock_file) {
  HANDLE h = CreateFileW(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return os_error("cannot open lock file", lock_file);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(h);  // a link in its place: the reparse point itself was opened, not its target
    return make_error("cannot open lock file " + path_to_text_lossy(lock_file) + ": not a regular file");
  }
  return h;
}

Error lock_error(const std::filesystem::path& lock_file, DWORD err) {
  return make_error("cannot lock " + path_to_text_lossy(lock_file) + ": " + error_text(err));
}

std::optional<BY_HANDLE_FILE_INFORMATION> identity(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
  return info;
}

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

bool inherited_lock_outlives_parent() { return false; }

// LockFileEx locks belong to the handle, so two threads of one process that each open the lock
// file exclude each other, as two processes do.
Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_file) {
  auto h = open_lock_file(lock_file);
  if (!h) return h.error();
  OVERLAPPED range = locked_range();
  if (!LockFileEx(*h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &range)) {
    Error e = lock_error(lock_file, GetLastError());
    CloseHandle(*h);
    return e;
  }
  return FileLock(reinterpret_cast<std::intptr_t>(*h), true);
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& lock_file) {
  auto h = open_lock_file(lock_file);
  if (!h) return h.error();
  OVERLAPPED range = locked_range();
  if (LockFileEx(*h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
    return std::optional<FileLock>(FileLock(reinterpret_cast<std::intptr_t>(*h), true));
  }
  const DWORD err = GetLastError();
  CloseHandle(*h);
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::optional<FileLock>();
  return lock_error(lock_file, err);
}

// A lock belongs to the handle and the process that took it, so the child cannot take it over;
// it checks that the handle really is open on the lock file and keeps it open, while the
// parent, waiting for us, goes on holding the lock.
Result<FileLock> FileLock::adopt_inherited(std::intptr_t handle, const std::filesystem::path& lock_file) {
  const std::string name = path_to_text_lossy(lock_file);
  HANDLE h = to_handle(handle);
  if (handle == 0 || h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) {
    return make_error("no inherited lock for " + name);
  }
  const auto inherited = identity(h);
  HANDLE named_handle = CreateFileW(lock_file.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (named_handle == INVALID_HANDLE_VALUE) return make_error("no lock file " + name);
  const auto named = identity(named_handle);
  CloseHandle(named_handle);
  if (!inherited || !named || !same_file(*inherited, *named)) {
    return make_error("the inherited handle is not open on " + name);
  }
  SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);  // ours from now on, not for further children
  return FileLock(handle, false);
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_), owned_(other.owned_) { other.handle_ = -1; }

FileLock::~FileLock() {
  if (handle_ == -1) return;
  HANDLE h = to_handle(handle_);
  if (owned_) {
    OVERLAPPED range = locked_range();
    UnlockFileEx(h, 0, 1, 0, &range);  // closing releases it as well
  }
  CloseHandle(h);
}

Status FileLock::write_content(std::string_view text) const {
  HANDLE h = to_handle(handle_);
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) {
    return os_error("cannot write lock file");
  }
  DWORD written = 0;
  if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written != text.size()) {
    return os_error("cannot write lock file");
  }
  // The file's time says when the holder took the lock (a stop request older than that is
  // stale); NTFS may leave it as it was for a rewrite of the same length.
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  (void)SetFileTime(h, nullptr, nullptr, &now);  // only that judgement depends on it
  return {};
}

}  // namespace lark::platform
