// lark stop: asks an agent's listener to end, the way the listener looks for it (a ".stop"
// file in the agent's flat perch, wherever its other files live), and waits until it has, as
// store/listener_presence.h judges it.
#include <chrono>
#include <memory>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/cli_args.h"
#include "cli/commands/commands.h"
#include "cli/commands/listening.h"
#include "cli/commands/text_format.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "runtime/output.h"
#include "store/aviary.h"
#include "store/file_ops.h"
#include "store/perch_markers.h"

namespace lark {
namespace {

constexpr int kNotListening = 1;
constexpr int kTimedOut = 2;
constexpr std::uint64_t kDefaultTimeoutSecs = 10;

constexpr std::string_view kStopDescription =
    "Asks the agent's listener to end (it prints TERMINATED and exits 0), then waits until\n"
    "it has ended. A listener that is still starting is asked too.";

constexpr std::string_view kStopFooter =
    "Exit status: 0 the listener has ended (or, with --no-wait, was asked to), 1 nothing was\n"
    "listening for the agent (no request is left behind), 2 it had not ended within the\n"
    "timeout (the request is withdrawn).\n";

struct StopArgs {
  std::string agent;
  bool no_wait = false;
  bool quiet = false;
  std::optional<std::uint64_t> timeout_secs;
};

// The run is over once the agent's listener is absent as every command judges it: on POSIX
// its lock is free (a handoff successor keeps it), on Windows also the process that held it or
// registered the row has gone.
bool wait_for_end(std::string_view agent, const AgentListener& listener, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const std::filesystem::path aviary = aviary_dir();  // where the request was made, looked up once
  for (;;) {
    if (listener_presence(aviary, agent, listener.row) == ListenerPresence::absent) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A fresh file, so that its time says when it was made: a listener that claimed the perch
// later ignores a request older than its claim.
Status make_request(const std::filesystem::path& request) {
  if (Status made = create_dirs(request.parent_path()); !made) return made;
  std::error_code ignored;  // a request already there is replaced; a removal refused shows in the write
  std::filesystem::remove(request, ignored);
  return platform::write_file(request, "");
}

void withdraw_request(const std::filesystem::path& request) {
  std::error_code ignored;  // gone already: the listener took it after all
  std::filesystem::remove(request, ignored);
}

std::string listener_name(std::string_view agent, const AgentListener& listener) {
  if (!listener.pid) return printable(agent);
  return fmt::format("{} (pid {})", printable(agent), *listener.pid);
}

int stop(const StopArgs& a) {
  const std::string& agent = a.agent;
  const bool quiet = a.quiet;
  const std::uint64_t timeout_secs = a.timeout_secs.value_or(kDefaultTimeoutSecs);

  // A listener still starting (its lock held, no row yet) is asked as well: it looks at the
  // request on its first pass.
  const AgentListener listener = agent_listener(agent);
  if (listener.presence == ListenerPresence::absent) {
    return fail(fmt::format("{} is not listening in vask home {}", printable(agent), printable(home_text())),
                kNotListening);
  }
  const std::filesystem::path request = stop_marker_path(agent);
  if (Status made = make_request(request); !made) {
    return fail(fmt::format("could not make the stop request {}: {}",
                            printable(platform::path_to_text_lossy(request)), made.message()));
  }
  if (a.no_wait) {
    // The request stays for this listener; should it end some other way first, the next
    // listener of the agent ignores a request older than its own claim.
    if (!quiet) write_stderr(fmt::format("asked {} to stop\n", listener_name(agent, listener)));
    return 0;
  }
  if (!wait_for_end(agent, listener, std::chrono::seconds(timeout_secs))) {
    withdraw_request(request);
    return fail(fmt::format("{} has not ended within {}s; the stop request is withdrawn",
                            listener_name(agent, listener), timeout_secs),
                kTimedOut);
  }
  if (!quiet) write_stderr(fmt::format("stopped {}\n", listener_name(agent, listener)));
  return 0;
}

CommandAction define_stop(CLI::App& app) {
  auto a = std::make_shared<StopArgs>();
  app.add_option("agent-id", a->agent)->required()->each(require_usable_agent_id);
  app.add_flag("--no-wait", a->no_wait, "Return once the request is made");
  app.add_option("--timeout", "How long to wait, 1 to 86400 seconds (default: 10)")
      ->type_name("SECS")
      ->each(whole_number_rule(a->timeout_secs, "--timeout", 1, 86400));
  app.add_flag("-q,--quiet", a->quiet, "Say nothing on success");
  return [a] { return stop(*a); };
}

}  // namespace

Command stop_command() {
  return {"stop", "Ask an agent's listener to end, and wait until it has",
          "lark stop [-q] [--no-wait] [--timeout SECS] <agent-id>", kStopDescription, kStopFooter, define_stop};
}

}  // namespace lark
