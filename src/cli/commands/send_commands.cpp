// lark send and lark alarm: putting something in front of an agent.
#include <functional>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/utf8.h"
#include "delivery/agent_endpoint.h"
#include "cli/cli_args.h"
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

// The quoted reports repeat the wording of delivery_report by hand. The "5 s" here is fixed text,
// while the report works it out from delivery_close_limit, so a change to that limit or to the
// wording has to be made in both places.
constexpr std::string_view kSendDescription =
    "Delivers a message to the agent's listener, or queues it in the agent's spool when nobody\n"
    "listens there; the listener prints it as an event. A <body> of \"-\" reads the message\n"
    "from standard input. Says on standard error \"delivered to <id>\" (printed, or safe\n"
    "with the listener), or \"queued for <id> (not listening in vask home <home>)\" or\n"
    "\"queued for <id>: listener did not answer in 5 s\".";

constexpr std::string_view kAlarmDescription =
    "Schedules an alarm: when its second comes, the agent's listener wakes the agent with\n"
    "the event <EVENT type=\"alarm\" target-time=\"...\" current-time=\"...\">text</EVENT>.\n"
    "Says on standard error when it fires, in local time.\n"
    "\n"
    "<when> is one of, from year 1 to year 9999:\n"
    "  1767225600           epoch seconds\n"
    "  +90, -5              seconds from now (a past time fires at once)\n"
    "  +30s +5m +2h +1d     seconds, minutes, hours or days from now\n"
    "  2026-01-01T09:30     local date and time, seconds optional (2026-01-01T09:30:15)";

// Turns the outcome of a delivery into one line for standard error. Only QueueReason::none leaves
// the switch and reaches the "delivered" line at the end; the other reasons return their own
// "queued" line. The recipient goes through printable first, so control characters in an id are
// shown as escapes.
std::string delivery_report(std::string_view recipient, const DeliveryOutcome& outcome) {
  const std::string id = printable(recipient);
  switch (outcome.reason) {
    case QueueReason::none: break;
    case QueueReason::not_listening:
      return fmt::format("queued for {} (not listening in vask home {})\n", id, printable(home_text()));
    case QueueReason::did_not_answer:
      // The cast drops any fraction: a limit of 5500 ms would be reported as 5 s.
      return fmt::format("queued for {}: listener did not answer in {} s\n", id,
                         std::chrono::duration_cast<std::chrono::seconds>(delivery_close_limit).count());
    case QueueReason::refused: return fmt::format("queued for {}: the listener could not take it\n", id);
  }
  return fmt::format("delivered to {}\n", id);
}

// The parser fills these fields through references that define_send hands out. An empty from means
// no sender was named, and it is passed to deliver_message as it stands.
struct SendArgs {
  std::string recipient;
  std::string body;
  std::string from;
  bool quiet = false;
};

int send(const SendArgs& a) {
  const std::string& recipient = a.recipient;
  const std::string& from = a.from;
  std::string text = a.body;
  // Only a body that is exactly "-" reads standard input. What was read is not looked at again, so
  // piping in a lone "-" sends that character as the message.
  if (text == "-") {
    Result<std::string> in = platform::read_standard_input();
    if (!in) return fail(in.message() + "; nothing was sent");
    text = std::move(in).value();
  }
  // Placed after both sources of the text, so an argument and piped input meet the same check, and
  // before deliver_message, so a rejected body is neither delivered nor queued.
  if (!is_valid_utf8(text)) return fail("message body is not valid UTF-8; nothing was sent");
  const Result<DeliveryOutcome> delivered = deliver_message(recipient, from, text);
  if (!delivered) return fail(delivered.message());
  // A queued message is a success as well: it exits 0 like a delivered one, and --quiet hides the
  // only difference. Failures go through fail whether or not --quiet is given.
  if (!a.quiet) write_stderr(delivery_report(recipient, *delivered));
  return 0;
}

struct AlarmArgs {
  std::string agent;
  std::string when;
  std::string text;
  bool quiet = false;
};

int schedule_alarm(const AlarmArgs& a) {
  const std::string& agent = a.agent;
  const std::string& when = a.when;
  const std::string& text = a.text;

  // The clock is read once, so the parsing of relative times and the report below use the same
  // instant. With now at 1000, "+90" gives 1090 and is reported as "in 1m 30s".
  const std::int64_t now = now_secs();
  const std::optional<std::int64_t> epoch = parse_alarm_when(when, now);
  if (!epoch) {
    throw UsageError(fmt::format(
        "invalid <when> '{}': expected epoch seconds, +N or -N seconds, +30s/+5m/+2h/+1d, or a local "
        "YYYY-MM-DDTHH:MM[:SS] that exists",
        printable(when)));
  }
  // Tested apart from the parsing so that the message can name the allowed range, and before
  // create_alarm so that an epoch outside it is never stored.
  if (!alarm_epoch_in_range(*epoch)) {
    throw UsageError(fmt::format("invalid <when> '{}': alarms can be set {}", printable(when), kAlarmRangeText));
  }
  if (Status stored = create_alarm(agent, *epoch, text); !stored) return fail(stored.message());
  if (!a.quiet) {
    // A past time is accepted. With now at 1000, "-5" gives 995, which relative_text would call
    // "5s ago"; "due now" is shown instead.
    write_stderr(fmt::format("alarm for {} fires at {} ({})\n", printable(agent), local_time_display(*epoch),
                             *epoch <= now ? "due now" : relative_text(*epoch, now)));
  }
  return 0;
}

// The options keep references into *a and are written when the command line is parsed, after this
// function has returned. The returned action shares ownership of *a, so it must be kept until
// parsing is over and then reads the parsed values.
CommandAction define_send(CLI::App& app) {
  auto a = std::make_shared<SendArgs>();
  app.add_option("recipient-id", a->recipient)->required()->each(require_usable_agent_id);
  app.add_option("body", a->body)->required();
  app.add_option("--from", a->from, "The sender's agent id, for replies")->type_name("ID")->each([](const std::string& id) {
    if (!id.empty()) require_usable_agent_id(id);  // an empty --from is no sender, as when it is not given
  });
  app.add_flag("-q,--quiet", a->quiet, "Say nothing on success");
  return [a] { return send(*a); };
}

// Positional arguments are filled in the order they are declared here, so this order has to match
// the usage line in alarm_command.
CommandAction define_alarm(CLI::App& app) {
  auto a = std::make_shared<AlarmArgs>();
  app.add_option("agent-id", a->agent)->required()->each(require_usable_agent_id);
  app.add_option("when", a->when)->required();
  app.add_option("text", a->text)->required();
  app.add_flag("-q,--quiet", a->quiet, "Say nothing on success");
  return [a] { return schedule_alarm(*a); };
}

}  // namespace

Command send_command() {
  return {"send", "Deliver a message, or queue it when nobody listens",
          "lark send [-q] [--from ID] <recipient-id> <body>", kSendDescription, "", define_send};
}

Command alarm_command() {
  return {"alarm", "Schedule an alarm for an agent", "lark alarm [-q] <agent-id> <when> <text>", kAlarmDescription,
          "", define_alarm};
}

}  // namespace lark
