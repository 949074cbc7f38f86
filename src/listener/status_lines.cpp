#include "listener/status_lines.h"

#include <fmt/format.h>

#include "runtime/output.h"

namespace lark {
namespace {

constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

void status_line(std::string_view icon, std::string_view text) {
  write_stderr(fmt::format("{}{} {}{}\n", kCyan, icon, text, kReset));
}

void warning_line(std::string_view text) {
  write_stderr(fmt::format("{}{} {}{}\n", kRed, kIconWarning, text, kReset));
}

void plain_line(std::string_view text) { write_stderr(fmt::format("{}\n", text)); }

}  // namespace lark
