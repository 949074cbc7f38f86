#pragma once
// Paths as UTF-8 text. std::filesystem would read a narrow string in the ANSI code page on
// Windows, so every conversion between text and path goes through here.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lark::platform {

// Nothing when the path is not valid Unicode (UTF-8 bytes on POSIX, UTF-16 on Windows).
std::optional<std::string> path_to_text(const std::filesystem::path& path);
// Invalid sequences become U+FFFD.
std::string path_to_text_lossy(const std::filesystem::path& path);
std::filesystem::path path_from_text(std::string_view utf8);

}  // namespace lark::platform
