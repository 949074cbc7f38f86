#include "listener/wait_loop.h"

#include <algorithm>

#include <fmt/format.h>

#include "delivery/agent_endpoint.h"
#include "listener/drop_files.h"
#include "listener/events.h"
#include "listener/handoff.h"
#include "listener/installed_build.h"
#include "listener/alarm_fire.h"
#include "listener/status_lines.h"
#include "platform/fs.h"
#include "runtime/clock.h"
#include "runtime/fatal.h"
#include "runtime/output.h"
#include "runtime/run_end.h"
#include "runtime/trace.h"
#include "store/aviary.h"
#include "store/file_ops.h"
#include "store/perch_markers.h"
#include "store/reply_header.h"
#include "store/spool.h"

namespace lark {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHeldMessageTimeout = std::chrono::seconds(300);

// What the loop hands each phase of a pass.
struct Pass {
  const RunValues& run;
  WaitState& wait;
  AgentEndpoint& endpoint;
};

// True when the watch vouches that the group's files are as the last look saw them.
bool unchanged(const Pass& p, FileGroup group) { return p.wait.unchanged.unchanged(group, p.wait.wake_watch.get()); }

void looked(Pass& p, FileGroup group) { p.wait.unchanged.looked(group, p.wait.wake_watch.get()); }

// The idle marker, which the agent's host writes and removes, and the listener clears and
// writes again around each delivery.
bool agent_idle(Pass& p) {
  if (unchanged(p, FileGroup::idle_marker)) return p.wait.idle_seen;
  p.wait.idle_seen = is_idle_at(p.run.files.idle_file);
  looked(p, FileGroup::idle_marker);
  return p.wait.idle_seen;
}

// A marker that cannot be written (no descriptors, a full disk) would leave the agent busy
// for good, its messages held: it is written again on every pass until it is there.
void mark_agent_idle(Pass& p) {
  p.wait.idle_mark_owed = !mark_idle_at(p.run.files.idle_file);
  p.wait.unchanged.forget(FileGroup::idle_marker);
}

void clear_agent_idle(Pass& p) {
  p.wait.idle_mark_owed = false;
  clear_idle_at(p.run.files.idle_file);
  p.wait.unchanged.forget(FileGroup::idle_marker);
}

// Whether the spool may hold something new, looking at its files only when the watch cannot
// vouch for them.
bool spool_may_have_news(Pass& p) {
  const bool news = p.wait.spool_watch->may_have_news(unchanged(p, FileGroup::spool));
  looked(p, FileGroup::spool);
  return news;
}

// What a phase decides: the run goes on to the next phase, poll_listen returns (after a
// delivery with exit_after_delivery set), or the process ends with a status.
using Run = RunStep;

std::string debug_form(const std::optional<std::int64_t>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

std::string debug_form(Clock::time_point t) {
  return fmt::format("Instant({}ns)", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          t.time_since_epoch()).count());
}

bool has_due_alarm(const std::vector<AlarmEntry>& cache) {
  if (cache.empty()) return false;
  const std::int64_t now = now_secs();
  for (const AlarmEntry& entry : cache) {
    if (entry.epoch <= now) return true;
  }
  return false;
}

void remove_ignoring(const std::filesystem::path& path) {
  std::error_code ignored;  // already gone is as good as deleted
  std::filesystem::remove(path, ignored);
}

// Prints one delivered text: lifts its reply header and renders the event. A caller printing
// several names the senders that came meanwhile between them (admit_waiting), so that a long
// batch does not outlast the short while in which a sender that closed at once can still be
// named, and after the last once it has told its own senders.
void deliver_text(Pass& p, std::string_view text) {
  const ReplySplit split = split_reply_header(text);
  emit_message_event(p.run.options.agent_id, split.sender, split.body, p.run.options.psyche);
}

// Prints the queued messages in order, clearing the idle marker before the first, one write
// per chunk of the spool's delivery. Each is marked delivered only once its event is written,
// so a reader that is slow or gone loses nothing: a crash repeats at most the last
// kDeliveryMarkBatch messages printed, and a failed write (a fatal error, which ends the run)
// leaves every message of its chunk and after it in the spool. Senders that came meanwhile are
// named after each chunk, well within the while a sender that closed at once can be named.
// The keys of the messages printed are kept in queue_keys. Gives the number printed, or
// nothing when the spool could not be read.
std::optional<std::size_t> deliver_queued(Pass& p) {
  EventBatch batch;
  const auto add = [&](const PendingMessage& m) {
    const ReplySplit split = split_reply_header(m.text());
    batch.add(p.run.options.agent_id, split.sender, split.body, p.run.options.psyche);
    if (m.key) p.wait.queue_keys.add(*m.key);
  };
  const auto write = [&] {
    batch.write();
    admit_waiting(p.endpoint);
  };
  auto delivered = p.wait.spool_watch->deliver([&](const DeliverySummary&) { clear_agent_idle(p); }, add, write);
  if (!delivered) return std::nullopt;
  return *delivered;
}

// After a delivery: the run ends here when it is to end after one (the endpoint is then
// closed busy).
Run after_delivery(Pass& p) {
  if (!p.run.options.exit_after_delivery) return Run::goes_on;
  close_endpoint_busy(p.endpoint);
  return Run::ends;
}

std::vector<SpoolEntry> spool_entries(const std::vector<ReceivedFrame>& frames) {
  std::vector<SpoolEntry> entries;
  entries.reserve(frames.size());
  for (const ReceivedFrame& f : frames) {
    ReplySplit split = split_reply_header(f.text);
    entries.push_back(SpoolEntry{std::move(split.sender), std::move(split.body), f.key, f.held});
  }
  return entries;
}

// Queues frames in the agent's spool in one commit, where they wait for the agent (held ones
// for its user), and only then tells their senders. A commit that fails is told to them as a
// refusal, so that a sender that waits queues the message itself; one that has left is told
// nothing, and the loss is said on standard error.
void commit_frames(Pass& p, const std::vector<ReceivedFrame>& frames) {
  if (frames.empty()) return;
  const Result<std::vector<bool>> queued = p.wait.spool_watch->enqueue_entries(spool_entries(frames));
  if (queued) {
    acknowledge(p.endpoint, frames);
    return;
  }
  refuse(p.endpoint, frames);
  warning_line(fmt::format("SPOOL-FAILED:{} {} message(s) not queued, their senders were told: {}",
                           p.run.options.agent_id, frames.size(), queued.message()));
}

// Frames whose senders could not be named are kept back in the spool for the agent's user to
// release or discard; the first of a run is said on standard error.
void keep_held(Pass& p, const std::vector<ReceivedFrame>& held) {
  if (held.empty()) return;
  commit_frames(p, held);
  if (p.wait.held_said) return;
  p.wait.held_said = true;
  const std::string& id = p.run.options.agent_id;
  warning_line(fmt::format("HELD:{} {} message(s) from a sender that could not be named kept in the spool, not "
                           "printed ({}); see lark queue {}, then lark release or lark discard",
                           id, held.size(), held.front().held.value_or(""), id));
}

// Prints the messages that came over the wire to an idle agent, after what is queued, and
// tells their senders once they are printed. A keyed message that the queue held too (its
// sender gave up waiting and queued it) is printed once, whether its copy is printed in this
// pass or was in an earlier one (PrintedKeys). The keys of those printed here are
// kept in the spool, so that a copy a sender queues after all is not printed again. When
// printing fails, the one being printed and those after it go into the spool before the
// fault moves on: these frames may exist nowhere else.
void deliver_received(Pass& p, const std::vector<ReceivedFrame>& frames) {
  std::size_t next = 0;
  std::vector<std::string> printed_keys;
  try {
    if (spool_may_have_news(p)) (void)deliver_queued(p);  // unreadable: printed later
    clear_agent_idle(p);
    for (; next < frames.size(); ++next) {
      const ReceivedFrame& f = frames[next];
      if (f.key && p.wait.queue_keys.contains(*f.key)) continue;
      if (next > 0) admit_waiting(p.endpoint);
      deliver_text(p, f.text);
      if (f.key) printed_keys.push_back(*f.key);
    }
  } catch (...) {
    (void)catch_fault([&] {
      acknowledge(p.endpoint, std::vector<ReceivedFrame>(frames.begin(), frames.begin() + next));
      commit_frames(p, std::vector<ReceivedFrame>(frames.begin() + next, frames.end()));
    });
    throw;
  }
  // Printed is safe: the senders hear so first. The record of the keys is for a sender that
  // gave up just before: its copy queued meanwhile is marked delivered, one queued later is
  // not queued. Without it that copy would come once more, a repeat rather than a loss.
  acknowledge(p.endpoint, frames);
  admit_waiting(p.endpoint);
  (void)p.wait.spool_watch->record_delivered_keys(printed_keys);
}

Run end_terminated(Pass& p) {
  close_endpoint(p.endpoint);
  status_line(kIconStop, fmt::format("TERMINATED:{}", p.run.options.agent_id));
  return Run::exits(0);
}

// File times are coarse (a few milliseconds on Linux, more elsewhere): a second write in the
// same clock tick as the one the cache was loaded from leaves the time as it was. While the
// cached time is this fresh, the file is read again on every pass.
constexpr std::int64_t kStampSettleNs = 2'000'000'000;

bool stamp_unsettled(const std::optional<std::int64_t>& stamp) {
  return stamp && *stamp > static_cast<std::int64_t>(epoch_nanos_or_zero()) - kStampSettleNs;
}

// Watches the folders that were missing (or not watchable) until now, and those whose path
// now names another folder. First in the pass, so that every look this pass makes is made
// under the folder's present arm.
Run rearm_change_watch(Pass& p) {
  platform::ChangeWatch* watch = p.wait.wake_watch.get();
  if (watch) {
    watch->rearm();
    // Said once: the listener still works, but reacts only at its timed passes.
    if (const std::optional<std::string> limit = watch->take_limit_notice()) warning_line(*limit);
  }
  return Run::goes_on;
}

// Reloads the alarm cache when the pulse file's modification time has moved.
Run reload_alarm_cache(Pass& p) {
  WaitState& w = p.wait;
  // A young stamp is read again on every pass, watched or not: a second write in the same
  // tick of the file system's clock leaves the time as it was.
  if (!stamp_unsettled(w.cached_stamp) && unchanged(p, FileGroup::pulse_file)) return Run::goes_on;
  const std::filesystem::path& pulse_file = p.run.files.pulse_file;
  const std::optional<std::int64_t> stamp = platform::modification_time_ns(pulse_file);
  looked(p, FileGroup::pulse_file);
  if (stamp == w.cached_stamp) {
    if (!stamp_unsettled(stamp)) return Run::goes_on;
    LoadedPulses loaded = load_pulse_file(pulse_file);
    w.alarm_cache = std::move(loaded.entries);
    w.unrecorded_fires.hide_from(w.alarm_cache);
    w.cached_stamp = loaded.mtime_ns ? loaded.mtime_ns : stamp;
    return Run::goes_on;
  }
  trace(fmt::format("[POLL-DEBUG] mtime changed: {} -> {}\n", debug_form(w.cached_stamp), debug_form(stamp)));
  LoadedPulses loaded = load_pulse_file(pulse_file);
  trace(fmt::format("[POLL-DEBUG] loaded {} entries from pulse file\n", loaded.entries.size()));
  w.alarm_cache = std::move(loaded.entries);
  w.unrecorded_fires.hide_from(w.alarm_cache);  // fired already, whatever the file says
  w.cached_stamp = loaded.mtime_ns ? loaded.mtime_ns : stamp;
  return Run::goes_on;
}

// Forwards new commune and signoff files to the psyche agent; a fresh signoff ends the run.
Run forward_drop_files(Pass& p) {
  const RunValues& run = p.run;
  WaitState& w = p.wait;
  if (run.files.drop_files.empty() || unchanged(p, FileGroup::drop_files)) return Run::goes_on;
  const std::string& agent_id = run.options.agent_id;
  // The arm at the start of this pass that found no folder has looked already: nothing
  // can be in it.
  const platform::ChangeWatch* watch = w.wake_watch.get();
  const bool folder_missing = watch && watch->found_missing(w.unchanged.folder(FileGroup::drop_files));
  const std::vector<DropFile> found = folder_missing ? std::vector<DropFile>{} : scan_drop_files(run.files.drop_files);
  looked(p, FileGroup::drop_files);
  for (const DropFile& drop : take_new_drop_files(w.seen_drop_files, found)) {
    if (!drop.refused.empty()) {
      warning_line(fmt::format("DROP-IGNORED:{} {} file not taken: {}", agent_id, drop.kind, drop.refused));
      continue;
    }
    const std::string event = render_file_drop_event(drop.kind, drop.path_text, agent_id);
    // A fault or a failed delivery while forwarding must not end the listener; the file
    // stays seen either way.
    (void)catch_fault([&] { (void)deliver_message_in(run.files.aviary, agent_id + "-psyche", agent_id, event); });
    if (drop.kind != "signoff") continue;
    const auto mtime = platform::modification_time_ns(drop.path);
    const bool stale = !mtime || *mtime < w.start_time_ns;
    if (stale) {
      status_line(kIconOk, fmt::format("INIT-STALE-SIGNOFF:{} (file_drop emitted; listener continues)", agent_id));
      continue;
    }
    status_line(kIconStop, fmt::format("STOP:{} (signoff dropped)", agent_id));
    remove_ignoring(run.files.ready_file);
    close_endpoint(p.endpoint);
    (void)reset_perch(run.files.perch);  // leftovers only cost the next start a re-initialisation
    return Run::exits(0);
  }
  return Run::goes_on;
}

// Ends the run with PULSE_TRIGGER once its lifetime is over.
Run end_when_lifetime_over(Pass& p) {
  if (!p.wait.pulse_deadline || Clock::now() < *p.wait.pulse_deadline) return Run::goes_on;
  const std::string stamp = started_stamp();
  clear_agent_idle(p);
  close_endpoint_busy(p.endpoint);
  write_stdout(fmt::format("PULSE_TRIGGER ({})\n", stamp));
  return Run::exits(0);
}

// Messages held while the agent was busy are delivered anyway once they have waited too long.
Run deliver_held_messages(Pass& p) {
  const RunValues& run = p.run;
  WaitState& w = p.wait;
  if (!w.spool_deadline) return Run::goes_on;
  if (agent_idle(p)) {  // the idle drain takes over
    w.spool_deadline.reset();
    return Run::goes_on;
  }
  if (auto pending = w.spool_watch->count_pending(); (pending ? *pending : 1) == 0) {
    w.spool_deadline.reset();
    return Run::goes_on;
  }
  if (Clock::now() < *w.spool_deadline) return Run::goes_on;
  status_line(kIconOk, fmt::format("TIMEOUT:{} (5m spool timeout, delivering)", run.options.agent_id));
  if (deliver_queued(p)) {
    clear_agent_idle(p);  // also when the queue had emptied meanwhile
    if (after_delivery(p) == Run::ends) return Run::ends;
    w.spool_deadline.reset();
    mark_agent_idle(p);
  } else if (run.options.exit_after_delivery) {
    clear_agent_idle(p);
    close_endpoint_busy(p.endpoint);
    return Run::ends;
  } else {
    w.spool_deadline.reset();
  }
  return Run::goes_on;
}

// Ends the run on Ctrl-C, when the ready file is gone, or on a .stop request.
Run end_when_stopped(Pass& p) {
  const RunFiles& files = p.run.files;
  if (p.run.stop_flag->load(std::memory_order_seq_cst)) {
    remove_ignoring(files.ready_file);
    return end_terminated(p);
  }
  if (!unchanged(p, FileGroup::ready_file)) {
    if (!ready_file_present(files.ready_file)) return end_terminated(p);
    looked(p, FileGroup::ready_file);
  }
  if (!unchanged(p, FileGroup::stop_file)) {
    if (stop_requested_at(files.stop_file)) {
      remove_ignoring(files.stop_file);
      remove_ignoring(files.ready_file);
      return end_terminated(p);
    }
    looked(p, FileGroup::stop_file);
  }
  return Run::goes_on;
}

// Hands the agent over when the host has installed another build; that ends the run.
Run hand_off_to_installed_build(Pass& p) {
  if (unchanged(p, FileGroup::installed_build)) return Run::goes_on;
  const std::optional<std::filesystem::path> installed = installed_lark_if_different();
  looked(p, FileGroup::installed_build);
  if (auto target = installed) return hand_off(*target, p.run, p.endpoint);
  return Run::goes_on;
}

// The end of this pass's wait: one poll interval, or the next alarm's second when that comes
// sooner. While the watch vouches for every file a pass looks at, a timed pass would only find
// what a notice announces at once: the wait then lasts until the next thing the clock brings
// (an alarm, the end of the lifetime, the look that trust asks for every kLongestTrust, the
// watch's own timed rearm), so that an idle listener wakes a few times a minute, not twice a
// second. Held messages, a pulse file too young to trust and an owed idle marker are looked
// at on every pass, so they keep the poll interval.
Clock::time_point pass_deadline(const Pass& p, std::optional<std::int64_t> next) {
  const WaitState& w = p.wait;
  const Clock::time_point slice = wait_deadline(p.run.options.poll_interval_ms, next);
  const platform::ChangeWatch* watch = w.wake_watch.get();
  if (!watch || w.spool_deadline || w.idle_mark_owed || stamp_unsettled(w.cached_stamp)) {
    return slice;
  }
  const std::optional<Clock::time_point> vouched = w.unchanged.all_unchanged_until(watch);
  if (!vouched) return slice;
  constexpr auto kQuietWaitMs = std::chrono::duration_cast<std::chrono::milliseconds>(kLongestTrust).count();
  Clock::time_point end =
      std::min({*vouched, watch->next_rearm_due(), wait_deadline(static_cast<std::uint64_t>(kQuietWaitMs), next)});
  if (w.pulse_deadline) end = std::min(end, *w.pulse_deadline);
  return std::max(end, slice);
}

// Says once per run that accepting pauses for lack of descriptors.
void note_out_of_descriptors(Pass& p) {
  if (p.wait.descriptors_said) return;
  p.wait.descriptors_said = true;
  warning_line(fmt::format("NO-DESCRIPTORS:{} too many open files to accept connections; accepting pauses for {} ms "
                           "at a time, open connections are still served",
                           p.run.options.agent_id, accept_pause.count()));
}

// Waits until the pass's deadline for loopback messages or a change to a file a pass acts on,
// and takes every frame that came whole. An idle agent gets them at once, after anything
// queued; a busy agent's messages are held in the spool, and so are those whose senders
// could not be named, until the user releases them.
Run wait_for_messages(Pass& p) {
  WaitState& w = p.wait;
  const std::optional<std::int64_t> next = next_alarm_epoch(w.alarm_cache);
  // An alarm whose second has come is fired by this pass without waiting. Once only: when
  // the fire leaves it due (a spool or pulse file that cannot be written), the next pass
  // waits its slice before it tries again instead of spinning.
  const bool fire_now = has_due_alarm(w.alarm_cache) && !w.skipped_wait_for_due;
  w.skipped_wait_for_due = fire_now;
  const Clock::time_point deadline = fire_now ? Clock::now() : pass_deadline(p, next);
  if (trace_enabled()) {  // formatted only when it will be written: this runs every pass
    trace(fmt::format("[POLL-DEBUG] deadline: next_epoch={}, now={}\n", debug_form(next),
                      debug_form(Clock::now())));
  }
  Received received = receive_messages(p.endpoint, deadline, w.wake_watch.get());
  w.unchanged.after_wait(received.quiet);
  if (received.out_of_descriptors) note_out_of_descriptors(p);
  if (w.idle_mark_owed) mark_agent_idle(p);
  if (received.frames.empty()) return Run::goes_on;
  std::vector<ReceivedFrame> held, unnamed_keyed, deliverable;
  for (ReceivedFrame& f : received.frames) {
    // A keyed sender waits for the answer and can queue the message itself, which only our own
    // user can; so an unnamed one is refused rather than held beside its own copy.
    (f.held ? (f.key ? unnamed_keyed : held) : deliverable).push_back(std::move(f));
  }
  refuse(p.endpoint, unnamed_keyed);
  keep_held(p, held);
  if (deliverable.empty()) return Run::goes_on;
  if (agent_idle(p)) {
    deliver_received(p, deliverable);
    if (after_delivery(p) == Run::ends) return Run::ends;
    mark_agent_idle(p);
    return Run::goes_on;
  }
  commit_frames(p, deliverable);
  w.spool_watch->mark_changed();
  if (!w.spool_deadline) w.spool_deadline = Clock::now() + kHeldMessageTimeout;
  return Run::goes_on;
}

// Takes the fired alarms out of the pulse file (and retries earlier removals that failed),
// once their rows in the spool are on the disk: until then the pulse file keeps them, and a
// crash repeats an alarm rather than lose it.
void record_fired_alarms(Pass& p) {
  WaitState& w = p.wait;
  if (!w.unrecorded_fires.empty()) w.spool_watch->flush();
  std::optional<std::int64_t> rewritten_stamp;
  if (record_fires(w.alarm_cache, p.run.files.pulse_file, rewritten_stamp, w.unrecorded_fires)) {
    // Our own rewrite must not look like an outside change; the stamp was read under the
    // writer lock, so a create_alarm right after it still does.
    w.cached_stamp = rewritten_stamp;
  }
}

// Prints the due alarms of an idle agent whose spool holds nothing new, straight from the
// cache: going through the spool (a commit, its marker, a read back) would all come before the
// event, and nothing queued has to come first. They leave the pulse file only once printed, so
// a crash repeats them rather than lose them. When printing fails (the reader is gone; the
// fault ends the run), the one being printed and those after it go into the spool first, as a
// fired alarm always does, and only then leave the pulse file.
Run print_due_alarms(Pass& p) {
  WaitState& w = p.wait;
  DueAlarms due = due_alarms(w.alarm_cache);
  if (due.bodies.empty()) return Run::goes_on;
  w.unrecorded_fires.add(due.outcome.fired);  // hidden from reloads until the file is rewritten
  w.alarm_cache = std::move(due.outcome.remaining);
  clear_agent_idle(p);
  const std::string& self = p.run.options.agent_id;
  std::size_t next = 0;
  try {
    for (; next < due.bodies.size(); ++next) {
      if (next > 0) admit_waiting(p.endpoint);
      deliver_text(p, with_reply_header(self, due.bodies[next]));
    }
  } catch (...) {
    (void)catch_fault([&] {
      const std::vector<std::string> unprinted(due.bodies.begin() + static_cast<std::ptrdiff_t>(next),
                                               due.bodies.end());
      // Not queued: the pulse file keeps them all, and the next run fires them again.
      if (w.spool_watch->enqueue_all(self, unprinted)) record_fired_alarms(p);
    });
    throw;
  }
  admit_waiting(p.endpoint);
  record_fired_alarms(p);
  if (after_delivery(p) == Run::ends) return Run::ends;
  mark_agent_idle(p);
  return Run::goes_on;
}

// Fires the due alarms: printed at once when nothing stands before them, else into the spool.
// Their removal from the pulse file comes after the spool is drained (record_fired_alarms):
// that rewrite waits for the disk, and the alarm's event need not wait for it.
Run fire_due_alarms(Pass& p) {
  WaitState& w = p.wait;
  if (trace_enabled()) {
    trace(fmt::format("[POLL-DEBUG] calling drain_due_into_cache with {} entries\n", w.alarm_cache.size()));
    trace(fmt::format("[DRAIN-DEBUG] called with {} entries\n", w.alarm_cache.size()));
  }
  if (has_due_alarm(w.alarm_cache) && agent_idle(p) && !spool_may_have_news(p)) return print_due_alarms(p);
  // One transaction for all of them, whose flush waits until they are printed.
  const SpoolWrite through_watch = [&](std::string_view from_id, const std::vector<std::string>& bodies) {
    return w.spool_watch->enqueue_all(from_id, bodies);
  };
  if (fire_due_from_cache(w.alarm_cache, p.run.options.agent_id, w.unrecorded_fires, through_watch) > 0) {
    w.spool_watch->mark_changed();
  }
  return Run::goes_on;
}

// An idle agent gets everything queued in its spool.
Run drain_when_idle(Pass& p) {
  WaitState& w = p.wait;
  if (!agent_idle(p) || !spool_may_have_news(p)) return Run::goes_on;
  const std::optional<std::size_t> printed = deliver_queued(p);
  if (!printed) return Run::goes_on;
  if (*printed == 0) {
    w.spool_deadline.reset();
    return Run::goes_on;
  }
  if (after_delivery(p) == Run::ends) return Run::ends;
  w.spool_deadline.reset();
  mark_agent_idle(p);
  return Run::goes_on;
}

// The idle drain, then the record of this pass's fires: also when the drain ends the run or
// fails, so that an alarm that reached the spool never fires again.
Run drain_then_record_fires(Pass& p) {
  Run run = Run::goes_on;
  try {
    run = drain_when_idle(p);
  } catch (...) {
    (void)catch_fault([&] { record_fired_alarms(p); });
    throw;
  }
  record_fired_alarms(p);
  return run;
}

// One pass, phase by phase, in this order.
constexpr Run (*kPassPhases[])(Pass&) = {
    rearm_change_watch,
    reload_alarm_cache,
    forward_drop_files,
    end_when_lifetime_over,
    deliver_held_messages,
    end_when_stopped,
    hand_off_to_installed_build,
    wait_for_messages,
    fire_due_alarms,
    drain_then_record_fires,
};

}  // namespace

