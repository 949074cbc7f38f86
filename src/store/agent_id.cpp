/*
 * Tests an id against a list of rules and gives the first one broken as a text, or nothing.
 * check_agent_id wraps that text in an error that quotes the id in printable form, and
 * require_agent_id turns the error into a fatal one. No state is kept.
 */
#include "store/agent_id.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "base/utf8.h"
#include "runtime/fatal.h"

namespace lark {
namespace {

// Leaves bytes outside a to z alone and ignores the locale, so parts of UTF-8 characters are never
// altered.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

// Windows opens the device rather than a file for these names, whatever extension follows
// and with blanks before it ("CON .txt"). COM and LPT take a digit or a superscript one to three.
bool is_device_name(std::string_view id) {
  // Cut at the first dot, not the last: "nul.tar.gz" gives "nul". Without a dot, find gives npos
  // and the whole id is kept.
  std::string_view stem = id.substr(0, id.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL"}) {
    if (equals_ignoring_case(stem, name)) return true;
  }
  if (stem.size() < 4) return false;
  const std::string_view head = stem.substr(0, 3);
  if (!equals_ignoring_case(head, "COM") && !equals_ignoring_case(head, "LPT")) return false;
  const std::string_view tail = stem.substr(3);
  // Exactly one digit: "COM1" is a device name, "COM10" is not.
  if (tail.size() == 1) return tail[0] >= '0' && tail[0] <= '9';
  return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";  // ¹ ² ³
}

std::optional<std::string> broken_rule(std::string_view id) {
  // Must come first, since the later call to back() needs at least one character.
  if (id.empty()) return "it is empty";
  if (id == "." || id == "..") return "it names a folder, not an agent";
  if (id.size() > max_agent_id_bytes) {
    return fmt::format("it is longer than {} bytes", max_agent_id_bytes);
  }
  if (!is_valid_utf8(id)) return "it is not valid UTF-8";
  for (const char c : id) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // as unsigned they pass, having been checked as UTF-8 above.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return "it holds a control character";
    if (c == '/' || c == '\\') return "it holds a path separator";
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
      return fmt::format("it holds '{}', which Windows refuses in file names", c);
    }
  }
  if (id.back() == '.' || id.back() == ' ') return "it ends with a dot or a blank";
  if (is_device_name(id)) return "it is a Windows device name";
  return std::nullopt;
}

}  // namespace

std::string printable_agent_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped as well, so one in the output always begins an escape: a\b becomes
    // a\x5Cb.
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      out += c;
    } else {
      out += fmt::format("\\x{:02X}", byte);
    }
  }
  return out;
}

Status check_agent_id(std::string_view id) {
  if (std::optional<std::string> rule = broken_rule(id)) {
    return make_error(fmt::format("invalid agent id \"{}\": {}", printable_agent_id(id), *rule));
  }
  return {};
}

void require_agent_id(std::string_view id) {
  if (Status s = check_agent_id(id); !s) raise_fatal("Invalid agent id", s.message());
}

}  // namespace lark
