#pragma once
// How lark lays out help: the parser (CLI11) holds every option with its description, and this
// formatter prints them in lark's shape:
//
//   Usage: <usage line>
//
//   <description>
//
//   <sections, when given: the command list of the overview>
//
//   Options:
//     -q, --quiet  <description, continuation lines under its first>
//     -h, --help   Show this help
//
//   <footer>
//
// The usage line is written by hand, since it says more than the options can ("<message-id>|--all").
// An option's value is shown by its type name: " ID" after the name, or joined when the type
// name begins with "=" ("--color=WHEN").
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

namespace lark {

class HelpFormatter : public CLI::Formatter {
 public:
  explicit HelpFormatter(std::string usage, std::string sections = "")
      : usage_(std::move(usage)), sections_(std::move(sections)) {}
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;

 private:
  std::string usage_;
  std::string sections_;
};

// Two columns, each row indented by two blanks, the second column two blanks after the widest
// first; line breaks in the second column continue under its start.
std::string help_table(const std::vector<std::pair<std::string, std::string>>& rows);

// Gives app the formatter above and lark's help flag ("-h, --help", "Show this help").
void use_lark_help(CLI::App& app, std::string_view usage, std::string sections = "");

}  // namespace lark
