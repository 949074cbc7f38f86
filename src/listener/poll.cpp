#include "listener/poll.h"

#include <algorithm>
#include <chrono>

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
#include "store/reply_header.h"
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
  const std::filesystem::path inbox = run.files.perch / "inbox";
  if (Status s = create_dirs(run.files.perch); !s) raise_fatal("Failed to create perch/inbox", s.message());
  if (Status s = create_dirs(inbox); !s) raise_fatal("Failed to create perch/inbox", s.message());
  clear_ready_path(run.files.ready_file);  // a ready file left behind, absent, or a folder in its place
  // A linked inbox leads somewhere else, whose files are not ours to delete.
  const bool own_inbox = platform::entry_kind(inbox) == platform::EntryKind::Directory;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(inbox, ec), end; own_inbox && !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".msg") {
      std::error_code not_deleted;  // a stale message file that resists stays for next time
      std::filesystem::remove(it->path(), not_deleted);
    }
  }
  if (Status s = platform::write_file(run.files.ready_file, ""); !s) {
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
  if (Status s = write_atomic(run.files.info_path, text); !s) {
    raise_fatal("Failed to write info.json", s.message());
  }
}

std::atomic<bool>* install_stop_flag() {
  // Leaked on purpose: the handler may fire after this run has returned.
  auto* flag = new std::atomic<bool>(false);
  (void)platform::install_interrupt_handler(flag);  // a second run's install is refused: ignored
  return flag;
}

// Each message is marked delivered once its event is written, as in the wait loop. The run
// ends here when it is to end after a delivery.
RunStep deliver_queued_at_startup(const RunValues& run) {
  auto spool = open_spool(run.files.spool_perch);
  if (!spool) return RunStep::goes_on;  // a spool that cannot be opened is left for the loop
  auto announce = [&](const DeliverySummary& batch) {
    mark_info_busy(run.files.info_path);
    clear_idle_at(run.files.idle_file);
    if (batch.count < 2) return;
    std::string list;
    for (const std::string& s : batch.senders) list += (list.empty() ? "" : ", ") + s;
    if (list.empty()) list = "anonymous";
    status_line(kIconOk, fmt::format("DRAIN:{} queued messages (senders: {})", batch.count, list));
  };
  // Split as the loop's drain does, so that a queued body prints the same wherever it is drained.
  EventBatch batch;  // one write per chunk of the delivery
  auto add = [&](const PendingMessage& m) {
    const ReplySplit split = split_reply_header(m.text());
    batch.add(run.options.agent_id, split.sender, split.body, run.options.psyche);
  };
  const auto delivered = deliver_pending(*spool, announce, add, [&] { batch.write(); });
  if (delivered && *delivered > 0 && run.options.exit_after_delivery) return RunStep::exits(0);
  return RunStep::goes_on;
}

void startup_alarm_scan(const RunValues& run, WaitState& wait) {
  const std::filesystem::path& pulse_file = run.files.pulse_file;
  LoadedPulses loaded = load_pulse_file(pulse_file);
  // Into the run's own spool, in one transaction that is on the disk before the pulse file
  // lets go of the alarms: a crash repeats an alarm rather than lose it.
  const SpoolWrite through_watch = [&](std::string_view from_id, const std::vector<std::string>& bodies) {
    return wait.spool_watch->enqueue_all(from_id, bodies);
  };
  FireOutcome outcome = fire_due_entries(loaded.entries, run.options.agent_id, through_watch);
  if (outcome.fired_count > 0) {
    wait.spool_watch->flush();
    // The stamp read under the writer lock, so an alarm created right after our rewrite
    // still counts as an outside change.
    CommittedFires after = commit_fired_loaded(pulse_file, outcome.fired);
    if (!after.recorded) wait.unrecorded_fires.add(outcome.fired);
    wait.alarm_cache = std::move(after.file.entries);
    wait.cached_stamp = after.file.mtime_ns;
    return;
  }
  wait.alarm_cache = std::move(outcome.remaining);
  const auto current = platform::modification_time_ns(pulse_file);
  wait.cached_stamp = current ? current : loaded.mtime_ns;
}

