// Test helper: installed_probe PROFILE_DIR...
// For each directory, points USERPROFILE at it and prints one line with what
// installed_lark_if_different() gives: the path as text, or "none". Tests copy this program
// into an install directory under the listener's file name, so it is the running executable
// the lookup must recognise.
#include <string>

#include "runtime/output.h"
#include "listener/installed_build.h"
#include "platform/env.h"
#include "platform/path_text.h"

int main(int argc, char** argv) {
  using namespace lark;
  for (int i = 1; i < argc; ++i) {
    platform::set_env("USERPROFILE", argv[i]);
    const auto installed = installed_lark_if_different();
    write_stdout((installed ? platform::path_to_text_lossy(*installed) : std::string("none")) + "\n");
  }
  return 0;
}
