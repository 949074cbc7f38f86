#include "cli/commands/command.h"

#include <algorithm>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/cli_args.h"
#include "cli/commands/commands.h"
#include "cli/commands/text_format.h"
#include "cli/help_format.h"
#include "runtime/output.h"
#include "store/agent_id.h"

namespace lark {
namespace {

// The parser of one command: its definition, lark's help layout, and no arguments beyond
// what it declares.
struct CommandParser {
  explicit CommandParser(const Command& command) : app(std::string(command.description), std::string(command.name)) {
    use_lark_help(app, command.usage);
    app.footer(std::string(command.footer));
    action = command.define(app);
  }
  CLI::App app;
  CommandAction action;
};

// The first argument the parse had no place for, as a usage error.
UsageError extra_argument_error(const CLI::App& app) {
  std::vector<std::string> extras = app.remaining();
  std::erase(extras, std::string("--"));  // the "--" that ended the options is no stray argument
  if (extras.empty()) return UsageError("unexpected arguments");
  const std::string& first = extras.front();
  if (first.size() > 1 && first[0] == '-') return UsageError(unknown_option_text(first, app));
  return UsageError(fmt::format("unexpected argument '{}'", printable(first)));
}

// The first required positional the parse left empty, as a usage error.
UsageError missing_argument_error(const CLI::App& app) {
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_positional() && option->get_required() && option->count() == 0) {
      return UsageError(fmt::format("missing <{}>", option->get_name()));
    }
  }
  return UsageError("missing arguments");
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

std::string command_help(const Command& command) { return CommandParser(command).app.help(); }

int run_command(const Command& command, const std::vector<std::string>& args) {
  CommandParser parser(command);
  std::vector<std::string> ordered = options_before_positionals(parser.app, args);
  ordered.insert(ordered.begin(), std::string(command.name));
  std::vector<const char*> argv;
  for (const std::string& a : ordered) argv.push_back(a.c_str());
  try {
    parser.app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    write_stdout(parser.app.help());
    return 0;
  } catch (const CLI::RequiredError&) {
    throw missing_argument_error(parser.app);
  } catch (const CLI::ExtrasError&) {
    throw extra_argument_error(parser.app);
  } catch (const CLI::ArgumentMismatch& e) {
    // A value missing at the end never gets here (options_before_positionals says so).
    throw UsageError(repeated_option_text(parser.app).value_or(e.what()));
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());  // none that lark's definitions can meet; its own text, whole
  }
  return parser.action();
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
