#pragma once
// Finding the listener build the host application has installed, and the portable pieces of
// starting it on Windows: the quoted command line and the environment block CreateProcessW
// takes. The process start itself is platform::spawn_and_wait (platform/spawn.h).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lark {

// The installed listener executable named by the host's plugin registry: the first install
// entry of "vask@tessel" in <profile>/.claude/plugins/installed_plugins.json, where <profile>
// is USERPROFILE, or HOME when USERPROFILE is unset or not valid text. Its installPath joined
// with platform::installed_lark_file_name(), when an entry exists there. Every failure
// (variables, file, JSON, keys, types, an installPath holding a NUL, missing executable) gives
// nothing.
// The parsed installPath is kept between calls and re-read only when the profile directory or
// the file's modification time or size changes; the existence check runs on every call.
// Thread-safe.
std::optional<std::filesystem::path> find_installed_lark();

// find_installed_lark(), unless it names the running executable (same_file_path); nothing
// also when the running executable's path is unavailable. Thread-safe.
std::optional<std::filesystem::path> installed_lark_if_different();

// True when the paths are equal component by component, or when both resolve to the same
// canonical absolute path (links followed). A path that cannot be resolved compares unequal.
bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b);

// How many times find_installed_lark() has read and parsed the host file in this process;
// lets tests and benchmarks see the cache at work.
std::uint64_t installed_plugins_parse_count();

// The Windows command line: the program in double quotes, then each argument after one blank,
// quoted so that the MSVC runtime and CommandLineToArgvW give it back unchanged. Ends with one
// NUL. Text that is not valid UTF-8 is replaced by U+FFFD.
std::u16string build_command_line(const std::filesystem::path& program,
                                  const std::vector<std::string>& args);

// "name=value" NUL for each pair in the given order (neither sorted nor checked), then one more
// NUL; nothing for an empty list, meaning "inherit the parent's environment".
std::optional<std::u16string> build_environment_block(
    const std::vector<std::pair<std::string, std::string>>& pairs);

// The standard handles (input, output, error, as integers) a child may inherit through a
// PROC_THREAD_ATTRIBUTE_HANDLE_LIST: null and INVALID_HANDLE_VALUE (all bits set) are left
// out, and a handle that appears twice (output and error are often one pipe) is listed once,
// because CreateProcessW rejects a list with repeats. Order is kept.
std::vector<std::uintptr_t> inheritable_standard_handles(const std::array<std::uintptr_t, 3>& in_out_err);

}  // namespace lark
