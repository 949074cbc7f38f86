/*
 * Looks in the environment for a base folder, taking the first usable of two variables in a fixed
 * order and creating nothing on disk.
 */
#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/user_dirs.h"

namespace lark::platform {

std::optional<std::filesystem::path> fallback_data_dir() {
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    return path_from_text(*xdg);
  }
  if (auto home = env_text("HOME"); home && !home->empty()) {
    return path_from_text(*home) / ".local" / "share";
  }
  return std::nullopt;
}

}  // namespace lark::platform
