#pragma once
#include <string>
#include <vector>

namespace lark::platform {

// The program's arguments as UTF-8 text. On Windows main's argv is in the ANSI code page, so
// the arguments are read again from the UTF-16 command line; POSIX returns argv as it is.
std::vector<std::string> command_line_args(int argc, char** argv);

}  // namespace lark::platform
