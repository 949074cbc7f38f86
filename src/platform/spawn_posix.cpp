#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "platform/console.h"
#include "platform/path_text.h"
#include "platform/spawn.h"

extern char** environ;

namespace lark::platform {

Result<int> spawn_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env,
                           const std::function<void()>& on_breakaway_refused, const SpawnExtras& extras) {
  const std::string program_text = program.native();
  std::vector<std::string> arg_storage;
  arg_storage.reserve(args.size() + 1);
  arg_storage.push_back(program_text);
  arg_storage.insert(arg_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  if (!env.empty()) {
    env_storage.reserve(env.size());
    for (const auto& [name, value] : env) env_storage.push_back(name + "=" + value);
    for (std::string& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int first_closed = 3;
  if (extras.inherited_handle) {
    // Also when it already is descriptor 3: a dup2 onto itself clears its close-on-exec mark.
    posix_spawn_file_actions_adddup2(&actions, static_cast<int>(*extras.inherited_handle), 3);
    first_closed = 4;
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Like the Windows handle list: the child gets our standard streams (and the one handle it
  // is meant to inherit) and nothing else, so a descriptor someone forgot to mark
  // close-on-exec does not outlive us in the successor.
  posix_spawn_file_actions_addclosefrom_np(&actions, first_closed);
#else
  (void)first_closed;
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The calling thread may block signals; the child starts with none blocked.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const unsigned caught_before = interrupts_caught();
  const int rc = ::posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(),
                               env.empty() ? environ : envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return make_error(fmt::format("posix_spawn failed (err={})", rc));
  if (extras.forward_interrupts) forward_interrupts_to(static_cast<std::uint32_t>(pid), caught_before);

  int status = 0;
  int wait_errno = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;  // a signal our handler caught (and passed on)
    wait_errno = errno;
    break;
  }
  if (extras.forward_interrupts) forward_interrupts_to(0, 0);
  if (wait_errno != 0) return make_error(fmt::format("waitpid failed (err={})", wait_errno));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::intptr_t handle_in_child(std::intptr_t) { return 3; }

}  // namespace lark::platform
