// lark-relay: what `lark relay` runs (cli/commands/relay_command.h). Its arguments are those
// after "relay".
#include <atomic>

#include "cli/commands/relay_command.h"
#include "platform/args.h"
#include "platform/console.h"
#include "relay/relay_run.h"
#include "runtime/fatal.h"

namespace {

int relay_until_stopped(const lark::RelayRunOptions& options) {
  // The interrupt handler is given this flag's address, so the flag has static storage and
  // outlives the call; run_relay gets the same flag.
  static std::atomic<bool> stop{false};
  (void)lark::platform::install_interrupt_handler(&stop);
  return lark::run_relay(options, stop);
}

}  // namespace

int main(int argc, char** argv) {
  lark::platform::prepare_process();
  const auto args = lark::platform::command_line_args(argc, argv);
  // Drops the program name: three arguments leave two. With no arguments the offset is 0, since
  // begin() + 1 would pass the end.
  const std::vector<std::string> after_program(args.begin() + (args.empty() ? 0 : 1), args.end());
  return lark::run_main_body([&] { return lark::relay_program_main(after_program, relay_until_stopped); }, "lark: ");
}
