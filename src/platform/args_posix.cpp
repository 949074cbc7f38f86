/*
 * Copies the argc entries of argv into strings, bytes unchanged.
 */
#include "platform/args.h"

namespace lark::platform {

std::vector<std::string> command_line_args(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace lark::platform
