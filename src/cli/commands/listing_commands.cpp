// lark agents, lark status and lark queue: looking inside without changing anything an agent
// would notice.
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/cli_args.h"
#include "cli/commands/commands.h"
#include "cli/commands/listening.h"
#include "cli/commands/stamp_text.h"
#include "cli/commands/text_format.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "relay/presence.h"
#include "runtime/clock.h"
#include "runtime/output.h"
#include "store/file_ops.h"
#include "store/info_record.h"
#include "store/perch_markers.h"
#include "store/perch_path.h"
#include "store/pulse_file.h"
#include "store/spool.h"

namespace lark {
namespace {

using ordered_json = nlohmann::ordered_json;

// Exit status of `lark status` for an agent nobody listens for, as systemctl status gives for
// a unit that is not running.
constexpr int kNotListeningStatus = 3;

constexpr std::string_view kAgentsDescription =
    "Lists the agents whose listener is running: id, process id, loopback address and since\n"
    "when. Registry rows whose process has gone are removed first. Prints nothing when no\n"
    "agent listens.";

constexpr std::string_view kStatusDescription =
    "Shows one agent: whether a listener runs for it (process id, address, since when) or is\n"
    "still starting, its perch folder, how many messages wait in its spool, its pending\n"
    "alarms and the state its info.json records.";

// The 3 named here is kNotListeningStatus, which show_status returns; the two have to change
// together.
constexpr std::string_view kStatusFooter =
    "Exit status: 0 when a listener runs (or starts) for the agent, 3 when none does.\n";

constexpr std::string_view kQueueDescription =
    "Lists the messages waiting in the agent's spool, deferred ones included, oldest first,\n"
    "without marking them delivered. Bodies are shortened; --json gives them whole. A message\n"
    "whose sender could not be named is HELD: it is not delivered until `lark release`, and\n"
    "`lark discard` deletes it.";

struct AgentArgs {
  std::string agent_id;
  bool json = false;
};

// Declares "<agent-id> [--json]"; the action runs on what was parsed.
CommandAction define_agent_args(CLI::App& app, std::string_view json_help, int (*act)(const AgentArgs& args)) {
  // CLI11 keeps references to these fields and fills them while parsing, after this function has
  // returned. The shared pointer held by the returned action keeps them alive until the action has
  // run.
  auto a = std::make_shared<AgentArgs>();
  app.add_option("agent-id", a->agent_id)->required()->each(require_usable_agent_id);
  app.add_flag("--json", a->json, std::string(json_help));
  return [a, act] { return act(*a); };
}

// The undelivered rows, or none when the agent has no spool yet (none is created).
Result<std::optional<UndeliveredRows>> queued_rows(std::string_view agent_id) {
  // Callers have three outcomes to tell apart: an error when the spool cannot be opened, an empty
  // optional when there is no spool, and open rows, which may still turn out to hold no message.
  if (!existing_spool_file(agent_id)) return std::optional<UndeliveredRows>{};
  auto rows = UndeliveredRows::open(agent_id);
  if (!rows) return rows.error();
  return std::optional<UndeliveredRows>(std::move(rows).value());
}

// A started stamp in ISO 8601 with its offset; null when the stamp is not of the known form.
ordered_json iso_or_null(std::string_view stamp) {
  const std::optional<std::string> iso = started_stamp_iso(stamp);
  return iso ? ordered_json(*iso) : ordered_json(nullptr);
}

// How many rows a listing holds before it writes them out: the queue itself can be any size.
constexpr std::size_t kListingChunkBytes = 64 * 1024;

// Collects output and writes it a chunk at a time.
class ChunkedOutput {
 public:
  // Text is never split: the whole buffer goes out once it reaches 65,536 bytes. With 65,000 bytes
  // pending, adding 1,000 makes 66,000 and writes them all in one go, so a chunk can exceed the
  // limit by part of the last text.
  void add(std::string_view text) {
    pending_ += text;
    if (pending_.size() >= kListingChunkBytes) flush();
  }
  // Has to be called after the last add, because destroying the object writes nothing: text still
  // pending then is dropped. Calling it with nothing pending is harmless.
  void flush() {
    if (!pending_.empty()) write_stdout(pending_);
    pending_.clear();
  }

