#include "runtime/fatal.h"
#include "cli/cli.h"
#include "platform/args.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  lark::platform::prepare_process();
  const auto args = lark::platform::command_line_args(argc, argv);
  // Fatal errors read "lark: <message>: <cause>", like the command line's own errors.
  return lark::run_main_body([&] { return lark::run_cli(args); }, "lark: ");
}
