// as_user <uid> <gid> <program> [args...]: runs the program as another OS user, so a test can
// play an intruder of its own making. Exits 126 with the reason when that cannot be done.
#include <cstdio>
#include <string>
#include <vector>

#include "kit/os_user.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: as_user <uid> <gid> <program> [args...]\n");
    return 64;
  }
  std::vector<std::string> command(argv + 3, argv + argc);
  const std::string why = lark::testing::exec_as_user(static_cast<std::uint32_t>(std::stoul(argv[1])),
                                                     static_cast<std::uint32_t>(std::stoul(argv[2])), command);
  std::fprintf(stderr, "as_user: %s\n", why.c_str());
  return 126;
}