 private:
  std::string pending_;
};

// One line of the listing: an agent of this machine, or (host set) one of another.
struct ListedAgent {
  std::string id;
  // Empty for an agent of another machine. list_agents also takes this as the sign that there is
  // no address to show.
  std::optional<std::uint32_t> pid;
  std::string address;
  // Kept in two forms because the outputs differ: JSON gets the ISO stamp or null, the table gets
  // since_text. For a remote agent both come from the same unconverted text.
  ordered_json since;
  std::string since_text;
  std::optional<std::string> host;
};

// Local agents come first in registry order, then the remote ones as the relay's record gives
// them; nothing is sorted or merged here, so the same id can appear once for each host.
std::vector<ListedAgent> listed_agents(const std::vector<RegistryRow>& rows, bool all) {
  std::vector<ListedAgent> listed;
  for (const RegistryRow& r : rows) {
    // The relay's stand-ins for other machines' agents are listed with their host, under --all.
    if (r.wire == Wire::relayed) continue;
    listed.push_back({r.id, r.pid, r.address, iso_or_null(r.started), started_stamp_display(r.started), std::nullopt});
  }
  if (!all) return listed;
  const std::optional<RemoteAgents> remote = read_remote_agents();
  if (!remote) {
    // The notice goes to standard error so that standard output stays a plain table or valid JSON.
    // A missing relay is no failure: the local agents are still listed and the command ends with
    // 0.
    write_stderr("no lark relay runs for this vask home: only this machine's agents are listed\n");
    return listed;
  }
  for (const PresenceRecord& p : remote->agents) {
    listed.push_back({p.id, std::nullopt, "", ordered_json(p.since), p.since, p.host});
  }
  return listed;
}

int list_agents(bool json, bool all) {
  Result<std::vector<RegistryRow>> rows = listening_agents();
  if (!rows) return fail(fmt::format("could not read the agent registry: {}", rows.message()));
  const std::vector<ListedAgent> listed = listed_agents(*rows, all);
  if (json) {
    ordered_json list = ordered_json::array();
    for (const ListedAgent& a : listed) {
      ordered_json entry = {{"id", json_text(a.id)},
                            {"pid", a.pid ? ordered_json(*a.pid) : ordered_json(nullptr)},
                            {"address", a.pid ? ordered_json(json_text(a.address)) : ordered_json(nullptr)},
                            {"since", a.since}};
      // The key exists only under --all, where null means this machine. Without --all the entries
      // keep their four keys.
      if (all) entry["host"] = a.host ? ordered_json(json_text(*a.host)) : ordered_json(nullptr);
      list.push_back(std::move(entry));
    }
    write_stdout(json_output(list));
    return 0;
  }
  // Returning before the header is built keeps the table output empty when nobody listens; the
  // JSON branch above prints an empty array in that case.
  if (listed.empty()) return 0;
  std::vector<std::vector<std::string>> table{{"ID", "PID", "ADDRESS", "SINCE"}};
  // HOST goes in at index 1, giving ID, HOST, PID, ADDRESS, SINCE. The insertion for each row
  // below has to use the same index, or the cells end up under the wrong headings.
  if (all) table.front().insert(table.front().begin() + 1, "HOST");
  for (const ListedAgent& a : listed) {
    std::vector<std::string> line{printable(a.id), a.pid ? std::to_string(*a.pid) : "-",
                                  a.pid ? printable(a.address) : "-", a.since_text};
    if (all) line.insert(line.begin() + 1, a.host ? printable(*a.host) : "(here)");
    table.push_back(std::move(line));
  }
  write_stdout(table_text(table));
  return 0;
}

struct AgentStatus {
  AgentListener listener;
  std::filesystem::path perch;
  std::optional<std::size_t> queued;  // nothing: the spool could not be read
  std::string queue_error;
  std::vector<AlarmEntry> alarms;
  std::optional<InfoJson> info;
  // Set as soon as the file is found, before it is read. Together with an empty info it lets
  // status_text tell a missing info.json from one that could not be read or parsed.
  bool info_present = false;
  bool idle = false;
};

// Collects each part on its own, so a failure in one does not hide the others: an unreadable spool
// becomes queue_error, and an unusable info.json just leaves info empty. Nothing here ends the
// command early with an error.
AgentStatus gather_status(std::string_view agent_id) {
  AgentStatus st;
  st.listener = agent_listener(agent_id);
  st.perch = perch_location(agent_id);
  std::size_t count = 0;
  // Starts out as success and stays so when there is no spool, which makes queued 0 rather than
  // empty. An empty queued is thus kept for a spool that exists but failed to open or to read.
  Status counted;
  if (auto q = queued_rows(agent_id); !q) {
    counted = q.error();
  } else if (*q) {
    // Counting walks the messages one by one without keeping them, so a large queue costs time but
    // not memory here. If the walk fails halfway, the partial count is thrown away.
    counted = (*q)->for_each([&](const SpoolMessage&) { ++count; });
  }
  if (counted) {
    st.queued = count;
  } else {
    st.queue_error = counted.message();
  }
  // Alarms live in the pulses folder, not in the perch, so they are loaded before the return
  // below; an agent without a perch can still have pending alarms.
  if (const auto pulses = existing_pulse_file(agent_id)) st.alarms = load_pulse_file(*pulses).entries;
  const std::optional<std::filesystem::path> perch = existing_perch(agent_id);
  if (!perch) return st;
  const std::filesystem::path info_path = *perch / "info.json";
  if (path_exists(info_path)) {
    st.info_present = true;
    if (Result<std::string> text = platform::read_file(info_path)) {
      if (Result<InfoJson> info = parse_info(*text)) st.info = std::move(info).value();
    }
  }
  st.idle = is_idle_at(*perch / ".idle-ready");
  return st;
}

// The entries are not assumed to be in order, so all are compared: epochs 300, 100, 200 give 300,
// then 100, and 100 stays. Without entries the result is empty, which is not the same as an alarm
// at epoch 0.
std::optional<std::int64_t> next_alarm(const std::vector<AlarmEntry>& alarms) {
  std::optional<std::int64_t> next;
  for (const AlarmEntry& a : alarms) {
    if (!next || a.epoch < *next) next = a.epoch;
  }
  return next;
}

// Relies on a PidValue holding either a number or a text: when as_number gives null, as_text is
// dereferenced without a check. status_json makes the same assumption.
std::string pid_value_text(const PidValue& pid) {
  if (const std::uint32_t* n = pid.as_number()) return std::to_string(*n);
  return printable(*pid.as_text());
}

ordered_json status_json(std::string_view agent_id, const AgentStatus& st) {
  ordered_json o = ordered_json::object();
  o["id"] = json_text(agent_id);
  const std::optional<RegistryRow>& row = st.listener.row;
  // A starting listener counts as listening too, in line with the exit status. While one starts,
  // listening and starting are both true, address and since are null, and pid may be null.
  o["listening"] = st.listener.presence != ListenerPresence::absent;
  o["starting"] = st.listener.presence == ListenerPresence::starting;
  o["pid"] = st.listener.pid ? ordered_json(*st.listener.pid) : ordered_json(nullptr);
  o["address"] = row ? ordered_json(json_text(row->address)) : ordered_json(nullptr);
  o["since"] = row ? iso_or_null(row->started) : ordered_json(nullptr);
  o["perch"] = json_text(platform::path_to_text_lossy(st.perch));
  o["queued"] = st.queued ? ordered_json(*st.queued) : ordered_json(nullptr);
  o["alarms"] = st.alarms.size();
  const auto next = next_alarm(st.alarms);
  o["next_alarm"] = next ? ordered_json(*next) : ordered_json(nullptr);
  o["idle"] = st.idle;
  if (st.info) {
    o["state"] = perch_state_name(st.info->state);
    const PidValue& pid = st.info->pid;
    o["info_pid"] = pid.as_number() ? ordered_json(*pid.as_number()) : ordered_json(json_text(*pid.as_text()));
    o["mode"] = json_text(st.info->mode);
    o["session_id"] = json_text(st.info->session_id);
    o["started"] = iso_or_null(st.info->started);
  } else {
    // The same keys either way, so a reader never has to ask whether one is there.
    for (const char* key : {"state", "info_pid", "mode", "session_id", "started"}) o[key] = nullptr;
  }
  return o;
}

std::string listening_text(const AgentListener& listener) {
  switch (listener.presence) {
    case ListenerPresence::registered:
      // Both dereferences depend on agent_listener, which fills pid and row whenever it reports
      // registered. An AgentListener built elsewhere must keep to that.
      return fmt::format("yes, pid {} at {} since {}", *listener.pid, printable(listener.row->address),
                         started_stamp_display(listener.row->started));
    case ListenerPresence::starting:
      return listener.pid ? fmt::format("starting, pid {}", *listener.pid) : std::string("starting");
    case ListenerPresence::absent:
      break;
  }
  return "no";
}

std::string status_text(std::string_view agent_id, const AgentStatus& st) {
  // Read once, so the due test and the relative time below are measured from the same moment.
  const std::int64_t now = now_secs();
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"agent", printable(agent_id)});
  rows.push_back({"listening", listening_text(st.listener)});
  rows.push_back({"perch", printable(platform::path_to_text_lossy(st.perch))});
  rows.push_back({"queued", st.queued ? fmt::format("{} message{}", *st.queued, *st.queued == 1 ? "" : "s")
                                      : "unreadable spool: " + printable(st.queue_error)});
  std::string alarms = fmt::format("{} pending", st.alarms.size());
  if (const auto next = next_alarm(st.alarms)) {
    // An alarm for the current second already counts as due: with now at 1000, 1000 gives "due
    // now" and 1001 gives a relative time.
    alarms += fmt::format(", next at {} ({})", local_time_display(*next),
                          *next <= now ? "due now" : relative_text(*next, now));
  }
  rows.push_back({"alarms", alarms});
  std::string state = "no info.json";
  if (st.info) {
    state = fmt::format("{}, pid {}, mode {}, started {}", perch_state_name(st.info->state),
                        pid_value_text(st.info->pid), printable(st.info->mode), started_stamp_display(st.info->started));
  } else if (st.info_present) {
    state = "info.json without a full record";
  }
  rows.push_back({"state", state});
  rows.push_back({"idle", st.idle ? "yes" : "no"});
  // The colon becomes part of the label before table_text lays the rows out, so it is counted in
  // the width of the first column.
  for (auto& row : rows) row[0] += ":";
  return table_text(rows);
}

