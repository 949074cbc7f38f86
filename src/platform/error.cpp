// The parts of the error texts that are the same on every platform.
#include "platform/error.h"

#include "platform/path_text.h"

namespace lark::platform {

Error os_error(std::string_view what, unsigned long code) {
  return make_error(std::string(what) + ": " + error_text(code));
}

Error os_error(std::string_view what) {
  std::string text = last_error_text();
  return make_error(std::string(what) + ": " + text);
}

Error os_error(std::string_view what, const std::filesystem::path& path) {
  std::string text = last_error_text();
  return make_error(std::string(what) + " " + path_to_text_lossy(path) + ": " + text);
}

}  // namespace lark::platform
