#include "listener/poll.h"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "delivery/agent_endpoint.h"
#include "listener/installed_build.h"
#include "store/aviary.h"
#include "runtime/run_end.h"
#include "runtime/clock.h"
#include "runtime/fatal.h"
#include "store/file_ops.h"
#include "store/host_pid.h"
#include "store/info_record.h"
#include "store/perch_path.h"
#include "store/project_history.h"
#include "store/spool.h"
#include "listener/alarm_fire.h"
#include "listener/claim.h"
#include "listener/events.h"
#include "store/perch_markers.h"
#include "listener/wait_loop.h"
#include "listener/wait_state.h"
#include "listener/wake_files.h"
#include "listener/status_lines.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace lark {
namespace {

void initialise_perch(const RunValues& run) {
  const std::filesystem::path inbox = run.perch / "inbox";
  if (Status s = create_dirs(run.perch); !s) raise_fatal("Failed to create perch/inbox", s.message());
  if (Status s = create_dirs(inbox); !s) raise_fatal("Failed to create perch/inbox", s.message());
  clear_ready_path(run.ready_file);  // a ready file left behind, absent, or a folder in its place
  // A linked inbox leads somewhere else, whose files are not ours to delete.
  const bool own_inbox = platform::entry_kind(inbox) == platform::EntryKind::Directory;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(inbox, ec), end; own_inbox && !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".msg") {
      std::error_code not_deleted;  // a stale message file that resists stays for next time
      std::filesystem::remove(it->path(), not_deleted);
    }
  }
  if (Status s = platform::write_file(run.ready_file, ""); !s) {
    raise_fatal("Failed to create ready file", s.message());
  }
  status_line(kIconOk, fmt::format("READY:{} ({})", run.options.agent_id, kVaskVersionText));
}

std::string choose_session_id(const std::optional<std::string>& given) {
  if (given) return *given;
  if (auto env = platform::env_text("LARK_SESSION_ID")) return *env;
  return fallback_session_id();
}

bool previous_record_was_live(const std::filesystem::path& info_path) {
  if (!path_exists(info_path)) return false;
  auto text = platform::read_file(info_path);
  if (!text) return false;
  auto info = parse_info(*text);
  return info && info->state == PerchState::Live;
}

std::optional<std::string> current_dir_text() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return slash_path_text(cwd);
}

void write_info_record(const RunValues& run, bool minimal_record, const std::string& session_id,
                       PerchState state) {
  std::string text;
  if (minimal_record) {
    text = fmt::format("{{\"pid\":{}}}", run.own_pid);
  } else {
    std::optional<std::string> cwd;
    if (state == PerchState::Live) cwd = current_dir_text();
    const InfoJson record =
        new_info_record(run.options.agent_id, run.options.mode, run.own_pid, session_id, state, find_host_pid(), cwd);
    auto serialized = serialize_info(record);
    if (!serialized) raise_fatal("Failed to serialize info.json", serialized.message());
    text = std::move(serialized).value();
  }
  // Replaced whole: a link or FIFO in its place is replaced, never written through or waited on,
  // and a sender or the host reading it meanwhile never sees half a record.
  if (Status s = write_atomic(run.info_path, text); !s) {
    raise_fatal("Failed to write info.json", s.message());
  }
}

std::atomic<bool>* install_stop_flag() {
  // Leaked on purpose: the handler may fire after this run has returned.
  auto* flag = new std::atomic<bool>(false);
  (void)platform::install_interrupt_handler(flag);  // a second run's install is refused: ignored
  return flag;
}

// Each message is marked delivered once its event is written, as in the wait loop.
void deliver_queued_at_startup(const RunValues& run) {
  auto spool = open_agent_spool(run.options.agent_id);
  if (!spool) return;  // a spool that cannot be opened is left for the loop
  auto announce = [&](const std::vector<PendingMessage>& batch) {
    mark_info_busy(run.info_path);
    clear_idle(run.options.agent_id);
    if (batch.size() < 2) return;
    std::set<std::string> senders;
    for (const PendingMessage& m : batch) {
      if (!m.from_id.empty()) senders.insert(m.from_id);
    }
    std::string list;
    for (const std::string& s : senders) list += (list.empty() ? "" : ", ") + s;
    if (list.empty()) list = "anonymous";
    status_line(kIconOk, fmt::format("DRAIN:{} queued messages (senders: {})", batch.size(), list));
  };
  auto print = [&](const PendingMessage& m) {
    emit_message_event(run.options.agent_id, m.from_id, m.body, run.options.psyche);
  };
  const auto delivered = deliver_pending(*spool, announce, print);
  if (delivered && *delivered > 0 && run.options.exit_after_delivery) end_process(0);
}

