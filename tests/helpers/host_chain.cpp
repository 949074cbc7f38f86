// Test helper for the host-process lookup. Prints one line "<own pid> <find_host_pid()>" (or
// "none"); when given program paths, first runs the first of them with the rest as its
// arguments and prints its output after that line. A chain of copies of this program thus
// reports every level, outermost first. Exit status 3 when the next program cannot be run or
// fails.
#include <string>
#include <vector>

#include "store/host_pid.h"
#include "runtime/output.h"
#include "platform/args.h"
#include "platform/process.h"
#include "platform/run_capture.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = lark::platform::command_line_args(argc, argv);
  // Looked up before the child runs, while every ancestor is certainly still waiting.
  const auto host = lark::find_host_pid();
  std::string out = std::to_string(lark::platform::current_pid()) + " " +
                    (host ? std::to_string(*host) : std::string("none")) + "\n";
  int status = 0;
  if (args.size() > 1) {
    const std::vector<std::string> rest(args.begin() + 2, args.end());
    auto run = lark::platform::run_capture(args[1], rest);
    if (!run) {
      lark::write_stderr(run.message() + "\n");
      status = 3;
    } else {
      out += run->out;
      if (run->exit_code != 0) status = 3;
    }
  }
  lark::write_stdout(out);
  return status;
}