int show_status(const AgentArgs& a) {
  const AgentStatus st = gather_status(a.agent_id);
  write_stdout(a.json ? json_output(status_json(a.agent_id, st)) : status_text(a.agent_id, st));
  // The exit status follows the listener alone. An unreadable spool or a bad info.json shows in
  // the output but does not change it.
  return st.listener.presence != ListenerPresence::absent ? 0 : kNotListeningStatus;
}

// The queue as a JSON array, written as it is read; the layout is json_output's.
Status write_queue_json(UndeliveredRows& rows) {
  ChunkedOutput out;
  bool first = true;
  Status read = rows.for_each([&](const SpoolMessage& m) {
    const ordered_json row = {{"id", m.id},
                              {"from", json_text(m.from_id)},
                              {"queued_at", m.created_at},
                              {"queued", local_time_display(m.created_at)},
                              {"held", m.held ? ordered_json(json_text(*m.held)) : ordered_json(nullptr)},
                              {"body", json_text(m.body)}};
    std::string text = row.dump(2);  // no line break inside a dumped string: each is escaped
    // The opening bracket is written together with the first row, and a comma ahead of each later
    // one, so no row needs to know whether another follows.
    std::string indented = first ? "[\n  " : ",\n  ";
    for (const char c : text) {
      indented += c;
      // Each line after the first is pushed two spaces further in, as an element of the array. The
      // braces of a row thus stand at column 2 and its keys, which dump(2) puts at 2, at column 4.
      if (c == '\n') indented += "  ";
    }
    out.add(indented);
    first = false;
  });
  // When reading fails the array is not closed and the pending text is not written, though earlier
  // chunks may already be out. list_queue reports the failure and returns its status, which is
  // what a script has to check.
  if (!read) return read;
  // Still being first means no row came, so the whole array is written here. Otherwise the leading
  // line break ends the last object's line, which was left open for a possible comma.
  out.add(first ? "[]\n" : "\n]\n");
  out.flush();
  return {};
}

