#pragma once
// The subcommands of the lark command line. Each command names itself, declares its options
// and positionals on the parser (CLI11), with their help texts, and turns the parsed values
// into work; the dispatcher in cli/cli.cpp picks one by name.
//
// Error texts: a usage error (wrong arguments) is thrown as UsageError and printed as
//   lark: error: <message>
//   Usage: <the command's usage line>
//   Try 'lark <command> --help' for more information.
// with exit status kUsageExitStatus. A command that ran but could not do its work prints
// "lark: error: <message>" alone (fail()) and gives its own status, 1 unless it says otherwise.
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace CLI {
class App;
}

namespace lark {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a command does once its arguments are parsed; returns the exit status.
using CommandAction = std::function<int()>;

struct Command {
  std::string_view name;
  std::string_view summary;      // one line for the overview
  std::string_view usage;        // "lark send [-q] ... <body>": the line printed after a usage error
  std::string_view description;  // its help before the options
  std::string_view footer;       // its help after the options (exit statuses), or empty
  // Declares the command's options and positionals on app, each with its help text, and gives
  // the action that reads what the parse stored. Values are checked as they are parsed: a bad
  // one throws UsageError from the parse.
  CommandAction (*define)(CLI::App& app);
  // The listener ends with kFatalExitStatus on a fatal error (an unusable home, say); for every
  // other command that is a failure like any other: "lark: error: ..." and status 1.
  bool listens = false;
};

// Every command in the order the overview lists them.
std::span<const Command> all_commands();
const Command* find_command(std::string_view name);
// " (did you mean '<command>'?)" for a near miss of a command's name, else "".
std::string command_suggestion(std::string_view given);

// The full help of one command, as `lark <command> --help` prints it.
std::string command_help(const Command& command);

// Parses the arguments after the command's name by its definition and runs its action.
// Texts that begin with "-" but are no option of the command count as positionals, and "--"
// ends the options. Help asked for is printed on standard output (status 0); a parse problem
// is a UsageError whose short message names the offending option or argument.
int run_command(const Command& command, const std::vector<std::string>& args);

// "lark: error: <message>" on standard error; returns status.
int fail(std::string_view message, int status = 1);

// The error/usage/try lines of a usage error of this command; returns kUsageExitStatus.
int report_usage_error(const Command& command, std::string_view message);

// A whole number (parse_whole_number, cli/cli_args.h) within [min, max], else a
// UsageError naming the option or argument and the value: "invalid --timeout 'abc': not a whole decimal number" for
// anything but digits, "invalid --timeout '0': expected a whole number from 1 to 86400" for
// digits outside the range (too many for 64 bits included).
std::uint64_t number_argument(std::string_view text, std::string_view what, std::uint64_t min, std::uint64_t max);

// The agent id rule every command applies before touching files named after an id; a refused
// id is a usage error whose text names it.
void require_usable_agent_id(std::string_view id);

}  // namespace lark
