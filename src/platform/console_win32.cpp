#include <windows.h>

#include <mutex>

#include "platform/console.h"

namespace lark::platform {
namespace {

bool write_all(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 30));
    if (!WriteFile(h, text.data() + done, chunk, &n, nullptr)) return false;
    done += n;
  }
  return true;
}

std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};
std::atomic<unsigned> g_caught{0};

// The system ends the process as soon as the handler returns from a close event; waiting here
// gives the run's loop the time to see the flag and end tidily (it then exits the process,
// this thread included). The system itself allows about five seconds.
constexpr DWORD kCloseGraceMs = 4000;

BOOL WINAPI on_console_event(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  g_caught.fetch_add(1);
  std::atomic<bool>* flag = g_interrupt_flag.load();
  if (flag != nullptr) flag->store(true, std::memory_order_seq_cst);
  if (type == CTRL_CLOSE_EVENT) Sleep(kCloseGraceMs);
  return TRUE;
}

}  // namespace

bool write_stdout_raw(std::string_view text) { return write_all(STD_OUTPUT_HANDLE, text); }
bool write_stderr_raw(std::string_view text) { return write_all(STD_ERROR_HANDLE, text); }

void prepare_console() {
  SetConsoleOutputCP(CP_UTF8);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (err != INVALID_HANDLE_VALUE && GetConsoleMode(err, &mode)) {
    SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

// Ctrl-C and Ctrl-Break reach every process attached to the console, a child started on our
// console included: there is nothing to pass on.
void forward_interrupts_to(std::uint32_t, unsigned) {}

unsigned interrupts_caught() { return g_caught.load(); }

bool install_interrupt_handler(std::atomic<bool>* flag) {
  static std::once_flag once;
  bool installed = false;
  std::call_once(once, [&] {
    g_interrupt_flag.store(flag);
    installed = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
  });
  return installed;
}

}  // namespace lark::platform
