#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/console.h"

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

void on_interrupt(int) {
  std::atomic<bool>* flag = g_interrupt_flag.load();
  if (flag != nullptr) flag->store(true, std::memory_order_seq_cst);
}

}  // namespace

bool write_stdout_raw(std::string_view text) { return write_all(STDOUT_FILENO, text); }
bool write_stderr_raw(std::string_view text) { return write_all(STDERR_FILENO, text); }

void prepare_console() {
  // A reader that has gone away must not kill us with SIGPIPE; the write reports the failure.
  ::signal(SIGPIPE, SIG_IGN);
}

bool install_interrupt_handler(std::atomic<bool>* flag) {
  static std::once_flag once;
  bool installed = false;
  std::call_once(once, [&] {
    g_interrupt_flag.store(flag);
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    const bool a = ::sigaction(SIGINT, &sa, nullptr) == 0;
    const bool b = ::sigaction(SIGTERM, &sa, nullptr) == 0;
    installed = a && b;
  });
  return installed;
}

}  // namespace lark::platform
