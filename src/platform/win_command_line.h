#pragma once
// The portable pieces of starting a process on Windows: the quoted command line, the
// environment block CreateProcessW takes and the list of handles a child may inherit. Plain
// text and integer work, compiled and tested on every platform.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lark::platform {

// The Windows command line: the program in double quotes, then each argument after one blank,
// quoted so that the MSVC runtime and CommandLineToArgvW give it back unchanged. Ends with one
// NUL. Text that is not valid UTF-8 is replaced by U+FFFD.
std::u16string build_command_line(const std::filesystem::path& program,
                                  const std::vector<std::string>& args);

// Splits a command line as the MSVC runtime does: blanks and tabs outside double quotes
// separate arguments; the program name runs to the next quote when it starts with one, with
// no escapes; 2n backslashes before a quote give n and the quote opens or closes a quoted
// part, 2n+1 give n and a literal quote; "" inside a quoted part is a literal quote; other
// backslashes are literal. A trailing NUL is ignored. Without shell32's CommandLineToArgvW,
// whose import would keep logoff and shutdown events from a console program.
std::vector<std::u16string> split_command_line(std::u16string_view line);

// "name=value" NUL for each pair in the given order (neither sorted nor checked), then one more
// NUL; nothing for an empty list, meaning "inherit the parent's environment".
std::optional<std::u16string> build_environment_block(
    const std::vector<std::pair<std::string, std::string>>& pairs);

// The standard handles (input, output, error, as integers) a child may inherit through a
// PROC_THREAD_ATTRIBUTE_HANDLE_LIST: null and INVALID_HANDLE_VALUE (all bits set) are left
// out, and a handle that appears twice (output and error are often one pipe) is listed once,
// because CreateProcessW rejects a list with repeats. Order is kept.
std::vector<std::uintptr_t> inheritable_standard_handles(const std::array<std::uintptr_t, 3>& in_out_err);

}  // namespace lark::platform
