/*
 * Turns the program's arguments into one of three actions: running a listener, storing an alarm or
 * delivering a message. run_cli lets CLI11 fill one plain struct per command, then passes on the
 * struct of the command it met. Malformed arguments give kUsageExitStatus with the usage text,
 * while an alarm or message that fails gives 1 and one error line, so a calling script can tell
 * the two apart.
 */
#include "listener/cli.h"

#include <charconv>
#include <functional>
#include <limits>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/utf8.h"
#include "runtime/clock.h"
#include "runtime/fatal.h"
#include "platform/console.h"
#include "delivery/agent_endpoint.h"
#include "runtime/output.h"
#include "store/pulse_file.h"
#include "listener/cli_args.h"
#include "listener/poll.h"

namespace lark {
namespace {

struct AlarmArgs {
  std::string agent_id;
  std::string when;
  std::string text;
};

struct SendArgs {
  std::string recipient;
  std::string body;
  std::string from;
};

int usage_error(const std::string& message, const CLI::App& app) {
  write_stderr(fmt::format("error: {}\n\n{}", message, app.help()));
  return kUsageExitStatus;
}

// A command that could not do its work: one line on standard error, status 1.
int failure(const std::string& message) {
  write_stderr(fmt::format("error: {}\n", message));
  return 1;
}

// Runs a command's work; a fatal error (say, a home that cannot be created) is its failure
// rather than the end of the process with the listener's fatal status.
int run_command(const std::function<int()>& work) {
  try {
    return work();
  } catch (const FatalError& e) {
    return failure(e.what());
  }
}

int send_message(const SendArgs& send) {
  std::string body = send.body;
  // A lone "-" stands for standard input, and a read error returns before anything is delivered.
  // The text read is not compared again, so piping in "-" sends that very text.
  if (body == "-") {
    Result<std::string> in = platform::read_standard_input();
    if (!in) return failure(in.message() + "; nothing was sent");
    body = std::move(in).value();
  }
  if (!is_valid_utf8(body)) return failure("message body is not valid UTF-8; nothing was sent");
  // Where the message went is reported by the caller-facing text in a later change.
  Result<Delivery> delivered = deliver_message(send.recipient, send.from, body);
  if (!delivered) return failure(delivered.message());
  return 0;
}

}  // namespace

// With now = 1000, "1060" and "+60" both give 1060, and "-60" gives 940: a time already past is
// accepted.
std::optional<std::int64_t> parse_alarm_when(const std::string& text, std::int64_t now) {
  if (text.empty()) return std::nullopt;
  const bool relative = text[0] == '+' || text[0] == '-';
  const char* first = text.data() + (relative ? 1 : 0);
  const char* last = text.data() + text.size();
  if (first == last) return std::nullopt;
  std::int64_t value = 0;
  // from_chars takes a minus sign but no plus, so "++5" fails in ec, while "+-5" parses as -5 and
  // is refused by the value < 0 test. Comparing end with last refuses trailing text such as "5x".
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last || value < 0) return std::nullopt;
  if (!relative) return value;
  if (text[0] == '+') {
    // Tested by subtraction because now + value could itself overflow, which is undefined for
    // signed integers. The test relies on now not being negative.
    if (value > std::numeric_limits<std::int64_t>::max() - now) return std::nullopt;
    return now + value;
  }
  return now - value;
}

