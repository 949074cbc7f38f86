/*
 * Runs a program to its end: the arguments become StartOptions, start_process launches the child,
 * and its exit is folded into one int. Interrupt forwarding, if requested, spans the wait.
 */
#include "platform/spawn.h"

#include "platform/console.h"
#include "platform/process_start.h"

namespace lark::platform {

Result<int> spawn_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env,
                           const std::function<void()>& on_breakaway_refused, const SpawnExtras& extras) {
  StartOptions options;
  options.program = program;
  options.args = args;
  if (!env.empty()) options.env = env;
  options.break_away_from_job = true;
  options.on_breakaway_refused = on_breakaway_refused;
  options.inherited_handle = extras.inherited_handle;
  options.kill_on_close_job = extras.kill_on_close_job;
  options.no_window = extras.no_window;
  // Taken before the start, so that interrupts caught while the child is being launched can be
  // told from earlier ones.
  const unsigned caught_before = interrupts_caught();
  Result<StartedProcess> started = start_process(options);
  if (!started) return started.error();
  if (extras.forward_interrupts) forward_interrupts_to(started->pid(), caught_before);
  Result<ProcessExit> exit = started->wait();
  // Comes before the error check, so forwarding also stops when the wait failed.
  if (extras.forward_interrupts) forward_interrupts_to(0, 0);
  if (!exit) return exit.error();
  // Signal 9, for example, gives 137.
  if (exit->signal != 0) return 128 + exit->signal;
  // Windows' STILL_ACTIVE, which a child can also return; a POSIX exit status never reaches it.
  constexpr int kStillActive = 259;
  if (exit->code == kStillActive) return -1;
  return exit->code;
}

}  // namespace lark::platform
