/*
 * Gives the tests POSIX file modes, the umask, FIFOs, owner changes and a temporary user. TempUser
 * runs useradd and userdel through find_tool and run_tool, and its uid and gid are of the kind
 * exec_as_user switches to. A non-empty name_ marks the one object that must delete the user.
 */
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "kit/os_user.h"
#include "platform/error.h"
#include "platform/process_start.h"

namespace lark::testing {
namespace {

// Runs a system tool with an argument vector (never a shell), its output dropped, and gives its
// exit status; -1 when it cannot be run or a signal ends it.
int run_tool(const std::vector<std::string>& argv) {
  platform::StartOptions options;
  options.program = argv.at(0);
  options.args.assign(argv.begin() + 1, argv.end());
  options.out = platform::ChildStream::null;
  options.err = platform::ChildStream::null;
  Result<platform::StartedProcess> started = platform::start_process(options);
  if (!started) return -1;
  Result<platform::ProcessExit> exit = started->wait();
  // The exit code counts only when no signal ended the tool, so callers can test for 0 alone.
  return exit && exit->signal == 0 ? exit->code : -1;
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
  // Drops the file type bits: 0100600, a regular file, gives 0600.
  return static_cast<unsigned>(st.st_mode & 07777);
}

ScopedUmask::ScopedUmask(unsigned mask) { old_ = static_cast<unsigned>(::umask(static_cast<mode_t>(mask))); }

ScopedUmask::~ScopedUmask() {
  if (old_) ::umask(static_cast<mode_t>(*old_));
}

bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

void release_fifo_reader(const std::filesystem::path& path) {
  // O_NONBLOCK makes the open fail at once when nobody reads; otherwise opening and closing lets a
  // blocked reader go on to end of file.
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
  // userdel is checked before the user is made, since the destructor needs it to remove the user.
  if (useradd.empty() || find_tool("userdel").empty()) {
    why_not = "useradd/userdel not found";
    return std::nullopt;
  }
  static std::atomic<unsigned> counter{0};
  // The pid and a counter keep names apart: pid 1234567 gives lkt34567x0, then lkt34567x1.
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
  // A moved-from string may keep its text, and then both destructors would run userdel.
  other.name_.clear();
}

TempUser::~TempUser() {
  if (name_.empty()) return;
  if (const std::string userdel = find_tool("userdel"); !userdel.empty()) (void)run_tool({userdel, name_});
}

std::string exec_as_user(std::uint32_t uid, std::uint32_t gid, const std::vector<std::string>& argv) {
  if (argv.empty()) return "no program given";
  // The order matters: setgroups and setgid need root's rights, which setuid to an ordinary user
  // gives up for good.
  if (::setgroups(0, nullptr) != 0) return "setgroups: " + platform::last_error_text();
  if (::setgid(gid) != 0) return "setgid: " + platform::last_error_text();
  if (::setuid(uid) != 0) return "setuid: " + platform::last_error_text();
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // execv finds the end of the arguments by this null pointer.
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  return "execv " + argv[0] + ": " + platform::last_error_text();
}

}  // namespace lark::testing
