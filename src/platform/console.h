#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lark::platform {

// One write call each for the whole text; false on failure. The bytes are UTF-8. Pipes and
// files get them unchanged. A Windows console gets the text as UTF-16 (WriteConsoleW), so its
// code page does not matter; colour codes pass through where the console shows them (VT mode
// already on) and otherwise become text attributes for the span they colour, restored after
// the write (then a colour change and each coloured span are calls of their own).
bool write_stdout_raw(std::string_view text);
bool write_stderr_raw(std::string_view text);

// Process-wide setup at the start of a program: on POSIX a vanished reader must not end us
// with SIGPIPE; on Windows a crash or a missing drive must not wait behind an error dialog
// (SetErrorMode). The console's code page and modes are left as they are.
void prepare_process();

// True when standard error is a terminal (a console on Windows).
bool stderr_is_terminal();

// Whether we show in a console window that a child could share: on Windows the console we are
// attached to has a window (none for a process started without one, or detached); on POSIX one
// of the standard streams is a terminal.
bool has_console_window();

// Whether we are attached to a console at all: on Windows also one without a window (a host
// that started us hidden), whose Ctrl-C and close a child on it would hear too; on POSIX the
// same as has_console_window().
bool console_attached();

// Everything on standard input up to its end, as bytes: no line-end translation and no end at
// a Ctrl-Z. A Windows console is read as UTF-16 (ReadConsoleW) and converted to UTF-8, its
// Enter key giving "\n"; there a Ctrl-Z typed at the start of the line ends the input. No
// standard input at all reads as empty. Errors: "cannot read standard input: <system text>".
Result<std::string> read_standard_input();

// Installs the console interrupt handler: on Windows Ctrl-C, Ctrl-Break, and the console being
// closed, the user logging off or the system shutting down (for those three the handler then
// holds the process for up to kShutdownGraceMs, since returning would end it at once, so the
// listener can end its run as for Ctrl-C); SIGINT, SIGTERM and SIGHUP (a closed terminal) on
// POSIX. The handler stores true into *flag with sequentially consistent ordering, and passes
// the signal on as forward_interrupts_to says. Only the first call in a process installs
// anything; later calls return false.
bool install_interrupt_handler(std::atomic<bool>* flag);

// Below the five seconds Windows grants a handler for a closed console before it ends the
// process itself.
inline constexpr int kShutdownGraceMs = 4000;

// While pid is not 0, the interrupt handler also sends every signal it catches to that process
// (a child that must hear what we heard). POSIX only: on Windows every process of a console
// gets its console's events anyway, and this does nothing. When a signal was caught since
// `since` (a value of interrupts_caught()), the last one is sent at once, so one that came
// between starting the child and this call is not lost. Thread-safe.
void forward_interrupts_to(std::uint32_t pid, unsigned since);

// How many signals (console events) the installed handler has caught so far.
unsigned interrupts_caught();

}  // namespace lark::platform
