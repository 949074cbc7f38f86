/*
 * Always gives nothing, so no environment variable is consulted here.
 */
#include "platform/user_dirs.h"

namespace lark::platform {

std::optional<std::filesystem::path> fallback_data_dir() { return std::nullopt; }

}  // namespace lark::platform
