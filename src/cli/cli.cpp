#include "cli/cli.h"

#include <filesystem>

#include <fmt/format.h>

#include "cli/cli_args.h"
#include "cli/commands/commands.h"
#include "listener/poll.h"
#include "listener/status_lines.h"
#include "platform/env.h"
#include "platform/path_text.h"
#include "runtime/fatal.h"
#include "runtime/output.h"

namespace lark {
namespace {

constexpr std::string_view kTopUsage = "lark [--color=WHEN] <command> [<args>]";

int top_usage_error(std::string_view message) {
  write_stderr(fmt::format("lark: error: {}\nUsage: {}\nTry 'lark --help' for more information.\n", message,
                           kTopUsage));
  return kUsageExitStatus;
}

constexpr std::string_view kHelpHelp =
    "Shows the list of commands, or the help of one command (the same as 'lark <command> --help').\n";

int run_help(const Command& self, const std::vector<std::string>& args) {
  if (args.empty()) {
    write_stdout(overview_help());
    return 0;
  }
  if (args.size() > 1) throw UsageError(fmt::format("unexpected argument '{}'", args[1]));
  if (args[0] == "-h" || args[0] == "--help") {
    write_stdout(command_help(self));
    return 0;
  }
  const Command* command = find_command(args[0]);
  if (command == nullptr) {
    throw UsageError(fmt::format("unknown command '{}'{}", args[0], command_suggestion(args[0])));
  }
  write_stdout(command_help(*command));
  return 0;
}

// A relative VASK_HOME would follow the current folder, so a listener whose folder changes, or
// the handoff successor it starts, would look elsewhere: it is read against the folder the
// command starts in, once, and set again as an absolute path for the rest of the process.
void pin_relative_home() {
  const std::optional<std::string> home = platform::env_text("VASK_HOME");
  if (!home || home->empty()) return;
  const std::filesystem::path given = platform::path_from_text(*home);
  if (given.is_absolute()) return;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(given, ec);
  if (ec) return;  // no current folder to read it against: it stays as given, and fails where used
  platform::set_env("VASK_HOME", platform::path_to_text_lossy(absolute.lexically_normal()));
}

}  // namespace

Command help_command() {
  return {"help", "Show this help, or one command's", "lark help [<command>]", kHelpHelp, run_help};
}

std::string overview_help() {
  std::string text = fmt::format(
      "Usage: {}\n\n"
      "Wakes a coding-agent session when something is addressed to it.\n\n"
      "Commands:\n",
      kTopUsage);
  for (const Command& c : all_commands()) text += fmt::format("  {:<8}  {}\n", c.name, c.summary);
  text +=
      "\n"
      "Options:\n"
      "  -h, --help      Show this help\n"
      "  -V, --version   Show the version\n"
      "  --color=WHEN    Colour the listener's status lines: always, never or auto\n"
      "                  (default: always; never when NO_COLOR is set)\n"
      "\n"
      "Run 'lark help <command>' for the arguments and options of a command.\n";
  return text;
}

std::string version_text() { return fmt::format("lark {} ({})\n", LARK_VERSION, kVaskVersionText); }

int run_cli(const std::vector<std::string>& args) {
  std::optional<ColourChoice> colour;
  std::size_t i = 1;
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      write_stdout(overview_help());
      return 0;
    }
    if (a == "-V" || a == "--version") {
      write_stdout(version_text());
      return 0;
    }
    if (a == "--color" || a.rfind("--color=", 0) == 0) {
      std::string value;
      if (a == "--color") {
        if (++i == args.size()) return top_usage_error("option '--color' needs a value");
        value = args[i];
      } else {
        value = a.substr(8);
      }
      colour = parse_colour_choice(value);
      if (!colour) return top_usage_error(fmt::format("invalid --color '{}': expected always, never or auto", value));
      continue;
    }
    const std::string name = a.substr(0, a.find('='));
    return top_usage_error(fmt::format("unknown option '{}'{}", name,
                                       did_you_mean(name, {"--help", "--version", "--color"})));
  }
  if (i == args.size()) return top_usage_error("no command given");
  const Command* command = find_command(args[i]);
  if (command == nullptr) {
    return top_usage_error(fmt::format("unknown command '{}'{}", args[i], command_suggestion(args[i])));
  }

  choose_status_colour(colour);
  pin_relative_home();
  const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  try {
    return command->run(*command, rest);
  } catch (const UsageError& e) {
    return report_usage_error(*command, e.what());
  } catch (const FatalError& e) {
    if (command->listens) throw;
    return fail(e.what());
  }
}

}  // namespace lark
