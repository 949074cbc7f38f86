// lark poll <agent-id> listen: the listener itself.
#include <limits>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/cli_args.h"
#include "cli/commands/commands.h"
#include "cli/commands/text_format.h"
#include "listener/poll.h"
#include "listener/status_lines.h"
#include "platform/env.h"

namespace lark {
namespace {

// Read and written by listen under this one name; the help text of --trust-unnamed-senders spells
// it out again and has to follow a change.
constexpr std::string_view kTrustUnnamedVariable = "LARK_TRUST_UNNAMED_SENDERS";

constexpr std::string_view kUsage = "lark poll <agent-id> listen [options]";

constexpr std::string_view kDescription =
    "Listens for one agent until a stop request, Ctrl-C, a signoff file, the end of its\n"
    "lifetime or a handoff ends the run. Events go to standard output, status lines to\n"
    "standard error.";

constexpr std::string_view kFooter =
    "Exit status: 0 normal end, 1 duplicate listener or bind failure, 2 handoff deferred to a\n"
    "wrapper, 42 handoff bubble, 101 fatal error, 64 usage error.\n";

// The optional fields keep "not given" apart from a given value, so listen overwrites the defaults
// in PollOptions only for options that were used. The other options are bound straight to poll.
struct ListenArgs {
  PollOptions poll;
  std::string action = "listen";
  std::optional<ColourChoice> colour;
  std::optional<std::uint64_t> poll_interval_ms;
  std::optional<std::uint64_t> pulse_timeout_secs;
};

// Turns the parsed arguments into the final PollOptions and then runs the listener. The settings
// have to be complete before poll_listen, which receives them as they stand at that moment.
int listen(ListenArgs& a) {
  PollOptions& poll = a.poll;
  // Checked first, so a wrong action changes neither the colours nor the environment. The word is
  // echoed through printable because it is whatever the user typed.
  if (a.action != "listen") {
    throw UsageError(fmt::format("unknown action '{}': the only action is 'listen'", printable(a.action)));
  }
  if (a.colour) choose_status_colour(a.colour);
  if (a.poll_interval_ms) poll.poll_interval_ms = *a.poll_interval_ms;
  if (a.pulse_timeout_secs) poll.pulse_timeout_secs = *a.pulse_timeout_secs;

  if (poll.trust_unnamed_senders) {
    // A successor started at a handoff inherits the choice with the environment.
    platform::set_env(kTrustUnnamedVariable, "1");
  } else {
    // Without the flag, only the exact text "1" turns the option on; "0", "true" or an unset
    // variable leave it off. The flag therefore can switch it on but has no counterpart to
    // override a variable set to 1.
    poll.trust_unnamed_senders = platform::env_text(kTrustUnnamedVariable) == "1";
  }

  poll_listen(poll);
  // Reached only when poll_listen returns; the other statuses listed in kFooter do not come from
  // this line.
  return 0;
}

// 'lark listen' takes no action argument: its action is "listen" already.
CommandAction define_listener(CLI::App& app, bool action_implied) {
  auto a = std::make_shared<ListenArgs>();
  // Points into the shared ListenArgs, as do the options bound below. This holds after the
  // function returns because the returned action owns a share of the same object.
  PollOptions& poll = a->poll;
  app.add_option("agent-id", poll.agent_id)->required()->each(require_usable_agent_id);
  if (!action_implied) app.add_option("action", a->action)->required();
  app.add_flag("--live", poll.live, "Start as a live listener");
  app.add_flag("--psyche", poll.psyche, "Start as a psyche listener (events printed unsplit)");
  app.add_flag("--force", poll.force,
               "Ask a running listener of the agent to stop, wait for its lock\n"
               "and start in its place");
  app.add_option("--mode", poll.mode, "Listener mode recorded in info.json (default: msg)")->type_name("TEXT");
  // No variable is bound here: the rule attached below is handed the optional it belongs to. The
  // upper bound of 86,400,000 ms is 24 hours, 24 x 3600 x 1000.
  app.add_option("--poll-interval-ms",
                 "Longest single wait, 1 to 86400000 ms (default: 500); at least\n"
                 "5 s while every file the listener looks at is watched")
      ->type_name("N")
      ->each(whole_number_rule(a->poll_interval_ms, "--poll-interval-ms", 1, 86'400'000));
  app.add_option("--session-id", poll.session_id,
                 "Session id for info.json (default: LARK_SESSION_ID, else a new one)")
      ->type_name("TEXT");
  // Zero is accepted, and the upper bound is the largest 64-bit value, so the range itself sets no
  // practical limit on a lifetime.
  app.add_option("--pulse-timeout-secs", "Run lifetime; when over, print PULSE_TRIGGER and exit")
      ->type_name("N")
      ->each(whole_number_rule(a->pulse_timeout_secs, "--pulse-timeout-secs", 0,
                               std::numeric_limits<std::uint64_t>::max()));
  app.add_flag("--exit-after-delivery", poll.exit_after_delivery, "End after the first delivery");
  app.add_option("--parent", poll.parent_hint, "Parent agent id for the perch of a child agent")
      ->type_name("ID")
      ->each(require_usable_agent_id);
  app.add_flag("--trust-unnamed-senders", poll.trust_unnamed_senders,
               "Print messages whose sender the system cannot name (it closed\n"
               "right after writing) instead of keeping them back; only where\n"
               "no other user can reach this machine's loopback\n"
               "(also LARK_TRUST_UNNAMED_SENDERS=1)");
  app.add_option("--color", "Colour the status lines: always, never or auto\n"
                            "(default: always; never when NO_COLOR is set)")
      ->type_name("=WHEN")
      ->each(colour_rule(a->colour));
  return [a] { return listen(*a); };
}

CommandAction define_poll(CLI::App& app) { return define_listener(app, false); }

// "lark listen <agent-id> [options]" is "lark poll <agent-id> listen [options]".
CommandAction define_listen(CLI::App& app) { return define_listener(app, true); }

}  // namespace

// Shares description, footer and option definitions with poll_command, so the two differ only in
// the action word and their own summary and usage lines.
Command listen_command() {
  return {"listen", "The same as 'lark poll <agent-id> listen'", "lark listen <agent-id> [options]", kDescription,
          kFooter, define_listen, true};
}

Command poll_command() {
  return {"poll", "Listen for one agent: events on stdout, status lines on stderr", kUsage, kDescription, kFooter,
          define_poll, true};
}

}  // namespace lark
