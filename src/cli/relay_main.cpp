// lark-relay: what `lark relay` runs (cli/commands/relay_command.h). Its arguments are those
// after "relay".
#include <atomic>

#include "cli/commands/command.h"
#include "cli/commands/relay_command.h"
#include "platform/args.h"
#include "platform/console.h"
#include "runtime/fatal.h"

namespace lark {

int relay_program_main(const std::vector<std::string>& args) {
  RelayRunOptions options;
  try {
    Result<bool> parsed = parse_relay_arguments(args, options);
    if (!parsed) return fail(parsed.message());
    if (!*parsed) return 0;
  } catch (const UsageError& e) {
    return report_usage_error(*find_command("relay"), e.what());
  }
  static std::atomic<bool> stop{false};
  (void)platform::install_interrupt_handler(&stop);
  return run_relay(options, stop);
}

}  // namespace lark

int main(int argc, char** argv) {
  lark::platform::prepare_process();
  const auto args = lark::platform::command_line_args(argc, argv);
  const std::vector<std::string> after_program(args.begin() + (args.empty() ? 0 : 1), args.end());
  return lark::run_main_body([&] { return lark::relay_program_main(after_program); }, "lark: ");
}
