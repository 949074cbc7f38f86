/*
 * Reads, changes and lists the process environment through the C library, giving out only valid
 * UTF-8 as text. env_text reduces read_env's three states to text or nothing.
 */
#include <cstdlib>
#include <string>

#include "base/utf8.h"
#include "platform/env.h"

extern char** environ;

namespace lark::platform {

EnvValue read_env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise.
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr) return {};
  std::string_view value(raw);
  if (!is_valid_utf8(value)) return {EnvState::NotUnicode, {}};
  return {EnvState::Text, std::string(value)};
}

std::optional<std::string> env_text(std::string_view name) {
  EnvValue v = read_env(name);
  if (v.state != EnvState::Text) return std::nullopt;
  return std::move(v.text);
}

void set_env(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unset_env(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

std::vector<std::pair<std::string, std::string>> environment_pairs() {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    // Name and value are checked together, so bad bytes in either drop the pair.
    if (eq == std::string_view::npos || !is_valid_utf8(entry)) continue;
    // Cut at the first '=': "A=b=c" gives "A" and "b=c".
    pairs.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return pairs;
}

bool environment_names_ignore_case() { return false; }

}  // namespace lark::platform
