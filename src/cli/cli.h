#pragma once
// The lark command line: `lark [--color=WHEN] <command> [<args>]`, the commands being those of
// cli/commands/. Usage errors print "lark: error: <message>", one usage line and a hint,
// and give kUsageExitStatus, a status the listener itself never uses.
#include <string>
#include <vector>

namespace lark {

inline constexpr int kUsageExitStatus = 64;

// args[0] is the program name. Returns the process exit status (a listener run may instead
// end the process itself).
int run_cli(const std::vector<std::string>& args);

// The text of `lark help`: the commands with one line each and the global options.
std::string overview_help();

// The text of `lark --version`.
std::string version_text();

}  // namespace lark
