#pragma once
// The lark command line. Usage errors print a message and the usage on standard error and
// give kUsageExitStatus, a status the listener itself never uses.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lark {

inline constexpr int kUsageExitStatus = 64;

// args[0] is the program name. Returns the process exit status (a listener run may instead
// end the process itself).
int run_cli(const std::vector<std::string>& args);

// "<epoch seconds>", "+N" or "-N" seconds from now; nothing for anything else.
std::optional<std::int64_t> parse_alarm_when(const std::string& text, std::int64_t now);

}  // namespace lark
