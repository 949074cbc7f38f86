#include <windows.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/replace_retry.h"
#include "platform/win32_text.h"

namespace lark::platform {
namespace {

// 100 ns ticks between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDelta = 116444736000000000LL;

// Handles are opened with every sharing mode, so readers never block a writer's rename.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens a file of ours for writing at offset 0, creating it when missing. The reparse point
// itself is opened, never its target, and then refused, as is a folder: nothing is written
// through a link.
Result<HANDLE> open_own_file(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return os_error("cannot create", path);
  BY_HANDLE_FILE_INFORMATION info;
  const bool plain = GetFileInformationByHandle(h, &info) &&
                     (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
                     GetFileType(h) == FILE_TYPE_DISK;
  if (!plain) {
    CloseHandle(h);
    return make_error("cannot create " + path_to_text_lossy(path) + ": not a regular file");
  }
  return h;
}

}  // namespace

std::optional<std::int64_t> modification_time_ns(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  const std::int64_t ticks = (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                             data.ftLastWriteTime.dwLowDateTime;
  return (ticks - kEpochDelta) * 100;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  const std::int64_t ticks = (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                             data.ftLastWriteTime.dwLowDateTime;
  const std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return FileStamp{(ticks - kEpochDelta) * 100, size, 0};
}

bool open_files_block_removal() { return true; }

Result<std::string> read_file(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return os_error("cannot open", path);
  if (GetFileType(h) != FILE_TYPE_DISK) {  // a pipe or device would make the read wait
    CloseHandle(h);
    return make_error("cannot read " + path_to_text_lossy(path) + ": not a regular file");
  }
  std::string data;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      Error e = os_error("cannot read", path);
      CloseHandle(h);
      return e;
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  CloseHandle(h);
  return data;
}

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
  Result<HANDLE> opened = open_own_file(path);
  if (!opened) return opened.error();
  HANDLE h = *opened;
  if (!SetEndOfFile(h)) {  // truncates: the handle is at offset 0
    Error e = os_error("cannot truncate", path);
    CloseHandle(h);
    return e;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 30));
    if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) {
      Error e = os_error("cannot write", path);
      CloseHandle(h);
      return e;
    }
    done += n;
  }
  CloseHandle(h);
  return {};
}

Status write_empty_marker(const std::filesystem::path& path) {
  Result<HANDLE> opened = open_own_file(path);
  if (!opened) return opened.error();
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  if (!SetEndOfFile(*opened) || !SetFileTime(*opened, nullptr, nullptr, &now)) {
    Error e = os_error("cannot set the time of", path);
    CloseHandle(*opened);
    return e;
  }
  CloseHandle(*opened);
  return {};
}

Status prepare_private_file(const std::filesystem::path& path) {
  // Opening the file here, even briefly, races SQLite's own handles: a connection in another
  // thread that deletes a side file at its last close finds it delete-pending or recreated
  // empty, and a fresh database then loses its schema. Checking the entry is enough.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return {};
    return os_error("cannot inspect", path);
  }
  if ((attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return make_error("cannot create " + path_to_text_lossy(path) + ": not a regular file");
  }
  return {};
}

Status create_private_dirs(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec && !std::filesystem::is_directory(path)) {  // another thread may have made it meanwhile
    return make_error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  }
  return {};
}

Status check_home_is_private(const std::filesystem::path&) { return {}; }

EntryKind entry_kind(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::Missing;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryKind::Link;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::Directory;
  return EntryKind::File;
}

namespace {

// FILE_RENAME_INFO as Windows 10 1607 and later read it for FileRenameInfoEx: the flags take
// the place of ReplaceIfExists. The SDK headers hide both behind a newer _WIN32_WINNT.
struct RenameInfoEx {
  DWORD flags;
  HANDLE root_directory;
  DWORD file_name_length;  // bytes
  WCHAR file_name[1];
};
static_assert(offsetof(RenameInfoEx, file_name) == offsetof(FILE_RENAME_INFO, FileName));
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

// The target as a full path in the "\\?\" form the rename information takes as it stands.
std::wstring full_verbatim_path(const std::filesystem::path& path) {
  const std::wstring& given = path.native();
  DWORD size = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  if (size == 0) return {};
  std::wstring full(size, L'\0');
  size = GetFullPathNameW(given.c_str(), size, full.data(), nullptr);
  if (size == 0 || size >= full.size()) return {};
  full.resize(size);
  if (full.rfind(L"\\\\?\\", 0) == 0) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The POSIX-semantics rename: the name moves even while others hold the old target open with
// delete sharing, who keep reading the old content. False with the error set when refused;
// ERROR_INVALID_PARAMETER or a relative where the system or the file system lacks it.
bool posix_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::wstring target = full_verbatim_path(to);
  if (target.empty()) return false;
  HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::size_t name_bytes = target.size() * sizeof(WCHAR);
  std::vector<unsigned char> storage(sizeof(RenameInfoEx) + name_bytes);
  auto* info = reinterpret_cast<RenameInfoEx*>(storage.data());
  info->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->root_directory = nullptr;
  info->file_name_length = static_cast<DWORD>(name_bytes);
  std::memcpy(info->file_name, target.data(), name_bytes);
  const BOOL ok = SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(storage.size()));
  const DWORD err = GetLastError();
  CloseHandle(h);
  SetLastError(err);
  return ok != 0;
}

bool posix_rename_unsupported(DWORD err) {
  return err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION ||
         err == ERROR_CALL_NOT_IMPLEMENTED;
}

// Refusals that end when whoever holds the target (or the temporary) lets go.
bool held_open(DWORD err) {
  return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
}

}  // namespace

Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  DWORD err = 0;
  const AttemptOutcome outcome = retry_with_backoff([&] {
    if (posix_rename(from, to)) return AttemptOutcome::Done;
    err = GetLastError();
    // Support differs per volume (FAT has none), so every replace asks again.
    if (!posix_rename_unsupported(err)) return held_open(err) ? AttemptOutcome::Transient : AttemptOutcome::Failed;
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return AttemptOutcome::Done;
    err = GetLastError();
    return held_open(err) ? AttemptOutcome::Transient : AttemptOutcome::Failed;
  });
  if (outcome == AttemptOutcome::Done) return {};
  SetLastError(err);
  return os_error("cannot rename onto", to);
}

void flush_file(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  FlushFileBuffers(h);
  CloseHandle(h);
}

}  // namespace lark::platform