void startup_alarm_scan(const RunValues& run, WaitState& wait) {
  wait.pulse_file = pulse_dir() / platform::path_from_text(run.options.agent_id + ".json");
  LoadedPulses loaded = load_pulse_file(wait.pulse_file);
  FireOutcome outcome = fire_due_entries(loaded.entries, run.options.agent_id);
  if (outcome.fired_count > 0) {
    // The stamp read under the writer lock, so an alarm created right after our rewrite
    // still counts as an outside change.
    CommittedFires after = commit_fired_loaded(wait.pulse_file, outcome.fired);
    if (!after.recorded) wait.unrecorded_fires.add(outcome.fired);
    wait.alarm_cache = std::move(after.file.entries);
    wait.cached_stamp = after.file.mtime_ns;
    return;
  }
  wait.alarm_cache = std::move(outcome.remaining);
  const auto current = platform::modification_time_ns(wait.pulse_file);
  wait.cached_stamp = current ? current : loaded.mtime_ns;
}

}  // namespace

void poll_listen(const PollOptions& options) {
  RunValues run;
  run.options = options;
  const std::string& agent_id = run.options.agent_id;
  const std::optional<std::string>& parent_hint = run.options.parent_hint;
  run.aviary = aviary_dir();
  run.perch = perch_path(agent_id, parent_hint);
  run.ready_file = perch_ready_path(agent_id, parent_hint);
  run.info_path = perch_info_path(agent_id, parent_hint);
  run.idle_file = idle_ready_path(agent_id);
  run.stop_file = stop_marker_path(agent_id);
  run.own_pid = platform::current_pid();
  const bool minimal_record = options.psyche && parent_hint.has_value();

  ClaimRequest claim;
  claim.agent_id = agent_id;
  claim.own_pid = run.own_pid;
  claim.perch = run.perch;
  claim.force = options.force;
  claim.force_wait = force_wait_for(options.poll_interval_ms);
  run.listener_lock.emplace(claim_agent(claim));
  if (!ready_file_present(run.ready_file) || options.force) initialise_perch(run);

  const std::string session = choose_session_id(options.session_id);
  const PerchState state = options.psyche                        ? PerchState::Psyche
                           : options.live                        ? PerchState::Live
                           : previous_record_was_live(run.info_path) ? PerchState::Live
                                                                 : PerchState::Listener;
  write_info_record(run, minimal_record, session, state);

  {
    const std::vector<std::string> names = detect_project_names();
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) cwd.clear();
    (void)update_project_history(agent_id, names, git_branch(cwd));
  }

  run.stop_flag = install_stop_flag();
  (void)write_atomic(run.perch / "status",  // a missing status file only hurts observers
                     fmt::format("STATUS:{} pid={} mode={}", agent_id, run.own_pid, options.mode));

  deliver_queued_at_startup(run);

  auto started = start_agent_endpoint(agent_id, std::chrono::milliseconds(options.poll_interval_ms));
  if (!started) {
    warning_line(fmt::format("Failed to bind: {}", started.message()));
    end_process(1);
  }
  AgentEndpoint endpoint = std::move(started).value();
  endpoint.set_trust(PeerTrust{options.trust_unnamed_senders});
  WaitState wait;
  // After the registration, which senders wait for, and before the agent counts as idle.
  wait.spool_watch.emplace(agent_id, perch_path(agent_id));
  wait.spool_watch->open_early();

  if (options.pulse_timeout_secs) {
    // A lifetime beyond what the clock can count never ends; nothing is the same.
    wait.pulse_deadline = steady_after_secs(std::chrono::steady_clock::now(), *options.pulse_timeout_secs);
  }
  startup_alarm_scan(run, wait);

  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (!ec) {
    wait.watch_dir = cwd;
    wait.drop_candidates = drop_file_paths(cwd, agent_id);
  }
  wait.start_time_ns = static_cast<std::int64_t>(epoch_nanos_or_zero());

  WakeFiles wake{run.ready_file, run.stop_file, run.idle_file, perch_path(agent_id), wait.pulse_file, {},
                 host_plugin_registry_file()};
  for (const DropFile& drop : wait.drop_candidates) wake.drop_files.push_back(drop.path);
  wait.wake_watch = watch_wake_files(wake);
  wait.unchanged.set_folder(FileGroup::pulse_file, wake.pulse_file.parent_path());
  wait.unchanged.set_folder(FileGroup::ready_file, wake.ready_file.parent_path());
  wait.unchanged.set_folder(FileGroup::stop_file, wake.stop_file.parent_path());
  wait.unchanged.set_folder(FileGroup::spool, wake.spool_perch);
  wait.unchanged.set_folder(FileGroup::idle_marker, run.idle_file.parent_path());
  if (!wake.drop_files.empty()) wait.unchanged.set_folder(FileGroup::drop_files, wake.drop_files.front().parent_path());
  if (wake.host_plugin_registry) {
    wait.unchanged.set_folder(FileGroup::installed_build, wake.host_plugin_registry->parent_path());
  }
  // Idle only once the watch is up: a sender that waits for the mark and then queues a
  // message or drops a file must not slip in before the listener can be woken by it.
  mark_idle(agent_id);

  run_wait_loop(run, wait, endpoint);
}

}  // namespace lark
