#include <fcntl.h>
#include <sys/file.h>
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
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return make_error("cannot open lock file " + path_to_text_lossy(lock_file) + ": " +
                      last_error_text());
  }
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
