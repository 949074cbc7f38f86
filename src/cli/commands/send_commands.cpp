// lark send and lark alarm: putting something in front of an agent.
#include <functional>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/utf8.h"
#include "delivery/agent_endpoint.h"
#include "cli/commands/alarm_when.h"
#include "cli/commands/commands.h"
#include "cli/commands/listening.h"
#include "cli/commands/text_format.h"
#include "platform/console.h"
#include "runtime/clock.h"
#include "runtime/fatal.h"
#include "runtime/output.h"
#include "store/pulse_file.h"

namespace lark {
namespace {

constexpr std::string_view kSendHelp =
    "Delivers a message to the agent's listener, or queues it in the agent's spool when nobody\n"
    "listens there; the listener prints it as an event. A <body> of \"-\" reads the message\n"
    "from standard input. Says on standard error \"delivered to <id>\" (printed, or safe\n"
    "with the listener), or \"queued for <id> (not listening in vask home <home>)\" or\n"
    "\"queued for <id>: listener did not answer in 5 s\".\n"
    "\n"
    "Options:\n"
    "  --from ID    The sender's agent id, for replies\n"
    "  -q, --quiet  Say nothing on success\n"
    "  -h, --help   Show this help\n";

constexpr std::string_view kAlarmHelp =
    "Schedules an alarm: when its second comes, the agent's listener wakes the agent with\n"
    "the event <EVENT type=\"alarm\" target-time=\"...\" current-time=\"...\">text</EVENT>.\n"
    "Says on standard error when it fires, in local time.\n"
    "\n"
    "<when> is one of, from year 1 to year 9999:\n"
    "  1767225600           epoch seconds\n"
    "  +90, -5              seconds from now (a past time fires at once)\n"
    "  +30s +5m +2h +1d     seconds, minutes, hours or days from now\n"
    "  2026-01-01T09:30     local date and time, seconds optional (2026-01-01T09:30:15)\n"
    "\n"
    "Options:\n"
    "  -q, --quiet  Say nothing on success\n"
    "  -h, --help   Show this help\n";

std::string delivery_report(std::string_view recipient, const DeliveryOutcome& outcome) {
  const std::string id = printable(recipient);
  switch (outcome.reason) {
    case QueueReason::none: break;
    case QueueReason::not_listening:
      return fmt::format("queued for {} (not listening in vask home {})\n", id, printable(home_text()));
    case QueueReason::did_not_answer:
      return fmt::format("queued for {}: listener did not answer in {} s\n", id,
                         std::chrono::duration_cast<std::chrono::seconds>(delivery_close_limit).count());
    case QueueReason::refused: return fmt::format("queued for {}: the listener could not take it\n", id);
  }
  return fmt::format("delivered to {}\n", id);
}

int run_send(const Command& self, const std::vector<std::string>& args) {
  std::string recipient, body, from;
  bool quiet = false;
  CLI::App app;
  app.add_option("recipient-id", recipient);
  app.add_option("body", body);
  app.add_option("--from", from);
  app.add_flag("-q,--quiet", quiet);
  if (!parse_command_line(app, self, args, {"recipient-id", "body"})) return 0;
  require_usable_agent_id(recipient);
  if (!from.empty()) require_usable_agent_id(from);

  std::string text = body;
  if (text == "-") {
    Result<std::string> in = platform::read_standard_input();
    if (!in) return fail(in.message() + "; nothing was sent");
    text = std::move(in).value();
  }
  if (!is_valid_utf8(text)) return fail("message body is not valid UTF-8; nothing was sent");
  const Result<DeliveryOutcome> delivered = deliver_message(recipient, from, text);
  if (!delivered) return fail(delivered.message());
  if (!quiet) write_stderr(delivery_report(recipient, *delivered));
  return 0;
}

int run_alarm(const Command& self, const std::vector<std::string>& args) {
  std::string agent, when, text;
  bool quiet = false;
  CLI::App app;
  app.add_option("agent-id", agent);
  app.add_option("when", when);
  app.add_option("text", text);
  app.add_flag("-q,--quiet", quiet);
  if (!parse_command_line(app, self, args, {"agent-id", "when", "text"})) return 0;
  require_usable_agent_id(agent);

  const std::int64_t now = now_secs();
  const std::optional<std::int64_t> epoch = parse_alarm_when(when, now);
  if (!epoch) {
    throw UsageError(fmt::format(
        "invalid <when> '{}': expected epoch seconds, +N or -N seconds, +30s/+5m/+2h/+1d, or a local "
        "YYYY-MM-DDTHH:MM[:SS] that exists",
        printable(when)));
  }
  if (!alarm_epoch_in_range(*epoch)) {
    throw UsageError(fmt::format("invalid <when> '{}': alarms can be set {}", printable(when), kAlarmRangeText));
  }
  if (Status stored = create_alarm(agent, *epoch, text); !stored) return fail(stored.message());
  if (!quiet) {
    write_stderr(fmt::format("alarm for {} fires at {} ({})\n", printable(agent), local_time_display(*epoch),
                             *epoch <= now ? "due now" : relative_text(*epoch, now)));
  }
  return 0;
}

}  // namespace

Command send_command() {
  return {"send", "Deliver a message, or queue it when nobody listens",
          "lark send [-q] [--from ID] <recipient-id> <body>", kSendHelp, run_send};
}

Command alarm_command() {
  return {"alarm", "Schedule an alarm for an agent", "lark alarm [-q] <agent-id> <when> <text>", kAlarmHelp,
          run_alarm};
}

}  // namespace lark
