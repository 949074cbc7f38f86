#pragma once
// Environment variables as UTF-8 text. On Windows the environment is UTF-16: values are
// converted here, and "valid text" means valid UTF-16; on POSIX it means valid UTF-8.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lark::platform {

enum class EnvState { Unset, NotUnicode, Text };

struct EnvValue {
  EnvState state = EnvState::Unset;
  std::string text;  // set only when state == Text
};

EnvValue read_env(std::string_view name);

// The value when the variable is set and valid text (possibly empty), else nothing.
std::optional<std::string> env_text(std::string_view name);

// Not safe against concurrent readers on POSIX; callers set variables before starting threads.
void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);

// Every variable of this process as (name, value); entries that are not valid text are skipped.
std::vector<std::pair<std::string, std::string>> environment_pairs();

// Whether variable names ignore case (Windows: PATH and Path are one variable).
bool environment_names_ignore_case();

}  // namespace lark::platform
