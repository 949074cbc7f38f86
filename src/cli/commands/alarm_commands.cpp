// lark alarms and lark cancel: the pending alarms of an agent, as atq and atrm show and remove
// jobs.
#include <algorithm>
#include <memory>
#include <numeric>
#include <unordered_set>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/cli_args.h"
#include "cli/commands/alarm_ids.h"
#include "cli/commands/commands.h"
#include "cli/commands/listening.h"
#include "cli/commands/text_format.h"
#include "listener/events.h"
#include "platform/path_text.h"
#include "runtime/clock.h"
#include "runtime/output.h"
#include "store/aviary.h"
#include "store/file_ops.h"
#include "store/pulse_file.h"

namespace lark {
namespace {

using ordered_json = nlohmann::ordered_json;

// Command holds its texts as string_view, so this one and the next are constants with static
// lifetime that outlast the Command values returned at the end of the file.
constexpr std::string_view kAlarmsDescription =
    "Lists the agent's pending alarms, soonest first: id, local time, how long until then\n"
    "(\"due\", or \"fired\" when its event is queued but the pulse file still lists it) and\n"
    "text. The id is what 'lark cancel' takes; it stays the same while the alarm exists.";

constexpr std::string_view kCancelDescription =
    "Removes one pending alarm, by the id 'lark alarms' shows, or all of them. Says on\n"
    "standard error which alarms were removed. An alarm that has fired (its event is queued)\n"
    "or is firing (it is due and a listener runs for the agent) is not removed: it is named\n"
    "and the exit status is 1.";

// File positions of the alarms in listing order: soonest first, equal seconds in file order.
std::vector<std::size_t> listing_order(const std::vector<AlarmEntry>& alarms) {
  // The result holds indexes into alarms rather than entries, so ids and alarms can both be looked
  // up with it. Epochs {300, 100, 300} give {1, 0, 2}.
  std::vector<std::size_t> order(alarms.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The stable sort also puts exact duplicates in the order of their ids, the plain id before its
  // "-2".
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return alarms[a].epoch < alarms[b].epoch; });
  return order;
}

// Cancelling removes only pending alarms. Fired is read from the agent's queue, while firing is
// inferred from the clock and the presence of a listener.
enum class AlarmState { pending, firing, fired };

// These words are the "state" values of the JSON output and are named in the help of --json, so
// changing one changes what scripts read.
std::string_view state_name(AlarmState state) {
  switch (state) {
    case AlarmState::firing: return "firing";
    case AlarmState::fired: return "fired";
    case AlarmState::pending: break;
  }
  return "pending";
}

// What tells whether an alarm still listed has gone off: the agent's fired alarms waiting in
// its spool, and whether a listener runs, which fires a due alarm within one pass.
struct FireEvidence {
  std::unordered_set<std::string> queued_fires;  // fire_key of each queued TIMED PULSE event
  bool listener_running = false;
  // One clock reading for the whole command, so that all alarms are judged against the same
  // second.
  std::int64_t now = 0;
};

// A fired alarm's event names its target second in local time, as the listener wrote it.
std::string fire_key(std::string_view target_text, std::string_view message) {
  // Both sides of the comparison must be built here: the target text parsed from an event, and
  // local_time_text of the listed alarm's epoch. If those two formats ever differed, a fired alarm
  // would no longer be recognised.
  return fmt::format("{}\n{}", target_text, message);
}

// Listener and clock are read before the queue, so the early return for an unreadable spool still
// leaves enough to recognise a firing alarm.
FireEvidence fire_evidence(std::string_view agent) {
  FireEvidence evidence;
  // Every presence other than absent counts as running, so a due alarm is refused rather than
  // removed when the answer is not a plain no.
  evidence.listener_running = agent_listener(agent).presence != ListenerPresence::absent;
  evidence.now = now_secs();
  const Result<std::vector<SpoolMessage>> queued = queued_messages(agent);
  if (!queued) return evidence;  // an unreadable spool holds no evidence either way
  for (const SpoolMessage& m : *queued) {
    // Pulse events carry the agent's own id as sender. Without this test, a message from someone
    // else that happens to parse as a pulse could mark an alarm as fired.
    if (m.from_id != agent) continue;
    if (const std::optional<PulseParts> pulse = parse_pulse_text(m.body)) {
      evidence.queued_fires.insert(fire_key(pulse->target, pulse->message));
    }
  }
  return evidence;
}

// Fired is tested first, because a queued alarm is normally due as well and would otherwise be
// called firing. With now at 1000 and a listener running, an unqueued alarm at 1001 is firing and
// one at 1002 is pending; with no listener, even one at 900 is pending and can be cancelled.
AlarmState alarm_state(const AlarmEntry& alarm, const FireEvidence& evidence) {
  if (!evidence.queued_fires.empty() &&
      evidence.queued_fires.count(fire_key(local_time_text(alarm.epoch), alarm.message)) > 0) {
    return AlarmState::fired;
  }
  // One second of margin: the listener fires when the second begins, and this look and the
  // removal that may follow are not one step with it.
  if (evidence.listener_running && alarm.epoch <= evidence.now + 1) return AlarmState::firing;
  return AlarmState::pending;
}

// Shared by the success and refusal messages. Time and text go beside the id because a removed
// alarm can no longer be looked up by it.
std::string alarm_line(const std::string& id, const AlarmEntry& alarm) {
  return fmt::format("{}: {} {}", id, local_time_display(alarm.epoch), printable_cut(alarm.message, 60));
}

int list_alarms(const std::string& agent, bool json) {
  const std::optional<std::filesystem::path> file = existing_pulse_file(agent);
  // Without a pulse file the list is simply empty: JSON output is then an empty array, the table
  // prints nothing, and both exit with 0.
  const std::vector<AlarmEntry> alarms = file ? load_pulse_file(*file).entries : std::vector<AlarmEntry>{};
  // Ids are computed in file order, before any sorting, because the "-2" suffixes depend on file
  // position. The same index i then serves ids and alarms.
  const std::vector<std::string> ids = alarm_ids(alarms);
  const std::vector<std::size_t> order = listing_order(alarms);
  const FireEvidence evidence = alarms.empty() ? FireEvidence{} : fire_evidence(agent);
  if (json) {
    ordered_json list = ordered_json::array();
    for (const std::size_t i : order) {
      const AlarmEntry& a = alarms[i];
      list.push_back({{"id", ids[i]}, {"epoch", a.epoch}, {"time", local_time_display(a.epoch)},
                      {"state", state_name(alarm_state(a, evidence))}, {"text", json_text(a.message)}});
    }
    write_stdout(json_output(list));
    return 0;
  }
  if (order.empty()) return 0;
  std::vector<std::vector<std::string>> table{{"ID", "TIME", "IN", "TEXT"}};
  for (const std::size_t i : order) {
    const AlarmEntry& a = alarms[i];
    // The table tells only fired apart; a firing alarm appears as "due" there, while the JSON
    // output names it.
    const bool fired = alarm_state(a, evidence) == AlarmState::fired;
    table.push_back({ids[i], local_time_display(a.epoch),
                     fired ? "fired" : a.epoch <= evidence.now ? "due" : relative_text(a.epoch, evidence.now).substr(3),
                     printable_cut(a.message, 60)});
  }
  write_stdout(table_text(table));
  return 0;
}

// Holds copies, since the alarms seen by the choice in cancel() are only lent to it and the
// refusals are printed after it has returned.
struct Refused {
  std::string id;
  AlarmEntry alarm;
  AlarmState state;
};

// Expects a fired or firing alarm; whatever is not fired gets the firing text.
std::string refusal_text(std::string_view agent, const Refused& r) {
  if (r.state == AlarmState::fired) {
    return fmt::format("alarm {} has fired: its event is queued for {}; not cancelled", alarm_line(r.id, r.alarm),
                       printable(agent));
  }
  return fmt::format("alarm {} is due and the listener of {} is firing it; not cancelled", alarm_line(r.id, r.alarm),
                     printable(agent));
}

struct CancelArgs {
  std::string agent;
  std::optional<std::string> wanted;
  bool all = false;
  bool quiet = false;
};

// Checks the arguments, gathers the evidence, lets remove_alarms call back for the choice, and
// reports only afterwards. With --all, the pending alarms go even if others are refused, and the
// status is then 1.
int cancel(const CancelArgs& a) {
  const std::string& agent = a.agent;
  const std::optional<std::string>& wanted = a.wanted;
  const bool all = a.all;
  const bool quiet = a.quiet;
  // The parser accepts both forms and neither, since alarm-id is declared optional, so the choice
  // between them is enforced here.
  if (all && wanted) throw UsageError("give an <alarm-id> or --all, not both");
  if (!all && !wanted) throw UsageError("missing <alarm-id> (or --all)");

  const std::optional<std::filesystem::path> file = existing_pulse_file(agent);
  if (!file) {  // nothing to cancel, and nothing (not even a lock file) is created
    // Asking for one alarm that cannot exist is a failure with status 1, whereas --all already has
    // what it wants and gives 0.
    if (!all) return fail(fmt::format("{} has no pending alarms", printable(agent)));
    if (!quiet) write_stderr(fmt::format("{} has no pending alarms\n", printable(agent)));
    return 0;
  }
  const FireEvidence evidence = fire_evidence(agent);
  // The choice is made on the file as it is under the writer lock.
  std::vector<std::string> removed_ids;
  std::vector<Refused> refused;
  Result<std::vector<AlarmEntry>> removed =
      remove_alarms(*file, [&](const std::vector<AlarmEntry>& alarms) -> Result<std::vector<std::size_t>> {
        const std::vector<std::string> ids = alarm_ids(alarms);
        std::vector<std::size_t> chosen = listing_order(alarms);
        if (!all) {
          // The whole id must match exactly, so the plain id selects the first of several
          // duplicates and never its "-2" twin.
          const auto found = std::find(ids.begin(), ids.end(), *wanted);
          if (found == ids.end()) {
            return make_error(alarms.empty() ? fmt::format("{} has no pending alarms", printable(agent))
                                             : fmt::format("{} has no alarm '{}' (see 'lark alarms {}')",
                                                           printable(agent), printable(*wanted), printable(agent)));
          }
          // ids runs parallel to alarms, so the position of the id is the position of the alarm.
          chosen = {static_cast<std::size_t>(found - ids.begin())};
        }
        std::vector<std::size_t> removable;
        for (const std::size_t i : chosen) {
          const AlarmState state = alarm_state(alarms[i], evidence);
          if (state == AlarmState::pending) {
            // Both lists grow together because the report below pairs removed_ids[i] with the i-th
            // entry that remove_alarms returns.
            removable.push_back(i);
            removed_ids.push_back(ids[i]);
          } else {
            refused.push_back({ids[i], alarms[i], state});
          }
        }
        return removable;
      });
  if (!removed) return fail(removed.message());
  if (!quiet) {
    // Both lists are empty only for --all on a file without alarms: a wanted id that is found ends
    // up either removed or refused.
    if (removed->empty() && refused.empty()) write_stderr(fmt::format("{} has no pending alarms\n", printable(agent)));
    for (std::size_t i = 0; i < removed->size(); ++i) {
      write_stderr(fmt::format("cancelled {}\n", alarm_line(removed_ids[i], (*removed)[i])));
    }
  }
  // Refusals are printed even with --quiet. The status fail() returns is dropped because the
  // command gives a single status for all alarms.
  for (const Refused& r : refused) (void)fail(refusal_text(agent, r));
  return refused.empty() ? 0 : 1;
}

// The parser writes into these objects after this function has returned, and the action reads them
// later. Shared ownership through the action keeps them alive, and std::function needs a copyable
// capture.
CommandAction define_alarms(CLI::App& app) {
  auto agent = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  app.add_option("agent-id", *agent)->required()->each(require_usable_agent_id);
  app.add_flag("--json", *json,
               "Print a JSON array of {id, epoch, time, state, text}; state is \"pending\",\n"
               "\"firing\" (due while a listener runs) or \"fired\"");
  return [agent, json] { return list_alarms(*agent, *json); };
}

CommandAction define_cancel(CLI::App& app) {
  auto a = std::make_shared<CancelArgs>();
  app.add_option("agent-id", a->agent)->required()->each(require_usable_agent_id);
  app.add_option("alarm-id", a->wanted);
  app.add_flag("--all", a->all, "Remove every pending alarm of the agent");
  app.add_flag("-q,--quiet", a->quiet, "Say nothing on success");
  return [a] { return cancel(*a); };
}

}  // namespace

Command alarms_command() {
  return {"alarms", "List an agent's pending alarms with their id", "lark alarms <agent-id> [--json]",
          kAlarmsDescription, "", define_alarms};
}

// The usage line is written by hand and has to be kept in step with the options define_cancel
// declares.
Command cancel_command() {
  return {"cancel", "Remove pending alarms", "lark cancel [-q] <agent-id> <alarm-id>|--all", kCancelDescription, "",
          define_cancel};
}

}  // namespace lark
