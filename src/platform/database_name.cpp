/*
 * Picks an extended-length prefix from the path's leading backslashes.
 */
#include "platform/database_name.h"

namespace lark::platform {

std::string extended_length_text(std::string_view absolute) {
  // Tested first, since these forms also begin with two backslashes.
  if (absolute.starts_with("\\\\?\\") || absolute.starts_with("\\\\.\\")) return std::string(absolute);
  if (absolute.starts_with("\\\\")) return "\\\\?\\UNC\\" + std::string(absolute.substr(2));
  return "\\\\?\\" + std::string(absolute);
}

}  // namespace lark::platform