// Claims the agent, prepares its perch and records the run in info.json and the status file.
// The run ends here when another listener holds the agent.
RunStep claim_and_record(RunValues& run) {
  const PollOptions& options = run.options;
  ClaimRequest claim;
  claim.agent_id = options.agent_id;
  claim.own_pid = run.own_pid;
  claim.perch = run.files.perch;
  claim.lock_file = run.files.lock_file;
  claim.stop_file = run.files.stop_file;
  claim.force = options.force;
  claim.force_wait = force_wait_for(options.poll_interval_ms);
  std::optional<platform::FileLock> lock = claim_agent(claim);
  if (!lock) return RunStep::exits(1);
  run.listener_lock.emplace(std::move(*lock));
  if (!ready_file_present(run.files.ready_file) || options.force) initialise_perch(run);

  const std::string session = choose_session_id(options.session_id);
  const PerchState state = options.psyche                                ? PerchState::Psyche
                           : options.live                                ? PerchState::Live
                           : previous_record_was_live(run.files.info_path) ? PerchState::Live
                                                                         : PerchState::Listener;
  const bool minimal_record = options.psyche && options.parent_hint.has_value();
  write_info_record(run, minimal_record, session, state);

  {
    const std::vector<std::string> names = detect_project_names();
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) cwd.clear();
    (void)update_project_history(run.files.flat_info_path, names, git_branch(cwd));
  }

  run.stop_flag = install_stop_flag();
  (void)write_atomic(run.files.status_file,  // a missing status file only hurts observers
                     fmt::format("STATUS:{} pid={} mode={}", options.agent_id, run.own_pid, options.mode));
  return RunStep::goes_on;
}

// Everything the wait loop starts with, after the registration, which senders wait for.
void prepare_wait(const RunValues& run, WaitState& wait) {
  // Before the agent counts as idle.
  wait.spool_watch.emplace(run.files.spool_perch);
  wait.spool_watch->open_early();

  if (run.options.pulse_timeout_secs) {
    // A lifetime beyond what the clock can count never ends; nothing is the same.
    wait.pulse_deadline = steady_after_secs(std::chrono::steady_clock::now(), *run.options.pulse_timeout_secs);
  }
  startup_alarm_scan(run, wait);
  wait.start_time_ns = static_cast<std::int64_t>(epoch_nanos_or_zero());

  const std::vector<WatchedFiles> watched = watched_files(run.files);
  wait.wake_watch = watch_wake_files(watched);
  set_watched_folders(wait.unchanged, watched);
}

}  // namespace

struct ListenerRun::State {
  RunValues run;
  std::optional<AgentEndpoint> endpoint;
  WaitState wait;
};

ListenerRun::ListenerRun() : state_(std::make_unique<State>()) {}

ListenerRun::~ListenerRun() = default;

RunStep ListenerRun::serve(const PollOptions& options) {
  const RunStep end = serve_until_the_end(options);
  state_->run.listener_lock.reset();
  return end;
}

RunStep ListenerRun::serve_until_the_end(const PollOptions& options) {
  RunValues& run = state_->run;
  WaitState& wait = state_->wait;
  run.options = options;
  run.files = run_files(options);
  run.own_pid = platform::current_pid();
  if (const RunStep step = claim_and_record(run); !step.going_on()) return step;
  if (const RunStep step = deliver_queued_at_startup(run); !step.going_on()) return step;

  // The endpoint's own bound on a wait: the wait loop decides each wait, which is longer than
  // the poll interval while its watch vouches for everything (wait_loop.cpp, pass_deadline).
  const auto longest_wait = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(options.poll_interval_ms),
                                                                kLongestTrust);
  const EndpointPlaces places{run.files.aviary, run.files.flat_info_path, run.files.spool_perch};
  auto started = start_agent_endpoint(options.agent_id, longest_wait, places);
  if (!started) {
    warning_line(fmt::format("Failed to bind: {}", started.message()));
    return RunStep::exits(1);
  }
  AgentEndpoint& endpoint = state_->endpoint.emplace(std::move(started).value());
  endpoint.set_trust(PeerTrust{options.trust_unnamed_senders});
  prepare_wait(run, wait);
  // Idle only once the watch is up: a sender that waits for the mark and then queues a
  // message or drops a file must not slip in before the listener can be woken by it.
  mark_idle_at(run.files.idle_file);

  return run_wait_loop(run, wait, endpoint);
}

void poll_listen(const PollOptions& options) {
  ListenerRun listener;
  const RunStep end = listener.serve(options);
  if (end.ends_process()) end_process(end.status());  // still holding the rest of what the run holds
}

}  // namespace lark
