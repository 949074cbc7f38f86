/*
 * Replaces CLI11's help layout with a hand-assembled one. use_lark_help installs a HelpFormatter
 * on an app, and CLI11 calls its make_help when help is wanted. That method joins the usage line
 * and the optional parts around an option table, whose rows are read from the app at that moment,
 * so options declared after the installation are listed too.
 */
#include "cli/help_format.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

namespace lark {
namespace {

// "-q, --quiet", "--from ID", "--color=WHEN".
std::string option_column(const CLI::Option& option) {
  std::vector<std::string> names;
  for (const std::string& n : option.get_snames()) names.push_back("-" + n);
  for (const std::string& n : option.get_lnames()) names.push_back("--" + n);
  std::string text = fmt::format("{}", fmt::join(names, ", "));
  // An option that can stand without a value, such as a flag, shows its names only.
  if (option.get_expected_min() == 0) return text;
  const std::string value = option.get_type_name();
  return value.rfind('=', 0) == 0 ? text + value : text + " " + value;
}

// The options in the order they were declared, the help flag last.
std::vector<std::pair<std::string, std::string>> option_rows(const CLI::App& app) {
  std::vector<std::pair<std::string, std::string>> rows;
  // Null when the app has no help flag; no option equals it then, and the last row is left out.
  const CLI::Option* help = app.get_help_ptr();
  for (const CLI::Option* option : app.get_options()) {
    if (option->nonpositional() && option != help) rows.emplace_back(option_column(*option), option->get_description());
  }
  if (help != nullptr) rows.emplace_back(option_column(*help), help->get_description());
  return rows;
}

}  // namespace

std::string help_table(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  // Two blanks of indent plus two between the columns: with "-q, --quiet" (11 bytes) as the widest
  // name, continuation lines start after 15 blanks.
  const std::string under(width + 4, ' ');
  std::string text;
  for (const auto& [name, description] : rows) {
    text += fmt::format("  {:<{}}  ", name, width);
    for (const char c : description) {
      text += c;
      if (c == '\n') text += under;
    }
    text += '\n';
  }
  return text;
}

// The name and mode that CLI11 passes are ignored. An empty description, section text or footer is
// dropped together with its blank line, and the footer has to bring its own final line break.
std::string HelpFormatter::make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const {
  std::string text = fmt::format("Usage: {}\n\n", usage_);
  if (!app->get_description().empty()) text += app->get_description() + "\n\n";
  if (!sections_.empty()) text += sections_ + "\n";
  text += "Options:\n" + help_table(option_rows(*app));
  if (!app->get_footer().empty()) text += "\n" + app->get_footer();
  return text;
}

void use_lark_help(CLI::App& app, std::string_view usage, std::string sections) {
  app.formatter(std::make_shared<HelpFormatter>(std::string(usage), std::move(sections)));
  app.set_help_flag("-h,--help", "Show this help");
}

}  // namespace lark
