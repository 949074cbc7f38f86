#pragma once
#include <atomic>
#include <cstdint>
#include <string_view>

namespace lark::platform {

// One write call each for the whole text; false on failure.
bool write_stdout_raw(std::string_view text);
bool write_stderr_raw(std::string_view text);

// Makes the console show UTF-8 and ANSI colours (Windows); nothing to do on POSIX.
void prepare_console();

// Installs the console interrupt handler: Ctrl-C and Ctrl-Break on Windows (and the console
// window's closing, which then waits a few seconds for the process to end by itself), SIGINT,
// SIGTERM and SIGHUP (a closed terminal) on POSIX. The handler stores true into *flag with
// sequentially consistent ordering, and passes the signal on as forward_interrupts_to says.
// Only the first call in a process installs anything; later calls return false.
bool install_interrupt_handler(std::atomic<bool>* flag);

// While pid is not 0, the interrupt handler also sends every signal it catches to that process
// (a child that must hear what we heard). POSIX only: on Windows every process of a console
// gets its console's events anyway, and this does nothing. When a signal was caught since
// `since` (a value of interrupts_caught()), the last one is sent at once, so one that came
// between starting the child and this call is not lost. Thread-safe.
void forward_interrupts_to(std::uint32_t pid, unsigned since);

// How many signals (console events) the installed handler has caught so far.
unsigned interrupts_caught();

}  // namespace lark::platform
