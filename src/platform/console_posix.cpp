#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/console.h"
#include "platform/error.h"
#include "platform/posix_interrupt_pipe.h"

namespace lark::platform {
namespace {

bool write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};
std::atomic<pid_t> g_forward_pid{0};
std::atomic<int> g_last_signal{0};
std::atomic<unsigned> g_caught{0};
std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<unsigned>::is_always_lock_free);

// Only async-signal-safe steps: lock-free atomics, write() and kill().
void on_interrupt(int signal_number) {
  const int saved_errno = errno;
  g_last_signal.store(signal_number);
  g_caught.fetch_add(1);
  std::atomic<bool>* flag = g_interrupt_flag.load();
  if (flag != nullptr) flag->store(true, std::memory_order_seq_cst);
  // Non-blocking: a full pipe already wakes the wait.
  if (const int wake = g_wake_write.load(); wake >= 0) (void)!::write(wake, "!", 1);
  if (const pid_t child = g_forward_pid.load(); child > 0) (void)::kill(child, signal_number);
  errno = saved_errno;
}

}  // namespace

bool write_stdout_raw(std::string_view text) { return write_all(STDOUT_FILENO, text); }
bool write_stderr_raw(std::string_view text) { return write_all(STDERR_FILENO, text); }

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void prepare_process() {
  // A reader that has gone away must not kill us with SIGPIPE; the write reports the failure.
  ::signal(SIGPIPE, SIG_IGN);
}

bool has_console_window() {
  return ::isatty(STDIN_FILENO) == 1 || ::isatty(STDOUT_FILENO) == 1 || ::isatty(STDERR_FILENO) == 1;
}

bool console_attached() { return has_console_window(); }

Result<std::string> read_standard_input() {
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No standard input at all (the descriptor is closed) reads as empty, as on Windows.
      if (errno == EBADF) return data;
      return os_error("cannot read standard input");
    }
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

bool install_interrupt_handler(std::atomic<bool>* flag) {
  static std::once_flag once;
  bool installed = false;
  std::call_once(once, [&] {
    g_interrupt_flag.store(flag);
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
      g_wake_read.store(ends[0]);
      g_wake_write.store(ends[1]);
    }
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    // A hang-up (the terminal closed) ends the run as tidily as a termination request, instead
    // of killing it with its ready file and registry row left behind.
    const bool a = ::sigaction(SIGINT, &sa, nullptr) == 0;
    const bool b = ::sigaction(SIGTERM, &sa, nullptr) == 0;
    const bool c = ::sigaction(SIGHUP, &sa, nullptr) == 0;
    installed = a && b && c;
  });
  return installed;
}

void forward_interrupts_to(std::uint32_t pid, unsigned since) {
  g_forward_pid.store(static_cast<pid_t>(pid));
  if (pid == 0 || g_caught.load() == since) return;
  // Caught before the handler knew the child: pass the last one on now. Should the handler
  // run at this moment too, the child hears it twice, which ends it the same way.
  if (const int signal_number = g_last_signal.load(); signal_number != 0) (void)::kill(static_cast<pid_t>(pid), signal_number);
}

unsigned interrupts_caught() { return g_caught.load(); }

namespace posix {

int interrupt_pipe() { return g_wake_read.load(); }

void drain_interrupt_pipe() {
  const int wake = g_wake_read.load();
  if (wake < 0) return;
  char bytes[64];
  while (::read(wake, bytes, sizeof bytes) > 0) {
  }
}

}  // namespace posix

}  // namespace lark::platform