// The queue as a table. The rows are walked and laid out once; the widths are known only after
// the last one, so the cells wait in a spill until then.
Status write_queue_table(UndeliveredRows& rows) {
  const std::vector<std::string> header{"ID", "FROM", "QUEUED", "BODY"};
  // Neighbouring rows mostly share their sender and their second: each is laid out once per run.
  std::optional<std::string> last_from;
  std::string from_cell;
  std::optional<std::int64_t> last_second;
  std::string queued_cell;
  auto cells = [&](const SpoolMessage& m) {
    // An empty last_from differs from any string, even an empty one, so the first row always fills
    // from_cell. The same holds for last_second and a created_at of 0.
    if (m.from_id != last_from) {
      last_from = m.from_id;
      from_cell = m.from_id.empty() ? "-" : printable(m.from_id);
    }
    if (m.created_at != last_second) {
      last_second = m.created_at;
      queued_cell = local_time_display(m.created_at);
    }
    // The reason is ours, but the body and sender are whoever wrote the frame.
    std::string body = m.held ? "HELD (" + printable(*m.held) + ") " + printable_cut(m.body, 60)
                              : printable_cut(m.body, 60);
    return std::vector<std::string>{std::to_string(m.id), from_cell, queued_cell, std::move(body)};
  };
  Result<RowSpill> spill = rows.spill();
  if (!spill) return spill.error();
  std::vector<std::size_t> widths;
  // The header is measured first, so a column is never narrower than its heading.
  widen_columns(widths, header);
  std::size_t count = 0;
  Status kept;
  Status walked = rows.for_each([&](const SpoolMessage& m) {
    // After a failed add the walk still runs to its end, but the remaining rows are skipped and
    // the first error is kept.
    if (!kept) return;
    const std::vector<std::string> row = cells(m);
    widen_columns(widths, row);
    kept = spill->add(row);
    ++count;
  });
  // Both results are checked before the first line is printed, so a queue that cannot be read or
  // spilled leaves standard output empty instead of showing part of a table.
  if (!walked) return walked;
  if (!kept) return kept;
  if (count == 0) return {};
  ChunkedOutput out;
  out.add(table_row_text(header, widths));
  // The second pass reads the stored cells, not the messages, because the widths are final only
  // now. The flush below comes before its result is returned, so rows already laid out are printed
  // even if this pass fails.
  Status printed = spill->for_each([&](const std::vector<std::string>& row) { out.add(table_row_text(row, widths)); });
  out.flush();
  return printed;
}

