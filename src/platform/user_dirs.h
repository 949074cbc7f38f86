#pragma once
#include <filesystem>
#include <optional>

namespace lark::platform {

// The per-user data folder to use when neither LOCALAPPDATA nor USERPROFILE is usable:
// nothing on Windows (the caller's error stands); on POSIX $XDG_DATA_HOME when it is an
// absolute path, else $HOME/.local/share, else nothing.
std::optional<std::filesystem::path> fallback_data_dir();

}  // namespace lark::platform
