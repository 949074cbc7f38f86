#include "platform/database_name.h"
#include "platform/path_text.h"

namespace lark::platform {

DatabaseName database_name(const std::filesystem::path& file) {
  const std::string text = path_to_text_lossy(file);
  if (text.size() < kClassicPathLimit) return {text, nullptr};
  // The extended-length form takes no "." or ".." and no forward slashes: made absolute and
  // normal first.
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  if (ec) return {text, nullptr};
  absolute = absolute.lexically_normal().make_preferred();
  return {extended_length_text(path_to_text_lossy(absolute)), "win32-longpath"};
}

}  // namespace lark::platform