// An agent without a spool is treated as one with an empty queue: JSON gets an empty array, the
// table prints nothing, and the status is 0. Failures to open, read or spill all end in the one
// message below.
int list_queue(const AgentArgs& a) {
  auto rows = queued_rows(a.agent_id);
  Status listed;
  if (rows && *rows) {
    listed = a.json ? write_queue_json(**rows) : write_queue_table(**rows);
  } else if (rows) {
    if (a.json) write_stdout("[]\n");
  } else {
    listed = rows.error();
  }
  if (!listed) return fail(fmt::format("could not read the spool of {}: {}", printable(a.agent_id), listed.message()));
  return 0;
}

CommandAction define_agents(CLI::App& app) {
  auto all = std::make_shared<bool>(false);
  auto json = std::make_shared<bool>(false);
  app.add_flag("--all", *all,
               "Also the agents listening on other machines, as the running lark relay\n"
               "knows them, with their host");
  app.add_flag("--json", *json,
               "Print a JSON array of {id, pid, address, since}; with --all each entry\n"
               "also has host (null for this machine), and pid and address are null for\n"
               "another machine's agents");
  // Both values are bool and list_agents takes json first, so swapping them would compile without
  // complaint.
  return [all, json] { return list_agents(*json, *all); };
}

CommandAction define_status(CLI::App& app) { return define_agent_args(app, "Print one JSON object", show_status); }

CommandAction define_queue(CLI::App& app) {
  return define_agent_args(app,
                           "Print a JSON array of {id, from, queued_at, queued, held, body}; held is\n"
                           "why the message is held back, or null",
                           list_queue);
}

}  // namespace

Command agents_command() {
  return {"agents", "List the listening agents", "lark agents [--all] [--json]", kAgentsDescription, "", define_agents};
}

Command status_command() {
  return {"status", "Show one agent: listener, perch, queue, alarms and state", "lark status <agent-id> [--json]",
          kStatusDescription, kStatusFooter, define_status};
}

// Define_queue shares its arguments with lark status through define_agent_args; a new option there
// would show up in both commands.
Command queue_command() {
  return {"queue", "List an agent's undelivered messages without marking them", "lark queue <agent-id> [--json]",
          kQueueDescription, "", define_queue};
}

}  // namespace lark
