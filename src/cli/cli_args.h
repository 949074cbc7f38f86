#pragma once
// Argument rules shared by every lark command, on top of the command-line parser.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "listener/status_lines.h"

namespace lark {

// A whole decimal number: one or more ASCII digits and nothing else (no sign, no blank, no
// base prefix), at most 18446744073709551615. Nothing for anything else.
std::optional<std::uint64_t> parse_whole_number(std::string_view text);

// " (did you mean '<name>'?)" for the name closest to what was given, or "" when none is close.
std::string did_you_mean(std::string_view given, const std::vector<std::string>& names);

// The command's long options, "--json" and so on.
std::vector<std::string> long_option_names(const CLI::App& command);

// "unknown option '--jsn' (did you mean '--json'?)" for an argument that names no option of
// the command ("--jsn=1" names "--jsn").
std::string unknown_option_text(std::string_view arg, const CLI::App& command);

// Checks for the values of options and positionals, run by the parser as it takes each value
// (CLI::Option::each). A refused value throws UsageError with our own text, which the parser
// passes on unchanged. (Agent ids: require_usable_agent_id, cli/commands/command.h.)
//
// A whole number from min to max (number_argument's texts, naming the value as `what`),
// stored in target. The parser's own conversion would read "010" as octal.
std::function<void(const std::string&)> whole_number_rule(std::optional<std::uint64_t>& target, std::string_view what,
                                                          std::uint64_t min, std::uint64_t max);
// always, never or auto, stored in target.
std::function<void(const std::string&)> colour_rule(std::optional<ColourChoice>& target);

// The usage error for a CLI::ArgumentMismatch the parser raised: an option given more than
// once ("option '--from' given more than once"), found from the parsed counts; else nothing.
std::optional<std::string> repeated_option_text(const CLI::App& app);

// Orders the arguments of one command (those after its name) so that texts beginning with "-"
// that are not options of that command are taken as positionals: "lark send demo -hello"
// sends "-hello", where the parser would read "-h" and more. The command's own options (and
// the value after one that takes a value, whatever it begins with) go first, then "--", then
// the positionals in their order; "--" in the input ends the options. A UsageError for an
// option that takes a value but comes last without one (the "--" put after it would otherwise
// become its value), and for a flag given a value ("--json=yes", whose "=no" would otherwise
// be read as the flag itself).
std::vector<std::string> options_before_positionals(const CLI::App& command,
                                                    const std::vector<std::string>& args);

}  // namespace lark
