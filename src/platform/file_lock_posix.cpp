#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/file_lock.h"
#include "platform/path_text.h"

namespace lark::platform {
namespace {

Result<int> open_lock_file(const std::filesystem::path& lock_file) {
  // Private like every file of ours, never through a link, and never a FIFO's endless open.
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    return os_error("cannot open lock file", lock_file);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return make_error("cannot open lock file " + path_to_text_lossy(lock_file) + ": not a regular file");
  }
  if ((st.st_mode & 07777) != 0600 && st.st_uid == ::geteuid()) (void)::fchmod(fd, 0600);  // best effort: the lock works either way
  return fd;
}

Error lock_error(const std::filesystem::path& lock_file) {
  return os_error("cannot lock", lock_file);
}

// 0 when locked, EWOULDBLOCK when held elsewhere (non-blocking only), another errno otherwise.
int lock_fd(int fd, bool wait) {
  while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EINTR) continue;
    return errno;
  }
  return 0;
}

}  // namespace

bool inherited_lock_outlives_parent() { return true; }

// flock() rather than fcntl() locks: flock locks belong to the open file description, so two
// threads of one process that each open the lock file exclude each other; fcntl locks belong
// to the process and would let every thread of it in at once. A child that inherits the
// descriptor shares the description, and so the lock: it keeps holding when the parent dies.
Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_file) {
  auto fd = open_lock_file(lock_file);
  if (!fd) return fd.error();
  if (lock_fd(*fd, true) != 0) {
    Error e = lock_error(lock_file);
    ::close(*fd);
    return e;
  }
  return FileLock(*fd, true);
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& lock_file) {
  auto fd = open_lock_file(lock_file);
  if (!fd) return fd.error();
  const int rc = lock_fd(*fd, false);
  if (rc == 0) return std::optional<FileLock>(FileLock(*fd, true));
  Error e = lock_error(lock_file);
  ::close(*fd);
  if (rc == EWOULDBLOCK) return std::optional<FileLock>();
  return e;
}

Result<FileLock> FileLock::adopt_inherited(std::intptr_t handle, const std::filesystem::path& lock_file) {
  const std::string name = path_to_text_lossy(lock_file);
  if (handle < 0 || handle > 0x7fffffff) return make_error("no inherited lock for " + name);
  const int fd = static_cast<int>(handle);
  struct stat inherited {};
  struct stat named {};
  if (::fstat(fd, &inherited) != 0) return os_error("no inherited lock for", lock_file);
  if (::stat(lock_file.c_str(), &named) != 0 || inherited.st_dev != named.st_dev ||
      inherited.st_ino != named.st_ino) {
    return make_error("the inherited descriptor is not open on " + name);
  }
  // Locking again through the same open file description succeeds at once; anything else
  // means the descriptor was opened afresh and someone else holds the lock.
  if (lock_fd(fd, false) != 0) return make_error("the inherited descriptor does not hold the lock on " + name);
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);  // ours from now on, not for further children
  // Not owned: unlocking would unlock the shared description for the parent as well. Closing
  // alone leaves the lock with whoever still has the description open.
  return FileLock(fd, false);
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_), owned_(other.owned_) { other.handle_ = -1; }

FileLock::~FileLock() {
  if (handle_ < 0) return;
  const int fd = static_cast<int>(handle_);
  if (owned_) (void)::flock(fd, LOCK_UN);  // closing the last descriptor releases it as well
  ::close(fd);
}

Status FileLock::write_content(std::string_view text) const {
  const int fd = static_cast<int>(handle_);
  if (::ftruncate(fd, 0) != 0) return os_error("cannot write lock file");
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("cannot write lock file");
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace lark::platform
