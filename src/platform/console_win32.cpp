#include <windows.h>

#include <mutex>

#include "platform/console.h"
#include "platform/console_text.h"
#include "platform/error.h"
#include "platform/win32_interrupt_event.h"
#include "platform/win32_text.h"

namespace lark::platform {
namespace {

bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// A console handle answers GetConsoleMode; pipes, files and the null device do not.
bool console_mode(HANDLE h, DWORD* mode) { return GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, mode); }

bool write_bytes(HANDLE h, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 30));
    if (!WriteFile(h, text.data() + done, chunk, &n, nullptr)) return false;
    done += n;
  }
  return true;
}

bool write_wide(HANDLE h, std::wstring_view text) {
  const std::u16string_view units(reinterpret_cast<const char16_t*>(text.data()), text.size());
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(console_piece_end(units, done, 16384) - done);
    if (!WriteConsoleW(h, text.data() + done, chunk, &n, nullptr) || n == 0) return false;
    done += n;
  }
  return true;
}

// ANSI colour numbers count red, green, blue as bits 0, 1, 2; console attributes hold them as
// FOREGROUND_RED, _GREEN and _BLUE, with the bright forms as FOREGROUND_INTENSITY.
WORD attribute_for(int colour, WORD original) {
  if (colour < 0) return original;
  WORD fg = 0;
  if (colour & 1) fg |= FOREGROUND_RED;
  if (colour & 2) fg |= FOREGROUND_GREEN;
  if (colour & 4) fg |= FOREGROUND_BLUE;
  if (colour & 8) fg |= FOREGROUND_INTENSITY;
  return static_cast<WORD>((original & ~0x0F) | fg);
}

// The console's code page and modes are shared with every other program on it and would stay
// changed after we end, so neither is touched: the text goes as UTF-16, and colours only as
// attributes of our own spans, put back at once.
bool write_console(HANDLE h, DWORD mode, std::string_view text) {
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return write_wide(h, win32::widen(text));
  static std::mutex attribute_mutex;  // our threads must not restore each other's colours
  std::lock_guard lock(attribute_mutex);
  CONSOLE_SCREEN_BUFFER_INFO info;
  const bool can_colour = GetConsoleScreenBufferInfo(h, &info) != 0;
  bool ok = true;
  for (const ColouredRun& run : split_colour_codes(text)) {
    if (can_colour) SetConsoleTextAttribute(h, attribute_for(run.colour, info.wAttributes));
    ok = write_wide(h, win32::widen(run.text)) && ok;
  }
  if (can_colour) SetConsoleTextAttribute(h, info.wAttributes);
  return ok;
}

bool write_all(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  if (!usable(h)) return false;
  DWORD mode = 0;
  if (console_mode(h, &mode)) return write_console(h, mode, text);
  return write_bytes(h, text);
}

Result<std::string> read_console(HANDLE h) {
  std::wstring text;
  wchar_t buf[4096];
  for (bool ended = false; !ended;) {
    DWORD n = 0;
    if (!ReadConsoleW(h, buf, static_cast<DWORD>(std::size(buf)), &n, nullptr)) {
      return os_error("cannot read standard input");
    }
    if (n == 0) break;
    const std::size_t old_size = text.size();
    text.append(buf, n);
    // The console's end of input: Ctrl-Z (read as U+001A) at the start of a line.
    for (std::size_t z = old_size; z < text.size(); ++z) {
      if (text[z] == L'\x1a' && (z == 0 || text[z - 1] == L'\n')) {
        text.resize(z);
        ended = true;
        break;
      }
    }
  }
  // The Enter key gives "\r\n"; a message typed on a POSIX terminal has "\n".
  std::wstring lines;
  lines.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') continue;
    lines.push_back(text[i]);
  }
  return win32::narrow_lossy(lines);
}

Result<std::string> read_bytes(HANDLE h) {
  std::string data;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE) break;  // the writer closed its end: the end of input
      return os_error("cannot read standard input", err);
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};
std::atomic<unsigned> g_caught{0};
std::atomic<HANDLE> g_interrupt_event{nullptr};

BOOL WINAPI on_console_event(DWORD type) {
  const bool interrupt = type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT;
  const bool ending = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
  if (!interrupt && !ending) return FALSE;
  g_caught.fetch_add(1);
  std::atomic<bool>* flag = g_interrupt_flag.load();
  if (flag != nullptr) flag->store(true, std::memory_order_seq_cst);
  if (HANDLE wake = g_interrupt_event.load()) SetEvent(wake);  // ends the wait that would hide the flag
  // Returning from these ends the process at once; waiting here gives the listener's own loop
  // time to end its run (which ends the process, this thread included, while we sleep).
  if (ending && flag != nullptr) Sleep(kShutdownGraceMs);
  return TRUE;
}

}  // namespace

bool write_stdout_raw(std::string_view text) { return write_all(STD_OUTPUT_HANDLE, text); }
bool write_stderr_raw(std::string_view text) { return write_all(STD_ERROR_HANDLE, text); }

bool stderr_is_terminal() {
  DWORD mode = 0;
  return console_mode(GetStdHandle(STD_ERROR_HANDLE), &mode);
}

void prepare_process() {
  // A crash must end the process rather than leave it behind a dialog, still counted as a
  // live listener; a drive without media must fail the call rather than ask the user.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

bool has_console_window() { return GetConsoleWindow() != nullptr; }

bool console_attached() {
  DWORD pid = 0;
  return GetConsoleProcessList(&pid, 1) != 0;  // 0: no console to list
}

Result<std::string> read_standard_input() {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (!usable(h)) return std::string();
  DWORD mode = 0;
  if (console_mode(h, &mode)) return read_console(h);
  return read_bytes(h);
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
    g_interrupt_event.store(CreateEventW(nullptr, TRUE, FALSE, nullptr));  // none: waits end at their time
    installed = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
  });
  return installed;
}

}  // namespace lark::platform

namespace lark::platform::win32 {

void* interrupt_event() { return g_interrupt_event.load(); }

}  // namespace lark::platform::win32
