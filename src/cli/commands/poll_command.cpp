// lark poll <agent-id> listen: the listener itself.
#include <limits>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/commands/commands.h"
#include "listener/poll.h"
#include "listener/status_lines.h"
#include "platform/env.h"

namespace lark {
namespace {

constexpr std::string_view kTrustUnnamedVariable = "LARK_TRUST_UNNAMED_SENDERS";

constexpr std::string_view kUsage = "lark poll <agent-id> listen [options]";

constexpr std::string_view kHelp =
    "Listens for one agent until a stop request, Ctrl-C, a signoff file, the end of its\n"
    "lifetime or a handoff ends the run. Events go to standard output, status lines to\n"
    "standard error.\n"
    "\n"
    "Options:\n"
    "  --live                  Start as a live listener\n"
    "  --psyche                Start as a psyche listener (events printed unsplit)\n"
    "  --force                 Ask a running listener of the agent to stop, wait for its lock\n"
    "                          and start in its place\n"
    "  --mode TEXT             Listener mode recorded in info.json (default: msg)\n"
    "  --poll-interval-ms N    Longest single wait, 1 to 86400000 ms (default: 500); at least\n"
    "                          5 s while every file the listener looks at is watched\n"
    "  --session-id TEXT       Session id for info.json (default: LARK_SESSION_ID, else a new one)\n"
    "  --pulse-timeout-secs N  Run lifetime; when over, print PULSE_TRIGGER and exit\n"
    "  --exit-after-delivery   End after the first delivery\n"
    "  --parent ID             Parent agent id for the perch of a child agent\n"
    "  --trust-unnamed-senders Print messages whose sender the system cannot name (it closed\n"
    "                          right after writing) instead of keeping them back; only where\n"
    "                          no other user can reach this machine's loopback\n"
    "                          (also LARK_TRUST_UNNAMED_SENDERS=1)\n"
    "  --color=WHEN            Colour the status lines: always, never or auto\n"
    "                          (default: always; never when NO_COLOR is set)\n"
    "  -h, --help              Show this help\n"
    "\n"
    "Exit status: 0 normal end, 1 duplicate listener or bind failure, 2 handoff deferred to a\n"
    "wrapper, 42 handoff bubble, 101 fatal error, 64 usage error.\n";

// The action is "listen" already for 'lark listen', which takes no action argument.
int run_listener(const Command& self, const std::vector<std::string>& args, bool action_implied) {
  PollOptions poll;
  std::string action = action_implied ? "listen" : "";
  std::optional<std::string> colour;
  std::optional<std::string> poll_interval_text;
  std::optional<std::string> pulse_timeout_text;
  CLI::App app;
  app.add_option("agent-id", poll.agent_id);
  if (!action_implied) app.add_option("action", action);
  app.add_flag("--live", poll.live);
  app.add_flag("--psyche", poll.psyche);
  app.add_flag("--force", poll.force);
  app.add_option("--mode", poll.mode);
  app.add_option("--poll-interval-ms", poll_interval_text);
  app.add_option("--session-id", poll.session_id);
  app.add_option("--pulse-timeout-secs", pulse_timeout_text);
  app.add_flag("--exit-after-delivery", poll.exit_after_delivery);
  app.add_option("--parent", poll.parent_hint);
  app.add_option("--color", colour);
  app.add_flag("--trust-unnamed-senders", poll.trust_unnamed_senders);
  const bool parsed = action_implied ? parse_command_line(app, self, args, {"agent-id"})
                                     : parse_command_line(app, self, args, {"agent-id", "action"});
  if (!parsed) return 0;
  if (action != "listen") {
    throw UsageError(fmt::format("unknown action '{}': the only action is 'listen'", action));
  }
  require_usable_agent_id(poll.agent_id);
  if (poll.parent_hint) require_usable_agent_id(*poll.parent_hint);
  if (colour) {
    const std::optional<ColourChoice> choice = parse_colour_choice(*colour);
    if (!choice) throw UsageError(fmt::format("invalid --color '{}': expected always, never or auto", *colour));
    choose_status_colour(choice);
  }

  if (poll_interval_text) {
    poll.poll_interval_ms = number_argument(*poll_interval_text, "--poll-interval-ms", 1, 86'400'000);
  }
  if (pulse_timeout_text) {
    poll.pulse_timeout_secs =
        number_argument(*pulse_timeout_text, "--pulse-timeout-secs", 0, std::numeric_limits<std::uint64_t>::max());
  }

  if (poll.trust_unnamed_senders) {
    // A successor started at a handoff inherits the choice with the environment.
    platform::set_env(kTrustUnnamedVariable, "1");
  } else {
    poll.trust_unnamed_senders = platform::env_text(kTrustUnnamedVariable) == "1";
  }

  poll_listen(poll);
  return 0;
}

int run_poll(const Command& self, const std::vector<std::string>& args) { return run_listener(self, args, false); }

// "lark listen <agent-id> [options]" is "lark poll <agent-id> listen [options]".
int run_listen(const Command& self, const std::vector<std::string>& args) { return run_listener(self, args, true); }

}  // namespace

Command listen_command() {
  return {"listen", "The same as 'lark poll <agent-id> listen'", "lark listen <agent-id> [options]", kHelp, run_listen,
          true};
}

Command poll_command() {
  return {"poll", "Listen for one agent: events on stdout, status lines on stderr", kUsage, kHelp, run_poll,
          true};
}

}  // namespace lark
