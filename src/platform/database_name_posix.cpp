/*
 * Passes the path on as text with a null vfs, whatever its length.
 */
#include "platform/database_name.h"
#include "platform/path_text.h"

namespace lark::platform {

DatabaseName database_name(const std::filesystem::path& file) { return {path_to_text_lossy(file), nullptr}; }

}  // namespace lark::platform
