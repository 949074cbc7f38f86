#include <cerrno>
#include <cstring>

#include "platform/error.h"

namespace lark::platform {

std::string last_error_text() {
  const int code = errno;
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

}  // namespace lark::platform