RunStep run_wait_loop(const RunValues& run, WaitState& wait, AgentEndpoint& endpoint) {
  Pass pass{run, wait, endpoint};
  for (;;) {
    for (auto phase : kPassPhases) {
      if (const Run step = phase(pass); !step.going_on()) return step;
    }
  }
}

std::chrono::steady_clock::time_point wait_deadline(std::uint64_t poll_interval_ms,
                                                    std::optional<std::int64_t> next_alarm_epoch) {
  const auto now = std::chrono::steady_clock::now();
  const auto slice_end = now + std::chrono::milliseconds(poll_interval_ms);
  if (!next_alarm_epoch) return slice_end;
  const std::int64_t now_ns = static_cast<std::int64_t>(epoch_nanos());
  const std::int64_t now_s = now_ns / 1'000'000'000;
  if (*next_alarm_epoch <= now_s) return now;
  // An alarm further away than the slice cannot shorten it; deciding that first keeps a far
  // epoch from overflowing the clock arithmetic.
  if (static_cast<std::uint64_t>(*next_alarm_epoch - now_s) > poll_interval_ms / 1000 + 1) return slice_end;
  // The wait ends when the alarm's second begins, not a whole number of seconds from now: the
  // alarm then fires at the start of its second instead of up to one poll interval into it.
  // The few microseconds more let the wall clock surely have reached it; a wake just short of
  // it only costs another short wait.
  const std::int64_t until_ns = *next_alarm_epoch * 1'000'000'000 - now_ns + 20'000;
  const auto alarm_end = now + std::chrono::nanoseconds(until_ns);
  return std::min(slice_end, alarm_end);
}

}  // namespace lark
