/*
 * Converts between the path's native UTF-16 and UTF-8 through the win32 text helpers.
 */
#include "platform/path_text.h"
#include "platform/win32_text.h"

namespace lark::platform {

std::optional<std::string> path_to_text(const std::filesystem::path& path) {
  return win32::narrow(path.native());
}

std::string path_to_text_lossy(const std::filesystem::path& path) {
  return win32::narrow_lossy(path.native());
}

// The path is built from wide text, so its constructor does no code page conversion.
std::filesystem::path path_from_text(std::string_view utf8) {
  return std::filesystem::path(win32::widen(utf8));
}

}  // namespace lark::platform
