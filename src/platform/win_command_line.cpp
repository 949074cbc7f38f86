/*
 * Turns a program, arguments, environment pairs and handle numbers into the flat forms a Windows
 * process start takes, and parses a command line back into arguments. Building and splitting rest
 * on the same backslash and quote rules, so a change to one needs the matching change in the
 * other. The functions work on their arguments alone and share no state.
 */
#include "platform/win_command_line.h"

#include <algorithm>

#include "base/utf8.h"
#include "platform/path_text.h"

namespace lark::platform {
namespace {

// A run of backslashes is held back until the character after it is known, since a quote or the
// end changes its meaning. One backslash before a quote makes a run of 1, so 1 * 2 + 1 = 3
// backslashes come out before that quote.
void append_quoted(std::string& out, std::string_view arg) {
  out += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // The backslashes before a quote are doubled, and the quote itself is escaped.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out += c;
    backslashes = 0;
  }
  // Before the closing quote the run is doubled too, or it would escape that quote.
  out.append(backslashes * 2, '\\');
  out += '"';
}

}  // namespace

std::u16string build_command_line(const std::filesystem::path& program,
                                  const std::vector<std::string>& args) {
  // Appended piece by piece: GCC 12 at -O2 warns (-Wrestrict, wrongly) about "\"" + text.
  std::string text(1, '"');
  text += path_to_text_lossy(program);
  text += '"';
  for (const std::string& arg : args) {
    text += ' ';
    append_quoted(text, arg);
  }
  std::u16string line = utf8_to_utf16_lossy(text);
  // Stored as part of the string, so size() counts it.
  line.push_back(u'\0');
  return line;
}

std::vector<std::u16string> split_command_line(std::u16string_view line) {
  if (!line.empty() && line.back() == u'\0') line.remove_suffix(1);
  std::vector<std::u16string> out;
  std::size_t i = 0;
  std::u16string arg0;
  if (i < line.size() && line[i] == u'"') {
    ++i;
    while (i < line.size() && line[i] != u'"') arg0 += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] != u' ' && line[i] != u'\t') arg0 += line[i++];
  }
  out.push_back(arg0);
  for (;;) {
    while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
    // Tested after the blanks are skipped, so trailing ones add no empty argument, while a bare
    // pair of quotes still yields one.
    if (i >= line.size()) break;
    std::u16string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char16_t c = line[i];
      if (c == u'\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == u'\\') {
          ++n;
          ++i;
        }
        // Three backslashes and a quote add one backslash and a literal quote. With two, one
        // backslash is added and the quote stays in place for the next turn to treat as a
        // delimiter.
        if (i < line.size() && line[i] == u'"') {
          arg.append(n / 2, u'\\');
          if (n % 2 == 1) {
            arg += u'"';
            ++i;
          }
        } else {
          arg.append(n, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
          arg += u'"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && (c == u' ' || c == u'\t')) break;
      arg += c;
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

std::optional<std::u16string> build_environment_block(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return std::nullopt;
  std::u16string block;
  for (const auto& [name, value] : pairs) {
    block += utf8_to_utf16_lossy(name);
    block += u'=';
    block += utf8_to_utf16_lossy(value);
    block.push_back(u'\0');
  }
  block.push_back(u'\0');
  return block;
}

std::vector<std::uintptr_t> inheritable_standard_handles(const std::array<std::uintptr_t, 3>& in_out_err) {
  constexpr std::uintptr_t kInvalidHandle = ~std::uintptr_t{0};
  std::vector<std::uintptr_t> handles;
  for (const std::uintptr_t h : in_out_err) {
    if (h == 0 || h == kInvalidHandle) continue;
    if (std::find(handles.begin(), handles.end(), h) != handles.end()) continue;
    handles.push_back(h);
  }
  return handles;
}

}  // namespace lark::platform
