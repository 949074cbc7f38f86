#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "platform/error.h"
#include "platform/process_start.h"

extern char** environ;

namespace lark::platform {
namespace {

// The file actions and attributes of one spawn, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Owns the child's end of a pipe until the child has its copy.
struct ChildEnd {
  int fd = -1;
  ~ChildEnd() {
    if (fd >= 0) ::close(fd);
  }
};

int connect_to_null(SpawnSetup& setup, int target) {
  return posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                          target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
}

// Connects the child's output descriptor target as the options say. For a pipe, ours gets
// the read end and child_end the write end, which the child receives as target. -1 when no
// pipe can be made (errno tells why), else what posix_spawn_file_actions_* returned.
int connect_output(SpawnSetup& setup, int target, ChildStream how, OutputPipe& ours, ChildEnd& child_end) {
  if (how == ChildStream::inherit) return 0;
  if (how == ChildStream::null) return connect_to_null(setup, target);
  int fds[2];
  // Close-on-exec, so that children other threads start meanwhile do not hold the write end
  // open (which would keep our read from ever seeing the end); dup2 clears it for our child.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  ours = OutputPipe(fds[0]);
  child_end.fd = fds[1];
  return posix_spawn_file_actions_adddup2(&setup.actions, fds[1], target);
}

int set_attributes(SpawnSetup& setup, const StartOptions& options) {
  short flags = POSIX_SPAWN_SETSIGMASK;
  // The calling thread may block signals; the child starts with none blocked.
  sigset_t none;
  sigemptyset(&none);
  int rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (rc == 0 && options.default_signals) {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    flags |= POSIX_SPAWN_SETSIGDEF;
  }
  if (rc == 0 && options.new_process_group) {
    rc = posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr, flags);
  return rc;
}

}  // namespace

void close_process_handle(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

std::intptr_t handle_in_child(std::intptr_t) { return 3; }

std::size_t OutputPipe::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(native_.get()), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;  // a read error ends the stream like its end does
  }
}

Result<ProcessExit> StartedProcess::wait() {
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0) {
    if (errno != EINTR) return make_error(fmt::format("waitpid failed (err={})", errno));
  }
  if (WIFEXITED(status)) return ProcessExit{WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return ProcessExit{-1, WTERMSIG(status)};
  return ProcessExit{};
}

Result<StartedProcess> start_process(const StartOptions& options) {
  StartedProcess started;
  SpawnSetup setup;
  ChildEnd out_end, err_end;
  int rc = options.in == ChildStream::inherit ? 0 : connect_to_null(setup, STDIN_FILENO);
  if (rc == 0) rc = connect_output(setup, STDOUT_FILENO, options.out, started.out, out_end);
  if (rc == 0) rc = connect_output(setup, STDERR_FILENO, options.err, started.err, err_end);
  if (rc < 0) return os_error("cannot create a pipe");
  int first_closed = 3;
  if (rc == 0 && options.inherited_handle) {
    // Also when it already is descriptor 3: a dup2 onto itself clears its close-on-exec mark.
    rc = posix_spawn_file_actions_adddup2(&setup.actions, static_cast<int>(*options.inherited_handle), 3);
    first_closed = 4;
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Like the Windows handle list: the child gets its standard streams (and the one handle it
  // is meant to inherit) and nothing else, so a descriptor someone forgot to mark
  // close-on-exec does not outlive us in the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, first_closed);
#else
  (void)first_closed;
#endif
  if (rc == 0 && options.cwd) rc = posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str());
  if (rc == 0) rc = set_attributes(setup, options);
  if (rc != 0) return os_error("cannot prepare the child", static_cast<unsigned long>(rc));

  std::vector<std::string> arg_storage;
  arg_storage.reserve(options.args.size() + 1);
  arg_storage.push_back(options.program.native());
  arg_storage.insert(arg_storage.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  const bool own_env = options.env && !options.env->empty();
  if (own_env) {
    env_storage.reserve(options.env->size());
    for (const auto& [name, value] : *options.env) env_storage.push_back(name + "=" + value);
    for (std::string& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  const auto spawn = options.search_path ? ::posix_spawnp : ::posix_spawn;
  rc = spawn(&pid, options.program.c_str(), &setup.actions, &setup.attr, argv.data(),
             own_env ? envp.data() : environ);
  if (rc != 0) return make_error(fmt::format("posix_spawn failed (err={})", rc));
  started.pid_ = static_cast<std::uint32_t>(pid);
  return started;
}

}  // namespace lark::platform
