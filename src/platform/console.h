#pragma once
#include <atomic>
#include <string_view>

namespace lark::platform {

// One write call each for the whole text; false on failure.
bool write_stdout_raw(std::string_view text);
bool write_stderr_raw(std::string_view text);

// Makes the console show UTF-8 and ANSI colours (Windows); nothing to do on POSIX.
void prepare_console();

// Installs the console interrupt handler: Ctrl-C and Ctrl-Break on Windows, SIGINT and SIGTERM
// on POSIX. The handler only stores true into *flag with sequentially consistent ordering.
// Only the first call in a process installs anything; later calls return false.
bool install_interrupt_handler(std::atomic<bool>* flag);

}  // namespace lark::platform
