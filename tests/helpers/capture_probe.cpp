// Test helper for run_capture: capture_probe <exit status> <bulk bytes> [arguments...].
// Reads standard input to its end, prints "stdin=<bytes read>", then one line
// "arg=<argument>" per further argument, then <bulk bytes> letters 'x'; writes
// "probe-stderr" to standard error; exits with the given status.
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/output.h"
#include "platform/args.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = lark::platform::command_line_args(argc, argv);
  if (args.size() < 3) return 100;
  std::size_t stdin_bytes = 0;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, stdin)) stdin_bytes += n;
  std::string out = "stdin=" + std::to_string(stdin_bytes) + "\n";
  for (std::size_t i = 3; i < args.size(); ++i) out += "arg=" + args[i] + "\n";
  out.append(std::stoul(args[2]), 'x');
  lark::write_stderr("probe-stderr\n");
  lark::write_stdout(out);
  return std::stoi(args[1]);
}
