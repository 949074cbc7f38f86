/*
 * Prepares command arguments for the CLI11 parser and words the errors around it.
 * options_before_positionals reorders an argument list, asking the command's own option table
 * which arguments take a value. The rule functions return callbacks that parse an option's text
 * into a variable the caller owns. The remaining functions read plain numbers, report repeated
 * options and suggest a close spelling for a mistyped name.
 */
#include "cli/cli_args.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "cli/commands/command.h"
#include "cli/commands/text_format.h"
#include "store/agent_id.h"

namespace lark {
namespace {

// The command's option that this argument names ("--from", "--from=x", "-h"), or null.
const CLI::Option* named_option(const CLI::App& command, const std::string& arg) {
  // A lone "-" is too short to name an option, so it ends up among the positionals.
  if (arg.size() < 2 || arg[0] != '-') return nullptr;
  const bool long_form = arg[1] == '-';
  // Without "=", find gives npos and the oversized count makes substr run to the end. A short form
  // is compared whole, so "-ab" matches only a short name "ab", not "a" followed by "b".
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

// Edits (insert, delete, replace, swap two neighbours) that turn a into b.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b. Row and
  // column 0 stand for an empty prefix, reached by deletions or insertions alone.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two crossed neighbours cost one edit instead of two: for "sned" and "send", d[3][3]
      // becomes d[1][1] + 1 = 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::uint64_t> parse_whole_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. After
    // 1844674407370955161 a digit 5 still fits and gives the maximum, while a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string did_you_mean(std::string_view given, const std::vector<std::string>& names) {
  // Two edits at most, and fewer than half the name: "sned" is "send", "frob" is nothing.
  const std::string* best = nullptr;
  std::size_t best_distance = 3;
  for (const std::string& name : names) {
    const std::size_t distance = edit_distance(given, name);
    // Strictly less keeps the earliest name on a tie. The second condition means one edit needs a
    // name of at least three characters and two edits at least five.
    if (distance < best_distance && distance * 2 < name.size()) {
      best = &name;
      best_distance = distance;
    }
  }
  return best ? fmt::format(" (did you mean '{}'?)", *best) : std::string();
}

std::vector<std::string> long_option_names(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    if (!option->nonpositional()) continue;
    for (const std::string& n : option->get_lnames()) names.push_back("--" + n);
  }
  return names;
}

std::string unknown_option_text(std::string_view arg, const CLI::App& command) {
  // A long option is cut at "=", so its value neither appears in the message nor adds to the edit
  // distance.
  const std::string name(arg.rfind("--", 0) == 0 ? arg.substr(0, arg.find('=')) : arg);
  return fmt::format("unknown option '{}'{}", printable(name), did_you_mean(name, long_option_names(command)));
}

std::function<void(const std::string&)> whole_number_rule(std::optional<std::uint64_t>& target, std::string_view what,
                                                          std::uint64_t min, std::uint64_t max) {
  // The callback holds target by reference and what as a view, so the variable and the text behind
  // what must outlive the parse.
  return [&target, what, min, max](const std::string& text) { target = number_argument(text, what, min, max); };
}

std::function<void(const std::string&)> colour_rule(std::optional<ColourChoice>& target) {
  return [&target](const std::string& text) {
    // The target is assigned before the check, so it is empty when the error is thrown.
    target = parse_colour_choice(text);
    if (!target) throw UsageError(fmt::format("invalid --color '{}': expected always, never or auto", printable(text)));
  };
}

std::optional<std::string> repeated_option_text(const CLI::App& app) {
  for (const CLI::Option* option : app.get_options()) {
    // Only options that need a value count as repeated; a flag given twice is passed over.
    if (option->nonpositional() && option->get_expected_min() > 0 && option->count() > 1) {
      return fmt::format("option '{}' given more than once", option->get_name());
    }
  }
  return std::nullopt;
}

// With --from taking a value, {"a", "--from", "-x", "--", "-b"} becomes {"--from=-x", "--", "a",
// "-b"}. Options and positionals each keep their own relative order.
std::vector<std::string> options_before_positionals(const CLI::App& command,
                                                    const std::vector<std::string>& args) {
  std::vector<std::string> options;
  std::vector<std::string> positionals;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // Everything after the first "--" is positional, including a later "--".
      positionals.insert(positionals.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    const CLI::Option* option = named_option(command, arg);
    const bool long_option = arg.rfind("--", 0) == 0;
    // A word with a single dash that matches no option, such as "-5", is treated as a positional
    // and not as an unknown option.
    if (option == nullptr && !long_option) {
      positionals.push_back(arg);
      continue;
    }
    if (option != nullptr && !takes_value(*option) && long_option && arg.find('=') != std::string::npos) {
      throw UsageError(fmt::format("option '{}' takes no value", arg.substr(0, arg.find('='))));
    }
    // Unknown long options stay options, so the parser names them in its error.
    if (option == nullptr || !takes_value(*option)) {
      // Nothing tells whether an unknown option takes a value, so the word after it is classified
      // on its own.
      options.push_back(arg);
      continue;
    }
    const std::size_t eq = arg.find('=');
    const bool joined = long_option && eq != std::string::npos;
    if (!joined && i + 1 == args.size()) throw UsageError(fmt::format("option '{}' needs a value", arg));
    const std::string name = joined ? arg.substr(0, eq) : arg;
    // The separate form takes the next argument whatever it looks like, even "--" or another
    // option's name. Advancing i keeps the loop from reading that value again.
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
  // The separator keeps the parser from reading a positional that begins with "-" as an option;
  // with no positionals it is left out.
  if (!positionals.empty()) {
    out.push_back("--");
    out.insert(out.end(), positionals.begin(), positionals.end());
  }
  return out;
}

}  // namespace lark
