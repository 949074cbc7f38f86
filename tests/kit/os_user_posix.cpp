#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "kit/os_user.h"

namespace lark::testing {
namespace {

// Runs a system tool with an argument vector (never a shell) and gives its exit status.
int run_tool(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The tool's full path, or empty when it is not installed.
std::string find_tool(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/"}) {
    std::string full = std::string(dir) + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

}  // namespace

std::optional<unsigned> entry_mode(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 07777);
}

ScopedUmask::ScopedUmask(unsigned mask) { old_ = static_cast<unsigned>(::umask(static_cast<mode_t>(mask))); }

ScopedUmask::~ScopedUmask() {
  if (old_) ::umask(static_cast<mode_t>(*old_));
}

bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

void release_fifo_reader(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
}

bool change_owner(const std::filesystem::path& path, std::uint32_t uid, std::uint32_t gid) {
  return ::lchown(path.c_str(), uid, gid) == 0;
}

bool running_as_root() { return ::geteuid() == 0; }

std::optional<TempUser> TempUser::create(std::string& why_not) {
  if (!running_as_root()) {
    why_not = "creating a second user needs root";
    return std::nullopt;
  }
  const std::string useradd = find_tool("useradd");
  if (useradd.empty() || find_tool("userdel").empty()) {
    why_not = "useradd/userdel not found";
    return std::nullopt;
  }
  static std::atomic<unsigned> counter{0};
  const std::string name = "lkt" + std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
  if (run_tool({useradd, "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name}) != 0) {
    why_not = "useradd failed for " + name;
    return std::nullopt;
  }
  const passwd* pw = ::getpwnam(name.c_str());
  if (pw == nullptr) {
    why_not = "the new user " + name + " cannot be looked up";
    return std::nullopt;
  }
  return TempUser(name, pw->pw_uid, pw->pw_gid);
}

TempUser::TempUser(TempUser&& other) noexcept
    : name_(std::move(other.name_)), uid_(other.uid_), gid_(other.gid_) {
  other.name_.clear();
}

TempUser::~TempUser() {
  if (name_.empty()) return;
  if (const std::string userdel = find_tool("userdel"); !userdel.empty()) (void)run_tool({userdel, name_});
}

std::string exec_as_user(std::uint32_t uid, std::uint32_t gid, const std::vector<std::string>& argv) {
  if (argv.empty()) return "no program given";
  if (::setgroups(0, nullptr) != 0) return std::string("setgroups: ") + std::strerror(errno);
  if (::setgid(gid) != 0) return std::string("setgid: ") + std::strerror(errno);
  if (::setuid(uid) != 0) return std::string("setuid: ") + std::strerror(errno);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  return std::string("execv ") + argv[0] + ": " + std::strerror(errno);
}

}  // namespace lark::testing
