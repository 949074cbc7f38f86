#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kit/captured_stream.h"
#include "kit/child_environment.h"
#include "kit/child_process.h"

extern char** environ;

namespace lark::platform {

std::vector<std::pair<std::string, std::string>> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;  // not a variable; execve would pass it, we do not
    pairs.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [name, value] : overrides) {
    // An init-capture: clang before 16 cannot capture a structured binding by name.
    std::erase_if(pairs, [&name = name](const auto& p) { return p.first == name; });
    if (value) pairs.emplace_back(name, *value);
  }
  return pairs;
}

// The child is reaped only when this object goes away: until then it stays a zombie once it
// has ended, which keeps its pid and process group id from being reused, so signalling the
// group can never reach a stranger.
struct ChildProcess::Impl {
  StartedProcess process;
  pid_t pid = -1;
  std::mutex mutex;
  std::condition_variable ended;
  bool exited = false;
  bool lost = false;  // someone else reaped the child; its ids may be reused
  int exit_code = -1;
  std::thread watcher;

  explicit Impl(StartedProcess started)
      : process(std::move(started)), pid(static_cast<pid_t>(process.pid())), watcher([this] { watch(); }) {}

  void watch() {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    std::lock_guard lock(mutex);
    exited = true;
    if (r != 0) {
      lost = true;
    } else if (info.si_code == CLD_EXITED) {
      exit_code = info.si_status;
    } else {
      exit_code = 128 + info.si_status;
    }
    ended.notify_all();
  }

  void signal_group(int sig) {
    std::lock_guard lock(mutex);
    if (pid > 0 && !lost) ::kill(-pid, sig);
  }

  ~Impl() {
    // Also ends what an already finished child left running in its group.
    signal_group(SIGKILL);
    if (watcher.joinable()) watcher.join();
    if (!lost) (void)process.wait();  // reaps; an error means someone else already did
  }
};

void ChildProcess::ImplDeleter::operator()(Impl* impl) const { delete impl; }

ChildProcess::ImplPtr ChildProcess::watch(StartedProcess started) { return ImplPtr(new Impl(std::move(started))); }

std::uint32_t ChildProcess::pid() const { return impl_ ? static_cast<std::uint32_t>(impl_->pid) : 0; }

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (!impl_) return std::nullopt;
  int code;
  {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->ended.wait_for(lock, timeout, [this] { return impl_->exited; })) return std::nullopt;
    code = impl_->exit_code;
  }
  output_->wait_drained();
  return code;
}

void ChildProcess::kill() {
  if (impl_) impl_->signal_group(SIGKILL);
}

void ChildProcess::interrupt() {
  if (impl_) impl_->signal_group(SIGINT);
}

bool send_signal(std::uint32_t pid, Signal signal) {
  int number = SIGKILL;
  switch (signal) {
    case Signal::Interrupt: number = SIGINT; break;
    case Signal::Terminate: number = SIGTERM; break;
    case Signal::HangUp: number = SIGHUP; break;
    case Signal::Kill: number = SIGKILL; break;
    case Signal::Stop: number = SIGSTOP; break;
    case Signal::Continue: number = SIGCONT; break;
  }
  return ::kill(static_cast<pid_t>(pid), number) == 0;
}

bool kill_alone(std::uint32_t pid) { return send_signal(pid, Signal::Kill); }

}  // namespace lark::platform
