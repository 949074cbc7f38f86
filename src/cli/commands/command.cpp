#include "cli/commands/command.h"

#include <algorithm>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/cli_args.h"
#include "cli/commands/commands.h"
#include "cli/commands/text_format.h"
#include "runtime/output.h"
#include "store/agent_id.h"

namespace lark {
namespace {

// The option an argument names: "--timeout=5" names "--timeout".
std::string option_name(std::string_view arg) {
  const std::size_t eq = arg.find('=');
  return std::string(eq == std::string_view::npos || arg.rfind("--", 0) != 0 ? arg : arg.substr(0, eq));
}

// CLI11's texts name the option first ("--from: 1 required TEXT missing"); ours say what to do.
std::string mismatch_text(const CLI::ArgumentMismatch& e) {
  const std::string what = e.what();
  const std::size_t colon = what.find(':');
  if (colon == std::string::npos) return what;
  return fmt::format("option '{}' needs a value", what.substr(0, colon));
}

}  // namespace

std::span<const Command> all_commands() {
  static const Command table[] = {
      poll_command(),    listen_command(),  stop_command(),    send_command(),   alarm_command(),
      agents_command(),  status_command(),  queue_command(),   release_command(), discard_command(),
      alarms_command(),  cancel_command(),  relay_command(),  help_command(),
  };
  return table;
}

const Command* find_command(std::string_view name) {
  for (const Command& c : all_commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string command_suggestion(std::string_view given) {
  std::vector<std::string> names;
  for (const Command& c : all_commands()) names.emplace_back(c.name);
  return did_you_mean(given, names);
}

std::string command_help(const Command& command) {
  return fmt::format("Usage: {}\n\n{}", command.usage, command.help);
}

bool parse_command_line(CLI::App& app, const Command& command, const std::vector<std::string>& args,
                        std::initializer_list<std::string_view> required) {
  app.set_help_flag("-h,--help");
  app.allow_extras();
  try {
    const std::vector<std::string> ordered = options_before_positionals(app, args);
    std::vector<std::string> reversed(ordered.rbegin(), ordered.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    write_stdout(command_help(command));
    return false;
  } catch (const CLI::ArgumentMismatch& e) {
    throw UsageError(mismatch_text(e));
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }
  // CLI11 keeps the "--" that ends the options among the extras; it is no stray argument.
  std::vector<std::string> extras = app.remaining();
  std::erase(extras, std::string("--"));
  if (!extras.empty()) {
    const std::string& first = extras.front();
    if (first.size() > 1 && first[0] == '-') {
      throw UsageError(fmt::format("unknown option '{}'{}", option_name(first),
                                   did_you_mean(option_name(first), long_option_names(app))));
    }
    throw UsageError(fmt::format("unexpected argument '{}'", first));
  }
  for (std::string_view name : required) {
    const CLI::Option* opt = app.get_option(std::string(name));
    if (opt->count() == 0) throw UsageError(fmt::format("missing <{}>", name));
  }
  return true;
}

int fail(std::string_view message, int status) {
  write_stderr(fmt::format("lark: error: {}\n", message));
  return status;
}

int report_usage_error(const Command& command, std::string_view message) {
  write_stderr(fmt::format("lark: error: {}\nUsage: {}\nTry 'lark {} --help' for more information.\n",
                           message, command.usage, command.name));
  return kUsageExitStatus;
}

std::uint64_t number_argument(std::string_view text, std::string_view what, std::uint64_t min, std::uint64_t max) {
  const std::optional<std::uint64_t> value = parse_whole_number(text);
  const bool digits_only = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits_only) {
    throw UsageError(fmt::format("invalid {} '{}': not a whole decimal number", what, printable(text)));
  }
  // Digits too many for 64 bits are a number, just out of range.
  if (!value || *value < min || *value > max) {
    throw UsageError(fmt::format("invalid {} '{}': expected a whole number from {} to {}", what, text, min, max));
  }
  return *value;
}

void require_usable_agent_id(std::string_view id) {
  if (Status s = check_agent_id(id); !s) throw UsageError(s.message());
}

}  // namespace lark
