// lark stop: asks an agent's listener to end, the way the listener looks for it (a ".stop"
// file in the agent's flat perch, wherever its other files live), and waits until it has: until
// its listener lock is free, the same sign a forced start waits for.
#include <chrono>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/commands/commands.h"
#include "cli/commands/listening.h"
#include "cli/commands/text_format.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "runtime/output.h"
#include "store/file_ops.h"
#include "store/listener_lock.h"
#include "store/perch_markers.h"

namespace lark {
namespace {

constexpr int kNotListening = 1;
constexpr int kTimedOut = 2;
constexpr std::uint64_t kDefaultTimeoutSecs = 10;

constexpr std::string_view kStopHelp =
    "Asks the agent's listener to end (it prints TERMINATED and exits 0), then waits until\n"
    "it has ended: its listener lock is free and its process gone.\n"
    "\n"
    "Options:\n"
    "  --no-wait        Return once the request is made\n"
    "  --timeout SECS   How long to wait, 1 to 86400 seconds (default: 10)\n"
    "  -q, --quiet      Say nothing on success\n"
    "  -h, --help       Show this help\n"
    "\n"
    "Exit status: 0 the listener has ended (or, with --no-wait, was asked to), 1 nothing was\n"
    "listening for the agent (no request is left behind), 2 it had not ended within the\n"
    "timeout (the request stays, and the listener ends when it next looks).\n";

// The run is over once nobody holds the agent's listener lock (a handoff successor keeps it)
// and the registered process has gone too, so a listener of an older build, which takes no
// lock, is not reported ended while it still runs. The lock is taken only for the moment of
// the probe.
Result<bool> wait_for_end(std::string_view agent, std::uint32_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Result<std::optional<platform::FileLock>> probe = platform::FileLock::try_acquire(listener_lock_path(agent));
    if (!probe) return make_error(probe.message());
    const bool lock_free = probe->has_value();
    probe->reset();
    if (lock_free && !platform::is_process_alive(pid)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int run_stop(const Command& self, const std::vector<std::string>& args) {
  std::string agent;
  bool no_wait = false;
  bool quiet = false;
  std::optional<std::string> timeout_text;
  CLI::App app;
  app.add_option("agent-id", agent);
  app.add_flag("--no-wait", no_wait);
  app.add_flag("-q,--quiet", quiet);
  app.add_option("--timeout", timeout_text);
  if (!parse_command_line(app, self, args, {"agent-id"})) return 0;
  require_usable_agent_id(agent);
  std::uint64_t timeout_secs = kDefaultTimeoutSecs;
  if (timeout_text) timeout_secs = number_argument(*timeout_text, "--timeout", 1, 86400);

  const std::optional<RegistryRow> listener = listening_agent(agent);
  if (!listener) {
    return fail(fmt::format("{} is not listening in vask home {}", printable(agent), printable(home_text())),
                kNotListening);
  }
  const std::filesystem::path request = stop_marker_path(agent);
  Status made = create_dirs(request.parent_path());
  if (made) made = platform::write_file(request, "");
  if (!made) return fail(fmt::format("could not make the stop request {}: {}",
                                     printable(platform::path_to_text_lossy(request)), made.message()));
  if (no_wait) {
    if (!quiet) write_stderr(fmt::format("asked {} (pid {}) to stop\n", printable(agent), *listener->pid));
    return 0;
  }
  const Result<bool> ended = wait_for_end(agent, *listener->pid, std::chrono::seconds(timeout_secs));
  if (!ended) {
    return fail(fmt::format("could not tell whether {} has ended: {}", printable(agent), ended.message()));
  }
  if (!*ended) {
    return fail(fmt::format("{} (pid {}) has not ended within {}s; the stop request stays in place",
                            printable(agent), *listener->pid, timeout_secs),
                kTimedOut);
  }
  if (!quiet) write_stderr(fmt::format("stopped {} (pid {})\n", printable(agent), *listener->pid));
  return 0;
}

}  // namespace

Command stop_command() {
  return {"stop", "Ask an agent's listener to end, and wait until it has",
          "lark stop [-q] [--no-wait] [--timeout SECS] <agent-id>", kStopHelp, run_stop};
}

}  // namespace lark
