// Test helper standing in for an installed listener build at a handoff. It prints one line
// "args:<arg>|<arg>|...;child=<LARK_HANDOFF_CHILD>;guard=<VASK_TRAMPOLINE_GUARD>" on standard
// output, removes the file named by FAKE_SUCCESSOR_REMOVE when set (the build vanishing), and
// exits with FAKE_SUCCESSOR_EXIT (default 0).
#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/output.h"
#include "platform/args.h"
#include "platform/env.h"
#include "platform/path_text.h"

int main(int argc, char** argv) {
  using namespace lark;
  const auto args = platform::command_line_args(argc, argv);
  std::string line = "args:";
  for (std::size_t i = 1; i < args.size(); ++i) line += (i > 1 ? "|" : "") + args[i];
  line += ";child=" + platform::env_text("LARK_HANDOFF_CHILD").value_or("<unset>");
  line += ";guard=" + platform::env_text("VASK_TRAMPOLINE_GUARD").value_or("<unset>");
  write_stdout(line + "\n");
  if (auto doomed = platform::env_text("FAKE_SUCCESSOR_REMOVE")) {
    std::error_code ignored;  // the test checks the outcome through the trampoline's output
    std::filesystem::remove(platform::path_from_text(*doomed), ignored);
  }
  const auto code = platform::env_text("FAKE_SUCCESSOR_EXIT");
  return code ? std::atoi(code->c_str()) : 0;
}
