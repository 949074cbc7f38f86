#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <thread>

#include "kit/captured_stream.h"
#include "kit/child_process.h"

extern char** environ;

namespace lark::platform {
namespace {

constexpr auto kDrainGrace = std::chrono::seconds(2);

void read_until_end(int fd, std::shared_ptr<CapturedStream> stream) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, stream->read_size()));
    if (n > 0) {
      stream->append(std::string_view(buf, static_cast<std::size_t>(n)));
      stream->after_read();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  stream->mark_closed();
}

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides) {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  for (const auto& [name, value] : overrides) {
    // An init-capture: clang before 16 cannot capture a structured binding by name.
    std::erase_if(entries, [&name = name](const std::string& entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
             entry[name.size()] == '=';
    });
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

void close_pair(int (&fds)[2]) {
  for (int& fd : fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace

// The child is reaped only when this object goes away: until then it stays a zombie once it
// has ended, which keeps its pid and process group id from being reused, so signalling the
// group can never reach a stranger.
struct ChildProcess::Impl {
  pid_t pid = -1;
  std::mutex mutex;
  std::condition_variable ended;
  bool exited = false;
  bool lost = false;  // someone else reaped the child; its ids may be reused
  int exit_code = -1;
  std::thread watcher;
  std::vector<std::thread> readers;
  std::vector<std::shared_ptr<CapturedStream>> streams;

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

  void wait_drained() {
    const auto deadline = std::chrono::steady_clock::now() + kDrainGrace;
    for (const auto& s : streams) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      s->wait_closed(std::max(left, std::chrono::milliseconds(0)));
    }
  }

  ~Impl() {
    if (pid > 0) {
      // Also ends what an already finished child left running in its group.
      signal_group(SIGKILL);
      if (watcher.joinable()) watcher.join();
      if (!lost) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
    }
    wait_drained();
    finish_readers(readers, streams);
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl, std::shared_ptr<CapturedStream> out,
                           std::shared_ptr<CapturedStream> err)
    : impl_(std::move(impl)), out_(std::move(out)), err_(std::move(err)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

Result<ChildProcess> ChildProcess::start(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         const ChildOptions& options) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(program, ec);
  const std::string program_text = ec ? program.native() : absolute.native();

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if ((options.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (options.capture_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    const int e = errno;
    close_pair(out_pipe);
    close_pair(err_pipe);
    return make_error(fmt::format("cannot start {}: pipe failed (err={})", program_text, e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.capture_stdout) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (options.capture_stderr) posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // A test runner that ignores these must not pass that on: interrupt() relies on SIGINT.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> arg_storage;
  arg_storage.push_back(program_text);
  arg_storage.insert(arg_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = child_environment(options.env_overrides);
  std::vector<char*> envp;
  for (std::string& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  for (int* fd : {&out_pipe[1], &err_pipe[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (rc != 0) {
    close_pair(out_pipe);
    close_pair(err_pipe);
    return make_error(fmt::format("cannot start {}: posix_spawn failed (err={})", program_text, rc));
  }

  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  std::shared_ptr<CapturedStream> out;
  std::shared_ptr<CapturedStream> err;
  if (options.capture_stdout && options.stdout_reader_gone) {
    ::close(out_pipe[0]);
  } else if (options.capture_stdout) {
    out = std::make_shared<CapturedStream>(options.stdout_read_pause);
    impl->streams.push_back(out);
    impl->readers.emplace_back(read_until_end, out_pipe[0], out);
  }
  if (options.capture_stderr) {
    err = std::make_shared<CapturedStream>();
    impl->streams.push_back(err);
    impl->readers.emplace_back(read_until_end, err_pipe[0], err);
  }
  Impl* raw = impl.get();
  impl->watcher = std::thread([raw] { raw->watch(); });
  return ChildProcess(std::move(impl), std::move(out), std::move(err));
}

std::uint32_t ChildProcess::pid() const { return impl_ ? static_cast<std::uint32_t>(impl_->pid) : 0; }

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (!impl_) return std::nullopt;
  int code;
  {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->ended.wait_for(lock, timeout, [this] { return impl_->exited; })) return std::nullopt;
    code = impl_->exit_code;
  }
  impl_->wait_drained();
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
  }
  return ::kill(static_cast<pid_t>(pid), number) == 0;
}

}  // namespace lark::platform
