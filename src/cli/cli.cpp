#include "cli/cli.h"

#include <filesystem>
#include <memory>

#include <CLI/CLI.hpp>

#include <fmt/format.h>

#include "cli/cli_args.h"
#include "cli/commands/commands.h"
#include "cli/commands/text_format.h"
#include "cli/help_format.h"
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

// The overview lists the commands between its description and its options.
std::string command_list() {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Command& c : all_commands()) rows.emplace_back(c.name, c.summary);
  return "Commands:\n" + help_table(rows);
}

// The top level: lark's own options, then the command, whose arguments the parser leaves for
// the command's own parse (a prefix command).
struct TopParser {
  TopParser() : app("Wakes a coding-agent session when something is addressed to it.", "lark") {
    use_lark_help(app, kTopUsage, command_list());
    app.prefix_command();
    app.set_version_flag("-V,--version", version_text(), "Show the version");
    color = app.add_option("--color", "Colour the listener's status lines: always, never or auto\n"
                                      "(default: always; never when NO_COLOR is set)")
                ->type_name("=WHEN")
                ->each(colour_rule(colour));
    app.footer("Run 'lark help <command>' for the arguments and options of a command.\n");
  }
  CLI::App app;
  std::optional<ColourChoice> colour;
  CLI::Option* color = nullptr;
};

struct HelpArgs {
  std::optional<std::string> command;
};

int show_help(const HelpArgs& a) {
  if (!a.command) {
    write_stdout(overview_help());
    return 0;
  }
  const Command* command = find_command(*a.command);
  if (command == nullptr) {
    throw UsageError(fmt::format("unknown command '{}'{}", printable(*a.command), command_suggestion(*a.command)));
  }
  write_stdout(command_help(*command));
  return 0;
}

CommandAction define_help(CLI::App& app) {
  auto a = std::make_shared<HelpArgs>();
  app.add_option("command", a->command);
  return [a] { return show_help(*a); };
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
  return {"help", "Show this help, or one command's", "lark help [<command>]",
          "Shows the list of commands, or the help of one command (the same as 'lark <command> --help').", "",
          define_help};
}

std::string overview_help() { return TopParser().app.help(); }

std::string version_text() { return fmt::format("lark {} ({})\n", LARK_VERSION, kVaskVersionText); }

int run_cli(const std::vector<std::string>& args) {
  TopParser top;
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  try {
    top.app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    write_stdout(overview_help());
    return 0;
  } catch (const CLI::CallForVersion&) {
    write_stdout(version_text());
    return 0;
  } catch (const CLI::ArgumentMismatch&) {
    // --color given twice, or last without its value (the one option here that takes one).
    return top_usage_error(
        repeated_option_text(top.app).value_or(fmt::format("option '{}' needs a value", top.color->get_name())));
  } catch (const UsageError& e) {
    return top_usage_error(e.what());
  } catch (const CLI::ParseError& e) {
    return top_usage_error(e.what());  // none that these options can meet; the parser's text, whole
  }
  std::vector<std::string> rest = top.app.remaining();
  if (!rest.empty() && rest.front() == "--") rest.erase(rest.begin());
  if (rest.empty()) return top_usage_error("no command given");
  const std::string& given = rest.front();
  if (given.size() > 1 && given[0] == '-') return top_usage_error(unknown_option_text(given, top.app));
  const Command* command = find_command(given);
  if (command == nullptr) {
    return top_usage_error(fmt::format("unknown command '{}'{}", printable(given), command_suggestion(given)));
  }

  choose_status_colour(top.colour);
  pin_relative_home();
  rest.erase(rest.begin());
  try {
    return run_command(*command, rest);
  } catch (const UsageError& e) {
    return report_usage_error(*command, e.what());
  } catch (const FatalError& e) {
    if (command->listens) throw;
    return fail(e.what());
  }
}

}  // namespace lark
