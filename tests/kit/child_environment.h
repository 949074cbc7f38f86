#pragma once
// Shared by the child_process files: the environment a child starts with, one definition per
// backend because variable names compare as the platform does.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lark::platform {

// Our own environment with overrides applied in order: a value sets the variable, nothing
// removes it (names without case on Windows). POSIX passes entries on byte for byte.
std::vector<std::pair<std::string, std::string>> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides);

}  // namespace lark::platform
