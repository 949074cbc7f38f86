#include "cli/cli_args.h"

#include <limits>

#include "store/agent_id.h"

namespace lark {
namespace {

// The command's option that this argument names ("--from", "--from=x", "-h"), or null.
const CLI::Option* named_option(const CLI::App& command, const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-') return nullptr;
  const bool long_form = arg[1] == '-';
  const std::string name = long_form ? arg.substr(2, arg.find('=') - 2) : arg.substr(1);
  if (name.empty()) return nullptr;
  for (const CLI::Option* option : command.get_options()) {
    if (!option->nonpositional()) continue;
    const std::vector<std::string>& names = long_form ? option->get_lnames() : option->get_snames();
    for (const std::string& n : names) {
      if (n == name) return option;
    }
  }
  return nullptr;
}

bool takes_value(const CLI::Option& option) { return option.get_expected_min() > 0; }

}  // namespace

std::optional<std::uint64_t> parse_whole_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

CLI::Validator agent_id_rule() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const Status s = check_agent_id(text);
        return s ? std::string() : s.message();
      },
      "AGENT ID");
}

std::vector<std::string> options_before_positionals(const CLI::App& command,
                                                    const std::vector<std::string>& args) {
  std::vector<std::string> options;
  std::vector<std::string> positionals;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      positionals.insert(positionals.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    const CLI::Option* option = named_option(command, arg);
    const bool long_option = arg.rfind("--", 0) == 0;
    if (option == nullptr && !long_option) {
      positionals.push_back(arg);
      continue;
    }
    // Unknown long options stay options, so the parser names them in its error.
    if (option == nullptr || !takes_value(*option)) {
      options.push_back(arg);
      continue;
    }
    const std::size_t eq = arg.find('=');
    const bool joined = long_option && eq != std::string::npos;
    if (!joined && i + 1 == args.size()) throw CLI::ArgumentMismatch(arg + ": 1 required value missing");
    const std::string name = joined ? arg.substr(0, eq) : arg;
    const std::string value = joined ? arg.substr(eq + 1) : args[++i];
    // Long options are given their value joined, so one that begins with "-" is not read as
    // another option; an empty one stays apart, since the parser would take "--name=" as no
    // value at all and the next argument as the value.
    if (long_option && !value.empty()) {
      options.push_back(name + "=" + value);
    } else {
      options.push_back(name);
      options.push_back(value);
    }
  }
  std::vector<std::string> out = options;
  if (!positionals.empty()) {
    out.push_back("--");
    out.insert(out.end(), positionals.begin(), positionals.end());
  }
  return out;
}

}  // namespace lark
