#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/file_lock.h"
#include "platform/path_text.h"

namespace lark::platform {

// flock() rather than fcntl() locks: flock locks belong to the open file description, so two
// threads of one process that each open the lock file exclude each other; fcntl locks belong
// to the process and would let every thread of it in at once.
Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_file) {
  // Private like every file of ours, never through a link, and never a FIFO's endless open.
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    return make_error("cannot open lock file " + path_to_text_lossy(lock_file) + ": " +
                      last_error_text());
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return make_error("cannot open lock file " + path_to_text_lossy(lock_file) + ": not a regular file");
  }
  if ((st.st_mode & 07777) != 0600 && st.st_uid == ::geteuid()) (void)::fchmod(fd, 0600);  // best effort: the lock works either way
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    Error e = make_error("cannot lock " + path_to_text_lossy(lock_file) + ": " + last_error_text());
    ::close(fd);
    return e;
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock::~FileLock() {
  if (handle_ < 0) return;
  const int fd = static_cast<int>(handle_);
  (void)::flock(fd, LOCK_UN);  // closing releases it as well; unlocking first is explicit
  ::close(fd);
}

}  // namespace lark::platform
