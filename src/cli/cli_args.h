#pragma once
// Argument rules shared by every lark command, on top of the command-line parser.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace lark {

// A whole decimal number: one or more ASCII digits and nothing else (no sign, no blank, no
// base prefix), at most 18446744073709551615. Nothing for anything else.
std::optional<std::uint64_t> parse_whole_number(std::string_view text);

// " (did you mean '<name>'?)" for the name closest to what was given, or "" when none is close.
std::string did_you_mean(std::string_view given, const std::vector<std::string>& names);

// The command's long options, "--json" and so on.
std::vector<std::string> long_option_names(const CLI::App& command);

// For options and positionals that take an agent id: refuses what check_agent_id refuses,
// with its text (which names the id).
CLI::Validator agent_id_rule();

// Reorders the arguments of one command (those after its name) so that texts beginning with
// "-" that are not options of that command are taken as positionals: "lark send demo -hello"
// sends "-hello". The command's own options (and the value after one that takes a value,
// whatever it begins with) go first, then "--", then the positionals in their order; "--" in
// the input ends the options. An option that takes a value but comes last without one throws
// CLI::ArgumentMismatch naming it (the "--" put after it would otherwise become its value). A
// flag given a value ("--json=yes") is a UsageError.
std::vector<std::string> options_before_positionals(const CLI::App& command,
                                                    const std::vector<std::string>& args);

}  // namespace lark
