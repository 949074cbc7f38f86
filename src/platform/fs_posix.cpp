#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/error.h"
#include "platform/fs.h"

namespace lark::platform {
namespace {

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The entry described by st must belong to this user; the error names it and its owner.
Status require_own(const std::filesystem::path& path, const struct stat& st) {
  if (st.st_uid == ::geteuid()) return {};
  return make_error(path.string() + " is owned by another user (uid " + std::to_string(st.st_uid) + ")");
}

// Opens a file of ours for writing without following a link and without blocking on a FIFO,
// creating it when missing; it must be a regular file, and it is left with mode 0600 (a new
// file's mode passes through the umask, an old one may predate private modes).
Result<int> open_private_file(const std::filesystem::path& path, int extra_flags) {
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | extra_flags, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return make_error("cannot create " + path.string() + ": it is a link");
    return os_error("cannot create", path);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return make_error("cannot create " + path.string() + ": not a regular file");
  }
  if ((st.st_mode & 07777) != 0600 && st.st_uid == ::geteuid() && ::fchmod(fd, 0600) != 0) {
    Error e = os_error("cannot make private", path);
    ::close(fd);
    return e;
  }
  return fd;
}

// Sets 0700 on a folder of ours, opened without following a link: a link stays as it is.
Status make_dir_private(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return {};  // left alone
    return os_error("cannot open folder", path);
  }
  struct stat st;
  Status result;
  if (::fstat(fd, &st) != 0) {
    result = os_error("cannot inspect", path);
  } else if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    result = os_error("cannot make private", path);
  }
  ::close(fd);
  return result;
}

// Creates the folder and its missing parents with 0700. Folders that already exist, parents
// above a home included, are not ours to tighten and stay as they are.
Status create_missing_dirs(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return os_error("cannot inspect", path);
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (Status s = create_missing_dirs(parent); !s) return s;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};  // another thread or process was first
    return os_error("cannot create", path);
  }
  return make_dir_private(path);  // the umask may have taken bits from the 0700
}

}  // namespace

std::optional<std::int64_t> modification_time_ns(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)};
}

bool open_files_block_removal() { return false; }

Result<std::string> read_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return os_error("cannot open", path);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return make_error("cannot read " + path.string() + ": not a regular file");
  }
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = os_error("cannot read", path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
  Result<int> opened = open_private_file(path, O_TRUNC);
  if (!opened) return opened.error();
  const int fd = *opened;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = os_error("cannot write", path);
      ::close(fd);
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return os_error("cannot close", path);
  return {};
}

Status write_empty_marker(const std::filesystem::path& path) {
  Result<int> opened = open_private_file(path, O_TRUNC);
  if (!opened) return opened.error();
  const int fd = *opened;
  if (::futimens(fd, nullptr) != 0) {
    Error e = os_error("cannot set the time of", path);
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return os_error("cannot close", path);
  return {};
}

Status prepare_private_file(const std::filesystem::path& path) {
  // No descriptor is opened: closing one would drop every fcntl lock this process holds on the
  // file, and SQLite connections of this process may hold some. mknod makes a regular file
  // without opening it and, like lstat, never follows a link.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return os_error("cannot inspect", path);
    if (::mknod(path.c_str(), S_IFREG | 0600, 0) != 0 && errno != EEXIST) return os_error("cannot create", path);
    if (::lstat(path.c_str(), &st) != 0) return os_error("cannot inspect", path);
  }
  if (S_ISLNK(st.st_mode)) return make_error("cannot create " + path.string() + ": it is a link");
  if (!S_ISREG(st.st_mode)) return make_error("cannot create " + path.string() + ": not a regular file");
  if ((st.st_mode & 07777) != 0600 && st.st_uid == ::geteuid() && ::chmod(path.c_str(), 0600) != 0) {
    return os_error("cannot make private", path);
  }
  return {};
}

Status create_private_dirs(const std::filesystem::path& path) {
  if (path.empty()) return {};
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    // Private already, or not ours to tighten: nothing to open. This runs on every delivery.
    if (S_ISDIR(st.st_mode) && ((st.st_mode & 07777) == 0700 || st.st_uid != ::geteuid())) return {};
    return make_dir_private(path);
  }
  if (errno != ENOENT) return os_error("cannot inspect", path);
  return create_missing_dirs(path);
}

Status check_home_is_private(const std::filesystem::path& home) {
  struct stat link;
  if (::lstat(home.c_str(), &link) != 0) return os_error("cannot inspect", home);
  const uid_t me = ::geteuid();
  if (S_ISLNK(link.st_mode) && link.st_uid != me && link.st_uid != 0) {
    return make_error(home.string() + " is a link owned by another user (uid " +
                      std::to_string(link.st_uid) + ")");
  }
  struct stat st;
  if (::stat(home.c_str(), &st) != 0) return os_error("cannot inspect", home);
  if (!S_ISDIR(st.st_mode)) return make_error(home.string() + " is not a folder");
  if (Status own = require_own(home, st); !own) return own;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return make_error(home.string() + " can be written by other users (mode " +
                      mode_text(st.st_mode) + ")");
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(home.c_str(), 0700) != 0) {
    return os_error("cannot make private", home);
  }
  return {};
}

Status check_private_dir(const std::filesystem::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return os_error("cannot inspect", dir);
  if (S_ISLNK(st.st_mode)) return make_error(dir.string() + " is a link, not a folder of its own");
  if (!S_ISDIR(st.st_mode)) return make_error(dir.string() + " is not a folder");
  if (Status own = require_own(dir, st); !own) return own;
  if ((st.st_mode & 07777) != 0700) return make_dir_private(dir);
  return {};
}

Status check_own_file(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return os_error("cannot inspect", path);
  if (S_ISLNK(st.st_mode)) return make_error(path.string() + " is a link");
  if (!S_ISREG(st.st_mode)) return make_error(path.string() + " is not a regular file");
  if (Status own = require_own(path, st); !own) return own;
  if (st.st_nlink != 1) return make_error(path.string() + " has other hard links");
  return {};
}

EntryKind entry_kind(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return EntryKind::Missing;
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  return EntryKind::Other;
}

Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error("cannot rename onto", to);
  return {};
}

void flush_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fdatasync(fd);
  ::close(fd);
}

}  // namespace lark::platform
