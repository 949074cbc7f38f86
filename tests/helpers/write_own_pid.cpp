// Test helper: writes its own process id (decimal) to the file named by its only argument and
// exits with 0; the file is replaced whole, so a reader never sees a partial number. Exit
// status 2 on bad arguments, 3 when the file cannot be written.
#include <string>
#include <vector>

#include "store/file_ops.h"
#include "platform/args.h"
#include "platform/path_text.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = lark::platform::command_line_args(argc, argv);
  if (args.size() != 2) return 2;
  const auto target = lark::platform::path_from_text(args[1]);
  if (!lark::write_atomic(target, std::to_string(lark::platform::current_pid()))) return 3;
  return 0;
}
