// Test helper: spawn_wait [--env NAME=VALUE]... [--] PROGRAM [ARGS...]
// Runs PROGRAM through platform::spawn_and_wait, with exactly the given variables (or our own
// environment when none is given), then prints "spawn_and_wait: <exit code>" or
// "spawn_and_wait error: <text>" on standard output and exits with the child's code (1 on an
// error), so a test can capture what the grandchild wrote to the shared standard output.
#include <string>
#include <string_view>
#include <vector>

#include "runtime/output.h"
#include "platform/path_text.h"
#include "platform/spawn.h"

int main(int argc, char** argv) {
  using namespace lark;
  std::vector<std::pair<std::string, std::string>> env;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a != "--env" || i + 1 >= argc) break;
    const std::string pair = argv[++i];
    const auto eq = pair.find('=');
    env.emplace_back(pair.substr(0, eq), eq == std::string::npos ? std::string() : pair.substr(eq + 1));
  }
  if (i >= argc) {
    write_stderr("usage: spawn_wait [--env NAME=VALUE]... [--] PROGRAM [ARGS...]\n");
    return 64;
  }
  const auto program = platform::path_from_text(argv[i]);
  const std::vector<std::string> args(argv + i + 1, argv + argc);
  auto code = platform::spawn_and_wait(program, args, env, [] {
    write_stderr("[SPAWN-DEBUG] breakaway from job refused, starting without it\n");
  });
  if (!code) {
    write_stdout("spawn_and_wait error: " + code.message() + "\n");
    return 1;
  }
  write_stdout("spawn_and_wait: " + std::to_string(*code) + "\n");
  return *code;
}
