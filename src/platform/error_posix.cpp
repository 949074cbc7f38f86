/*
 * Turns errno values into the system's text with the number appended, so ENOENT ends in " (os
 * error 2)".
 */
#include <cerrno>
#include <cstring>

#include "platform/error.h"

namespace lark::platform {

std::string error_text(unsigned long code) {
  const int value = static_cast<int>(code);
  return std::string(std::strerror(value)) + " (os error " + std::to_string(value) + ")";
}

std::string last_error_text() { return error_text(static_cast<unsigned long>(errno)); }

}  // namespace lark::platform
