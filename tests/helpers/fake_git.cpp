// Test helper that stands in for git when copied as "git" into a folder on PATH. Appends its
// arguments as one JSON array per line to the file named by LARK_FAKE_GIT_LOG (when set),
// prints LARK_FAKE_GIT_OUT on standard output, followed by one 0xFF byte when
// LARK_FAKE_GIT_BAD_UTF8 is set, writes "fake-git-stderr" to standard error and exits with
// LARK_FAKE_GIT_EXIT (default 0). Exit status 100 when the log cannot be written.
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/output.h"
#include "platform/args.h"
#include "platform/env.h"
#include "platform/path_text.h"

int main(int argc, char** argv) {
  namespace platform = lark::platform;
  const std::vector<std::string> args = platform::command_line_args(argc, argv);
  if (auto log = platform::env_text("LARK_FAKE_GIT_LOG")) {
    std::ofstream file(platform::path_from_text(*log), std::ios::binary | std::ios::app);
    file << nlohmann::json(std::vector<std::string>(args.begin() + 1, args.end())).dump() << "\n";
    if (!file) return 100;
  }
  std::string out = platform::env_text("LARK_FAKE_GIT_OUT").value_or("");
  if (platform::env_text("LARK_FAKE_GIT_BAD_UTF8")) out.push_back(static_cast<char>(0xFF));
  lark::write_stderr("fake-git-stderr\n");
  lark::write_stdout(out);
  return std::stoi(platform::env_text("LARK_FAKE_GIT_EXIT").value_or("0"));
}