int run_cli(const std::vector<std::string>& args) {
  CLI::App app{"lark: wakes an agent session when something is addressed to it", "lark"};
  app.set_version_flag("--version", std::string("lark ") + LARK_VERSION + " (" + kVaskVersionText + ")");
  // Exactly one command must be given, so once poll and alarm are ruled out at the end, send is
  // what remains.
  app.require_subcommand(1);

  PollOptions poll;
  std::string poll_action;
  CLI::App* poll_cmd = app.add_subcommand("poll", "Listen for one agent: lark poll <agent-id> listen [options]");
  poll_cmd->add_option("agent-id", poll.agent_id, "The agent whose perch is served")->required()->check(agent_id_rule());
  poll_cmd->add_option("action", poll_action, "Must be \"listen\"")->required()->check(CLI::IsMember({"listen"}));
  poll_cmd->add_flag("--live", poll.live, "Start as a live listener");
  poll_cmd->add_flag("--psyche", poll.psyche, "Start as a psyche listener (events printed unsplit)");
  poll_cmd->add_flag("--force", poll.force, "Skip the duplicate check and re-initialise the perch");
  poll_cmd->add_option("--mode", poll.mode, "Listener mode recorded in info.json")->capture_default_str();
  poll_cmd->add_option("--poll-interval-ms", poll.poll_interval_ms, "Longest single wait, in milliseconds")
      ->capture_default_str()
      ->transform(whole_number())
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{86'400'000}));
  poll_cmd->add_option("--session-id", poll.session_id, "Session id for info.json");
  poll_cmd->add_option("--pulse-timeout-secs", poll.pulse_timeout_secs,
                       "Run lifetime; when over, print PULSE_TRIGGER and exit")
      ->transform(whole_number());
  poll_cmd->add_flag("--exit-after-delivery", poll.exit_after_delivery, "End after the first delivery");
  poll_cmd->add_option("--parent", poll.parent_hint, "Parent agent id for the perch of a child agent")
      ->check(agent_id_rule());

  AlarmArgs alarm;
  CLI::App* alarm_cmd = app.add_subcommand("alarm", "Schedule an alarm: lark alarm <agent-id> <when> <text>");
  alarm_cmd->add_option("agent-id", alarm.agent_id, "The agent to wake")->required()->check(agent_id_rule());
  alarm_cmd->add_option("when", alarm.when, "Epoch seconds, or +N / -N seconds from now")->required();
  alarm_cmd->add_option("text", alarm.text, "The alarm text")->required();
  // After the first positional CLI11 takes the rest as positionals too, so a time such as "-30" is
  // not read as an option.
  alarm_cmd->positionals_at_end();

  SendArgs send;
  CLI::App* send_cmd = app.add_subcommand("send", "Send a message: lark send <recipient-id> <body> [--from ID]");
  send_cmd->add_option("recipient-id", send.recipient, "The agent to deliver to")->required()->check(agent_id_rule());
  send_cmd->add_option("body", send.body, "The message; \"-\" reads it from standard input")->required();
  send_cmd->add_option("--from", send.from, "Sender agent id, for replies")->check(agent_id_rule());

  // A body or alarm text may begin with "-"; only the command's own options are options.
  const std::vector<std::string> ordered = options_before_positionals(args, app);
  // CLI11's vector overload wants the arguments last first: {"lark", "send", "bob", "hi"} must
  // arrive as {"hi", "bob", "send"}.
  std::vector<std::string> reversed(ordered.rbegin(), ordered.rend());
  if (!reversed.empty()) reversed.pop_back();  // the program name
  // Help and version requests arrive as exceptions derived from ParseError, so their handlers must
  // stand before the general one or they would end as usage errors.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    write_stdout(app.help());
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    write_stdout(app.help("", CLI::AppFormatMode::All));
    return 0;
  } catch (const CLI::CallForVersion&) {
    write_stdout(app.version() + "\n");
    return 0;
  } catch (const CLI::ParseError& e) {
    // A command counts as parsed once its name is met, even if its options then fail, so the usage
    // shown is that of the command typed.
    const CLI::App* failed = poll_cmd->parsed() ? poll_cmd : alarm_cmd->parsed() ? alarm_cmd
                             : send_cmd->parsed() ? send_cmd : &app;
    return usage_error(e.what(), *failed);
  }

  if (poll_cmd->parsed()) {
    // Runs outside run_command, so a FatalError that leaves the listener is not turned into status
    // 1 here.
    poll_listen(poll);
    return 0;
  }
  if (alarm_cmd->parsed()) {
    const std::optional<std::int64_t> when = parse_alarm_when(alarm.when, now_secs());
    if (!when) {
      return usage_error(fmt::format("invalid <when> \"{}\": expected epoch seconds, +N or -N", alarm.when),
                         *alarm_cmd);
    }
    return run_command([&] {
      if (Status stored = create_alarm(alarm.agent_id, *when, alarm.text); !stored) {
        return failure(stored.message());
      }
      return 0;
    });
  }
  return run_command([&] { return send_message(send); });
}

}  // namespace lark
