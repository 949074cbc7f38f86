/*
 * Takes path bytes as they are, since POSIX paths have no encoding of their own; only the lossy
 * form alters them.
 */
#include "base/utf8.h"
#include "platform/path_text.h"

namespace lark::platform {

std::optional<std::string> path_to_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::string path_to_text_lossy(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

// Nothing is checked here: invalid bytes enter the path, and path_to_text later refuses them.
std::filesystem::path path_from_text(std::string_view utf8) {
  return std::filesystem::path(std::string(utf8));
}

}  // namespace lark::platform
