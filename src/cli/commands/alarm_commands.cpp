// lark alarms and lark cancel: the pending alarms of an agent, as atq and atrm show and remove
// jobs.
#include <algorithm>
#include <numeric>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/commands/commands.h"
#include "cli/commands/text_format.h"
#include "runtime/clock.h"
#include "runtime/output.h"
#include "store/pulse_file.h"

namespace lark {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kAlarmsHelp =
    "Lists the agent's pending alarms, soonest first: index, local time, how long until then\n"
    "and text. The index is what 'lark cancel' takes.\n"
    "\n"
    "Options:\n"
    "  --json      Print a JSON array of {index, epoch, time, text}\n"
    "  -h, --help  Show this help\n";

constexpr std::string_view kCancelHelp =
    "Removes one pending alarm, by the index 'lark alarms' shows, or all of them. Says on\n"
    "standard error which alarms were removed.\n"
    "\n"
    "Options:\n"
    "  --all        Remove every pending alarm of the agent\n"
    "  -q, --quiet  Say nothing on success\n"
    "  -h, --help   Show this help\n";

// File positions of the alarms in listing order: soonest first, equal seconds in file order.
// Index N of the listing is order[N - 1].
std::vector<std::size_t> listing_order(const std::vector<AlarmEntry>& alarms) {
  std::vector<std::size_t> order(alarms.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return alarms[a].epoch < alarms[b].epoch; });
  return order;
}

std::string alarm_line(std::size_t index, const AlarmEntry& alarm) {
  return fmt::format("{}: {} {}", index, local_time_display(alarm.epoch), printable_cut(alarm.message, 60));
}

int run_alarms(const Command& self, const std::vector<std::string>& args) {
  std::string agent;
  bool json = false;
  CLI::App app;
  app.add_option("agent-id", agent);
  app.add_flag("--json", json);
  if (!parse_command_line(app, self, args, {"agent-id"})) return 0;
  require_usable_agent_id(agent);

  const std::vector<AlarmEntry> alarms = load_pulse_file(pulse_file_path(agent)).entries;
  const std::vector<std::size_t> order = listing_order(alarms);
  const std::int64_t now = now_secs();
  if (json) {
    ordered_json list = ordered_json::array();
    for (std::size_t i = 0; i < order.size(); ++i) {
      const AlarmEntry& a = alarms[order[i]];
      list.push_back({{"index", i + 1}, {"epoch", a.epoch}, {"time", local_time_display(a.epoch)},
                      {"text", json_text(a.message)}});
    }
    write_stdout(json_output(list));
    return 0;
  }
  if (order.empty()) return 0;
  std::vector<std::vector<std::string>> table{{"INDEX", "TIME", "IN", "TEXT"}};
  for (std::size_t i = 0; i < order.size(); ++i) {
    const AlarmEntry& a = alarms[order[i]];
    table.push_back({std::to_string(i + 1), local_time_display(a.epoch),
                     a.epoch <= now ? "due" : relative_text(a.epoch, now).substr(3), printable_cut(a.message, 60)});
  }
  write_stdout(table_text(table));
  return 0;
}

int run_cancel(const Command& self, const std::vector<std::string>& args) {
  std::string agent;
  std::optional<std::string> index_text;
  bool all = false;
  bool quiet = false;
  CLI::App app;
  app.add_option("agent-id", agent);
  app.add_option("index", index_text);
  app.add_flag("--all", all);
  app.add_flag("-q,--quiet", quiet);
  if (!parse_command_line(app, self, args, {"agent-id"})) return 0;
  require_usable_agent_id(agent);
  if (all && index_text) throw UsageError("give an <index> or --all, not both");
  if (!all && !index_text) throw UsageError("missing <index> (or --all)");
  std::size_t index = 0;
  if (index_text) index = static_cast<std::size_t>(number_argument(*index_text, "<index>", 1, 1'000'000'000));

  // The choice is made on the file as it is under the writer lock, so the index means the
  // listing order at the moment of removal.
  std::vector<std::size_t> removed_indexes;
  Result<std::vector<AlarmEntry>> removed =
      remove_alarms(pulse_file_path(agent), [&](const std::vector<AlarmEntry>& alarms) -> Result<std::vector<std::size_t>> {
        const std::vector<std::size_t> order = listing_order(alarms);
        if (all) {
          for (std::size_t i = 0; i < order.size(); ++i) removed_indexes.push_back(i + 1);
          return order;
        }
        if (index > order.size()) {
          return make_error(order.empty() ? fmt::format("{} has no pending alarms", printable(agent))
                                          : fmt::format("no alarm {} for {}: it has {} pending (see 'lark alarms {}')",
                                                        index, printable(agent), order.size(), printable(agent)));
        }
        removed_indexes.push_back(index);
        return std::vector<std::size_t>{order[index - 1]};
      });
  if (!removed) return fail(removed.message());
  if (!quiet) {
    if (removed->empty()) write_stderr(fmt::format("{} has no pending alarms\n", printable(agent)));
    for (std::size_t i = 0; i < removed->size(); ++i) {
      write_stderr(fmt::format("cancelled {}\n", alarm_line(removed_indexes[i], (*removed)[i])));
    }
  }
  return 0;
}

}  // namespace

Command alarms_command() {
  return {"alarms", "List an agent's pending alarms with their index", "lark alarms <agent-id> [--json]",
          kAlarmsHelp, run_alarms};
}

Command cancel_command() {
  return {"cancel", "Remove pending alarms", "lark cancel [-q] <agent-id> <index>|--all", kCancelHelp, run_cancel};
}

}  // namespace lark
