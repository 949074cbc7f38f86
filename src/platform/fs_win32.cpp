#include <windows.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/access_control.h"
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
  if (path.empty()) return {};
  // An existing folder keeps its own ACLs; something else in its place is an error.
  auto existing = [&](DWORD attributes) -> Status {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return make_error("cannot create " + path_to_text_lossy(path) + ": not a folder");
  };
  if (const DWORD attributes = GetFileAttributesW(path.c_str()); attributes != INVALID_FILE_ATTRIBUTES) {
    return existing(attributes);
  }
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path && parent != path.root_path()) {
    if (Status s = create_private_dirs(parent); !s) return s;
  }
  // A folder made with inherited ACLs would carry whatever the drive root grants (on C: that is
  // "Authenticated Users: Modify"); the protected DACL lets the user alone in.
  Result<Descriptor> descriptor = private_folder_descriptor();
  if (!descriptor) return descriptor.error();
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor->data(), FALSE};
  if (!CreateDirectoryW(path.c_str(), &security)) {
    Error failed = os_error("cannot create", path);
    // Another thread or process may have been first.
    if (const DWORD attributes = GetFileAttributesW(path.c_str()); attributes != INVALID_FILE_ATTRIBUTES) {
      return existing(attributes);
    }
    return failed;
  }
  return {};
}

namespace {

// Reads the entry's descriptor and whether anyone but the user, SYSTEM and Administrators
// may write it.
struct AccessReading {
  Descriptor descriptor;
  bool open_to_others = false;
};

Result<AccessReading> read_access(const std::filesystem::path& path) {
  Result<std::vector<unsigned char>> user = current_user_sid();
  if (!user) return user.error();
  Result<Descriptor> descriptor = read_descriptor(path);
  if (!descriptor) return descriptor.error();
  const bool open = others_may_write(descriptor->data(), user->data());
  return AccessReading{std::move(*descriptor), open};
}

// The owner of the entry must be the user, SYSTEM or Administrators; the error names it.
Status require_trusted_owner(const std::filesystem::path& path, const Descriptor& descriptor) {
  Result<std::vector<unsigned char>> user = current_user_sid();
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (user && GetSecurityDescriptorOwner(const_cast<unsigned char*>(descriptor.data()), &owner, &defaulted) &&
      owner != nullptr && is_trusted_sid(owner, user->data())) {
    return {};
  }
  return make_error(path_to_text_lossy(path) + " is owned by another user (" + owner_text(descriptor.data()) + ")");
}

}  // namespace

Status check_home_is_private(const std::filesystem::path& home) {
  const DWORD attributes = GetFileAttributesW(home.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return os_error("cannot inspect", home);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return make_error(path_to_text_lossy(home) + " is not a folder");
  Result<AccessReading> access = read_access(home);
  if (!access) return access.error();
  if (Status own = require_trusted_owner(home, access->descriptor); !own) return own;
  if (access->open_to_others) return make_error(path_to_text_lossy(home) + " can be written by other users");
  return {};
}

Status check_private_dir(const std::filesystem::path& dir) {
  const DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return os_error("cannot inspect", dir);
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return make_error(path_to_text_lossy(dir) + " is a link (reparse point), not a folder of its own");
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return make_error(path_to_text_lossy(dir) + " is not a folder");
  Result<AccessReading> access = read_access(dir);
  if (!access) return access.error();
  if (Status own = require_trusted_owner(dir, access->descriptor); !own) return own;
  if (access->open_to_others) return make_folder_private(dir);
  return {};
}

Status check_own_file(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return os_error("cannot inspect", path);
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return make_error(path_to_text_lossy(path) + " is a link");
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return make_error(path_to_text_lossy(path) + " is not a regular file");
  }
  Result<Descriptor> descriptor = read_descriptor(path);
  if (!descriptor) return descriptor.error();
  if (Status own = require_trusted_owner(path, *descriptor); !own) return own;
  return {};
}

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
